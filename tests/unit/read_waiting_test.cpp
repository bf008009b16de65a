// The wait for a kept-alive client's next request: one blocking read bounded
// by a receive time-out, which must never outlive it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "socket.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TcpPair {
    int a = -1;  // wrapped in the Socket under test
    int b = -1;  // the client, driven by the test
};

TcpPair tcp_pair() {
    LoopbackEnds e = loopback_tcp();
    return {e.accepted, e.connected};
}

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Sends text after a pause, from its own thread.
std::thread send_later(int fd, const char *text, int after_ms) {
    return std::thread([=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        send(fd, text, strlen(text), MSG_NOSIGNAL);
    });
}

}  // namespace

// A request that comes during the wait is read at once; an idle client is
// given up after the time-out, and a shorter time-out than the last one
// holds too (the descriptor's option follows the wait asked for).
TEST(ReadWaiting, TakesWhatComesAndGivesUpAtTheTimeOut) {
    TcpPair p = tcp_pair();
    Socket s(p.a);
    std::thread late = send_later(p.b, "GET / HTTP/1.1\r\n", 100);
    auto start = Clock::now();
    EXPECT_EQ(16, s.ReadWaiting(5000));
    late.join();
    EXPECT_LT(ms_since(start), 4000);
    EXPECT_EQ(16u, s.in_len);
    EXPECT_EQ(0, memcmp(s.in_buf, "GET / HTTP/1.1\r\n", 16));
    s.Clear(0);

    for (int timeout : {300, 100}) {
        start = Clock::now();
        EXPECT_EQ(-1, s.ReadWaiting(timeout)) << timeout;
        int64_t took = ms_since(start);
        EXPECT_GE(took, timeout - 20) << timeout;
        EXPECT_LT(took, 3000) << timeout;
    }
    EXPECT_EQ(0u, s.in_len);

    close(p.b);
    EXPECT_EQ(0, s.ReadWaiting(1000));
}

// After a wait that ran out, reads without a deadline block until the peer
// sends, however long that takes: the time-out was the wait's alone.
TEST(ReadWaiting, TimeOutDoesNotBoundLaterReads) {
    TcpPair p = tcp_pair();
    Socket s(p.a);
    EXPECT_EQ(-1, s.ReadWaiting(50));
    std::thread late = send_later(p.b, "body", 300);
    char buf[4];
    EXPECT_EQ(4, s.Read(buf, 4));
    late.join();
    EXPECT_EQ(0, memcmp(buf, "body", 4));

    EXPECT_EQ(-1, s.ReadWaiting(50));
    late = send_later(p.b, "line\n", 300);
    char line[16];
    EXPECT_EQ(5, s.GetLine(line, sizeof line, -1));
    late.join();
    close(p.b);
}

// A signal that lands in the wait neither ends it early nor makes it
// endless.
TEST(ReadWaiting, SignalsDoNotEndTheWait) {
    TcpPair p = tcp_pair();
    Socket s(p.a);
    {
        SignalPokes pokes(10, [&] { send(p.b, "0123456789", 10, MSG_NOSIGNAL); });
        EXPECT_EQ(10, s.ReadWaiting(10000));
    }
    SignalPokes pokes(10);
    auto start = Clock::now();
    EXPECT_EQ(-1, s.ReadWaiting(400));
    EXPECT_LT(ms_since(start), 3000);
    pokes.stop();
    close(p.b);
}

// After a wait that ran out, the reads the proxy makes on the connection
// later all outlast that wait's time-out: one into the input buffer
// without a deadline (the other side watched while a header is read), and
// reads with a deadline longer than the wait.  A time-out is never an end
// of input, and a request that arrives across the wait and the reads after
// it loses no byte.
TEST(ReadWaiting, LaterReadsOfEveryKindOutlastTheWait) {
    TcpPair p = tcp_pair();
    Socket s(p.a);
    EXPECT_EQ(-1, s.ReadWaiting(50));
    std::thread late = send_later(p.b, "abc", 300);
    EXPECT_EQ(3, s.Read(nullptr, -1, -1));
    late.join();
    s.Clear(0);

    EXPECT_EQ(-1, s.ReadWaiting(50));
    late = send_later(p.b, "defg", 300);
    char buf[8];
    EXPECT_EQ(4, s.Read(buf, sizeof buf, 5));
    late.join();
    EXPECT_EQ(0, memcmp(buf, "defg", 4));

    EXPECT_EQ(-1, s.ReadWaiting(50));
    late = send_later(p.b, "GET / HT", 20);
    EXPECT_EQ(8, s.ReadWaiting(2000));
    late.join();
    late = send_later(p.b, "TP/1.1\r\n", 300);
    char line[32];
    EXPECT_EQ(16, s.GetLine(line, sizeof line, 5));
    late.join();
    EXPECT_STREQ("GET / HTTP/1.1\r\n", line);
    EXPECT_EQ(0u, s.in_len);

    close(p.b);
    EXPECT_EQ(0, s.ReadWaiting(1000));
}
