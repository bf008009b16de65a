#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atom.h"
#include "lock.h"
#include "main.h"
#include "socket.h"
#include "test_support.h"

namespace {

struct Pair {
    int a = -1;  // wrapped in the Socket under test
    int b = -1;  // the peer, driven by the test
};

Pair unix_pair() {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    return {sv[0], sv[1]};
}

// A connected TCP pair on loopback, the connecting end under test.
Pair tcp_pair(bool small_buffers = false) {
    LoopbackEnds e = loopback_tcp(small_buffers);
    return {e.connected, e.accepted};
}

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    for (int i = 0; i < 1000 && done < text.size(); i++) {
        ssize_t r = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (r <= 0) break;
        done += (size_t)r;
    }
    ASSERT_EQ(text.size(), done);
}

// Reads from fd until end of stream, at most limit bytes or timeout_ms.
std::string read_until_close(int fd, size_t limit, int timeout_ms = 20000) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<char> block(65536);
    while (out.size() < limit && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = read(fd, block.data(), block.size());
        if (r <= 0) break;
        out.append(block.data(), (size_t)r);
    }
    return out;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 31 + seed) & 0xff);
    return s;
}

struct TapLog {
    int calls = 0;
    int bytes = 0;
    int result = 0;  // what the tap answers
};

int tap(void *data, int len, char *) {
    TapLog *log = static_cast<TapLog *>(data);
    log->calls++;
    log->bytes += len;
    return log->result;
}

// Fills the peer's receive side and our send side until a non-blocking
// Write leaves bytes queued; returns the block that was written.
std::string fill_until_queued(Socket &s, int *total_direct) {
    std::string block = pattern(65536, 7);
    *total_direct = 0;
    for (int i = 0; i < 4096 && s.out_len == 0; i++) {
        int r = s.Write(block.data(), (int)block.size());
        EXPECT_GE(r, 0);
        if (r < 0) break;
        *total_direct += r;
    }
    return block;
}

}  // namespace

struct LineStep {
    int size;
    int result;
    const char *text;  // null: not checked
};
struct LineCase {
    const char *name;
    const char *input;
    bool close_after;
    std::vector<LineStep> steps;
};

TEST(Socket, GetLineCutsCopiesAndSkips) {
    const LineCase cases[] = {
        {"cut line", "abcdefghijklmnop\r\nnext\n", false, {{10, 10, "abcdefghi"}, {64, 5, "next\n"}}},
        {"exact fit", "123456789\nz\n", false, {{10, 10, "123456789"}, {10, 2, "z\n"}}},
        {"one short", "12345678\n", false, {{10, 9, "12345678\n"}}},
        {"skip", "skip me\nkeep\n", false, {{-1, 13, nullptr}, {64, 5, "keep\n"}}},
        {"skip buffered", "a\nb\nc\n", false, {{8, 2, "a\n"}, {-1, 0, nullptr}, {8, 2, "c\n"}}},
        {"end of stream", "partial", true, {{64, 0, nullptr}}},
        {"nowhere to copy", "a\nb\n", false, {{0, 0, nullptr}, {8, 2, "b\n"}}},
    };
    for (const LineCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        Pair p = unix_pair();
        Socket s(p.a);
        write_all(p.b, tc.input);
        if (tc.close_after) close(p.b);
        for (const LineStep &st : tc.steps) {
            char dst[128];
            memset(dst, 'X', sizeof dst);
            EXPECT_EQ(st.result, s.GetLine(dst, st.size, 5));
            if (st.text != nullptr) {
                EXPECT_STREQ(st.text, dst);
            }
        }
        if (tc.close_after) EXPECT_EQ(strlen(tc.input), s.in_len);  // the partial line stays
        else close(p.b);
    }
}

TEST(Socket, GetLineRefusesOverlongLines) {
    Pair p = unix_pair();
    Socket s(p.a);
    write_all(p.b, std::string(70000, 'a'));
    char dst[128];
    EXPECT_EQ(-1, s.GetLine(dst, sizeof dst, 5));
    EXPECT_GE(s.in_len, (uint32_t)SOCKET_LINE_MAX);
    EXPECT_LT(s.in_len, (uint32_t)SOCKET_LINE_MAX + (uint32_t)BLOCKSIZE);

    // A caller that allows a longer line waits for its end.
    std::vector<char> big(100000);
    EXPECT_EQ(-1, s.GetLine(big.data(), (int)big.size(), 1));  // nothing more came
    write_all(p.b, "\nnext\n");
    EXPECT_EQ(70001, s.GetLine(big.data(), (int)big.size(), 5));
    EXPECT_EQ(5, s.GetLine(dst, sizeof dst, 5));
    close(p.b);
}

TEST(Socket, GetLineHonoursTheDeadline) {
    Pair p = unix_pair();
    Socket s(p.a);
    // One byte every 100 ms: each wait is short, the whole line is late.
    std::thread trickle([fd = p.b] {
        for (int i = 0; i < 25; i++) {
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        send(fd, "\n", 1, MSG_NOSIGNAL);
    });
    char dst[64];
    EXPECT_EQ(-1, s.GetLine(dst, sizeof dst, 1));
    trickle.join();
    // The part that came stays buffered and completes the line.
    EXPECT_EQ(26, s.GetLine(dst, sizeof dst, 5));
    close(p.b);
}

TEST(Socket, ReadServesBufferedBytesFirst) {
    Pair p = unix_pair();
    Socket s(p.a);
    TapLog log;
    s.CallBackAdd(tap, &log, SOCKET_EVENT_READ);
    write_all(p.b, pattern(30, 1));
    EXPECT_EQ(30, s.Read(nullptr, -1, 5));
    EXPECT_EQ(0, log.calls);  // bytes that only enter the buffer are not tapped
    EXPECT_EQ(30u, s.in_len);

    char buf[200];
    EXPECT_EQ(10, s.Read(buf, 10, 5));
    EXPECT_EQ(pattern(30, 1).substr(0, 10), std::string(buf, 10));
    EXPECT_EQ(20u, s.in_len);

    // Not enough buffered: the wait runs out and the bytes stay.
    EXPECT_EQ(-1, s.Read(buf, 100, 1));
    EXPECT_EQ(20u, s.in_len);

    write_all(p.b, pattern(100, 2));
    EXPECT_EQ(100, s.Read(buf, 100, 5));
    EXPECT_EQ(pattern(30, 1).substr(10) + pattern(100, 2).substr(0, 80), std::string(buf, 100));
    EXPECT_EQ(2, log.calls);
    EXPECT_EQ(110, log.bytes);

    // A tap that refuses fails the read, though the bytes were copied.
    log.result = -1;
    EXPECT_EQ(-1, s.Read(buf, 20, 5));
    EXPECT_EQ(pattern(100, 2).substr(80), std::string(buf, 20));
    close(p.b);
}

TEST(Socket, ReadGetsWhatAPeerSentBeforeHangingUp) {
    Pair p = unix_pair();
    Socket s(p.a);
    write_all(p.b, "reply");
    close(p.b);
    char buf[64];
    EXPECT_EQ(5, s.Read(buf, sizeof buf, 5));
    EXPECT_EQ("reply", std::string(buf, 5));
    EXPECT_EQ(0, s.Read(buf, sizeof buf, 5));
}

// A read that may not wait takes what has arrived, tells the end of the
// stream apart, and finds nothing otherwise; the kernel is asked by the read
// itself.
TEST(Socket, ZeroWaitReadTakesOnlyWhatIsThere) {
    Pair p = tcp_pair();
    Socket s(p.a);
    EXPECT_EQ(-1, s.Read(nullptr, -1, 0));
    write_all(p.b, "GET / HTTP/1.1\r\n");
    pollfd ready{p.a, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 5000));
    EXPECT_EQ(16, s.Read(nullptr, -1, 0));
    EXPECT_EQ(16u, s.in_len);
    close(p.b);
    ASSERT_EQ(1, poll(&ready, 1, 5000));
    EXPECT_EQ(0, s.Read(nullptr, -1, 0));
}

// A signal that lands in the wait is no time-out.
TEST(Socket, ReadWaitSurvivesSignals) {
    Pair p = unix_pair();
    Socket s(p.a);
    SignalPokes pokes(20, [&] { send(p.b, "0123456789", 10, MSG_NOSIGNAL); });
    char buf[16];
    EXPECT_EQ(10, s.Read(buf, 10, 10));
    pokes.stop();
    close(p.b);
}

TEST(Socket, ReadBoundsUnreadInput) {
    Pair p = unix_pair();
    Socket s(p.a);
    std::string lots(SOCKET_INPUT_MAX, 'p');
    EXPECT_EQ(0, s.PushFront(lots.data(), (int)lots.size()));
    write_all(p.b, "more");
    EXPECT_EQ(-1, s.Read(nullptr, -1, 1));
    EXPECT_EQ(SOCKET_INPUT_MAX, s.in_len);
    close(p.b);
}

TEST(Socket, PushFrontGoesBeforeBufferedInput) {
    Socket s;
    EXPECT_EQ(0, s.PushFront("world", 5));
    EXPECT_EQ(5, s.PushFront("hello ", 6));
    char buf[16];
    EXPECT_EQ(11, s.Read(buf, 11));
    EXPECT_EQ("hello world", std::string(buf, 11));
    EXPECT_EQ(0u, s.in_len);
}

TEST(Socket, BuffersChangeInWholeSteps) {
    struct Step {
        int which;
        uint32_t len;  // 0: Clear
        uint32_t capacity;
    };
    const Step steps[] = {
        {0, 1, 65536},      {0, 65536, 65536},   {0, 65537, 131072}, {0, 70000, 131072},
        {0, 10, 65536},     {0, 0, 65536},       {0, 200000, 262144}, {0, 0, 0},
        {1, 100, 65536},    {1, 131073, 196608}, {1, 0, 0},
    };
    Socket s;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.len);
        if (st.len == 0) s.Clear(st.which);
        else s.Resize(st.len, st.which);
        EXPECT_EQ(st.len, st.which == 0 ? s.in_len : s.out_len);
        EXPECT_EQ(st.capacity, st.which == 0 ? s.in_capacity : s.out_capacity);
    }
    EXPECT_EQ(nullptr, s.in_buf);
    EXPECT_EQ(nullptr, s.out_buf);

    // Growing keeps what the buffer held.
    s.Resize(3, 0);
    memcpy(s.in_buf, "abc", 3);
    s.Resize(300000, 0);
    EXPECT_EQ(0, memcmp(s.in_buf, "abc", 3));
}

TEST(Socket, CallBacksRunInOrderByMask) {
    Socket s;
    static std::string order;
    order.clear();
    auto a = [](void *, int, char *) -> int { order += "a"; return 0; };
    auto b = [](void *, int, char *) -> int { order += "b"; return -1; };
    auto c = [](void *, int, char *) -> int { order += "c"; return 0; };
    EXPECT_EQ(0, s.CallBackAdd(a, nullptr, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE));
    EXPECT_EQ(1, s.CallBackAdd(c, nullptr, SOCKET_EVENT_WRITE));
    EXPECT_EQ(2, s.CallBackAdd(b, nullptr, SOCKET_EVENT_READ));
    EXPECT_EQ(0, s.CallBackEvent(SOCKET_EVENT_WRITE, 0, nullptr));
    EXPECT_EQ("ac", order);
    EXPECT_EQ(-1, s.CallBackEvent(SOCKET_EVENT_READ, 0, nullptr));
    EXPECT_EQ("acab", order);

    EXPECT_EQ(SOCKET_EVENT_WRITE, s.CallBackMaskGet(1));
    EXPECT_EQ(SOCKET_EVENT_ERROR, s.CallBackMaskSet(1, SOCKET_EVENT_ERROR));
    EXPECT_EQ(1, s.CallBackRemove(0));
    order.clear();
    EXPECT_EQ(0, s.CallBackEvent(SOCKET_EVENT_ERROR | SOCKET_EVENT_WRITE, 0, nullptr));
    EXPECT_EQ("c", order);
    EXPECT_EQ(3, s.CallBackAdd(a, nullptr, SOCKET_EVENT_READ));  // ids are never reused
}

TEST(Socket, UnknownCallBackIdIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({ Socket s; s.CallBackMaskGet(5); }, ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT({ Socket s; s.CallBackRemove(0); }, ::testing::ExitedWithCode(1), "");
}

TEST(Socket, PutSockCutsLongText) {
    Pair p = unix_pair();
    {
        Socket s(p.a);
        EXPECT_EQ(12, s.PutSock("%x\r\n%s", 255, "a line\r\n"));
        std::string long_text(9000, 'q');
        EXPECT_EQ(SOCKET_PUTSOCK_MAX - 1, s.PutSock("%s", long_text.c_str()));
    }
    std::string got = read_until_close(p.b, 20000);
    EXPECT_EQ("ff\r\na line\r\n" + std::string(SOCKET_PUTSOCK_MAX - 1, 'q'), got);
    close(p.b);
}

TEST(Socket, DescriptorBecomesCloseOnExec) {
    Pair p = unix_pair();
    ASSERT_EQ(0, fcntl(p.a, F_GETFD) & FD_CLOEXEC);
    Socket s(p.a);
    EXPECT_NE(0, fcntl(p.a, F_GETFD) & FD_CLOEXEC);
    close(p.b);
}

// A non-blocking socket queues what the kernel refuses; later writes queue
// behind it, and the queue reaches the peer whole and in order, by Flush or
// by the destructor.
TEST(Socket, WriteQueuesWhatTheSocketCannotTake) {
    for (bool by_destructor : {false, true}) {
        SCOPED_TRACE(by_destructor ? "destructor" : "flush");
        Pair p = tcp_pair();
        auto s = std::make_unique<Socket>(p.a);
        TapLog writes;
        s->CallBackAdd(tap, &writes, SOCKET_EVENT_WRITE);
        ASSERT_EQ(0, s->Blocking(false));
        int direct = 0;
        std::string block = fill_until_queued(*s, &direct);
        ASSERT_GT(s->out_len, 0u);
        size_t written = (size_t)writes.bytes;
        EXPECT_EQ(written, (size_t)direct + s->out_len);

        std::string tail = pattern(1000, 9);
        EXPECT_EQ(0, s->Write(tail.data(), (int)tail.size()));  // behind the queue
        EXPECT_GE(s->out_len, (uint32_t)tail.size());
        written += tail.size();

        std::string got;
        std::thread reader([&] { got = read_until_close(p.b, written); });
        if (by_destructor) {
            s.reset();
        } else {
            EXPECT_EQ(0, s->Blocking(true));
            EXPECT_EQ(0, s->Flush());
            EXPECT_EQ(0u, s->out_len);
            EXPECT_EQ(written, (size_t)s->bytes_out);
            s.reset();
        }
        reader.join();
        ASSERT_EQ(written, got.size());
        size_t blocks = (written - tail.size()) / block.size();
        for (size_t i = 0; i < blocks; i++)
            ASSERT_EQ(0, memcmp(got.data() + i * block.size(), block.data(), block.size())) << i;
        EXPECT_EQ(tail, got.substr(written - tail.size()));
        close(p.b);
    }
}

// Held bytes wait for the next write and leave with it, in order, with the
// write taps seeing them once; a flush sends them alone.  A throttled
// socket keeps its own way of sending and delivers the same bytes.
TEST(Socket, HeldBytesLeaveWithTheNextWrite) {
    struct Case {
        const char *name;
        bool throttled;
        bool body;  // a write follows; else a flush
    };
    const Case cases[] = {
        {"with the body", false, true},
        {"flushed alone", false, false},
        {"throttled", true, true},
    };
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
    const std::string body = pattern(3000, 5);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Pair p = tcp_pair();
        Socket s(p.a);
        TapLog writes;
        s.CallBackAdd(tap, &writes, SOCKET_EVENT_WRITE);
        LimitGroup *limit = tc.throttled ? new LimitGroup(1000000) : nullptr;
        if (limit != nullptr) {
            s.SetRate(nullptr, limit);
            LimitGroup::Release(limit);  // the socket holds its own reference
        }
        ASSERT_EQ(0, s.Hold(header.data(), (int)header.size()));
        EXPECT_EQ((int)header.size(), writes.bytes);
        char probe;
        EXPECT_EQ(-1, recv(p.b, &probe, 1, MSG_DONTWAIT));  // nothing sent yet
        std::string expected = header;
        if (tc.body) {
            ASSERT_NE(-1, s.Write(body.data(), (int)body.size()));
            expected += body;
        }
        ASSERT_EQ(0, s.Flush());
        EXPECT_EQ(0u, s.out_len);
        EXPECT_EQ(expected.size(), (size_t)s.bytes_out);
        EXPECT_EQ((int)expected.size(), writes.bytes);
        shutdown(p.a, SHUT_WR);
        EXPECT_EQ(expected, read_until_close(p.b, expected.size()));
        close(p.b);
    }
}

TEST(Socket, FailedPushFailsTheWrite) {
    Pair p = tcp_pair();
    Socket s(p.a);
    auto owned = std::make_unique<TapLog>();
    TapLog &errors = *owned;
    s.CallBackAdd(tap, owned.get(), SOCKET_EVENT_ERROR);
    ASSERT_EQ(0, s.Blocking(false));
    int direct = 0;
    fill_until_queued(s, &direct);
    ASSERT_GT(s.out_len, 0u);
    // Closing with unread data resets the connection.
    close(p.b);
    pollfd pf{p.a, POLLIN, 0};
    ASSERT_EQ(1, poll(&pf, 1, 5000));
    uint32_t queued = s.out_len;
    EXPECT_EQ(-1, s.Write("more", 4));
    EXPECT_EQ(queued, s.out_len);  // nothing more was queued
    EXPECT_EQ(1, errors.calls);
    EXPECT_EQ(-1, s.Flush());
    EXPECT_EQ(-1, s.Write(nullptr, -1));
    EXPECT_EQ(3, errors.calls);
    // The handler that owned the tap goes first; the socket's last flush
    // fails again and must not call into it.
    owned.reset();
}

// A peer that stops reading holds a writer for the write time-out only;
// then the transfer fails, the queue goes and later writes fail at once.
TEST(Socket, WriteTimesOutOnAPeerThatStopsReading) {
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        Pair p = tcp_pair(true);
        auto s = std::make_unique<Socket>(p.a);
        s->SetWriteTimeout(1);
        TapLog errors;
        s->CallBackAdd(tap, &errors, SOCKET_EVENT_ERROR);
        if (nonblocking) {
            ASSERT_EQ(0, s->Blocking(false));
        }
        std::string block = pattern(65536, 3);
        int result = 0;
        for (int i = 0; i < 8192 && result != -1 && s->out_len == 0; i++)
            result = s->Write(block.data(), (int)block.size());
        if (nonblocking) {
            ASSERT_GT(s->out_len, 0u);
            // More than the kernel may still find room for as it tidies up.
            for (int i = 0; i < 32; i++) ASSERT_NE(-1, s->Write(block.data(), (int)block.size()));
            EXPECT_EQ(-1, s->Flush());
        } else {
            EXPECT_EQ(-1, result);
        }
        EXPECT_EQ(0u, s->out_len);
        EXPECT_EQ(1, errors.calls);
        EXPECT_EQ(-1, s->Write("x", 1));
        EXPECT_EQ(-1, s->Flush());
        s.reset();  // nothing left to wait for
        close(p.b);
    }
}

TEST(Socket, ThrottleSpendsTheQuotaPerWindow) {
    Pair p = tcp_pair();
    Socket s(p.a);
    LimitGroup *g = new LimitGroup(10000);
    EXPECT_EQ(1000, g->quota);
    s.SetRate(nullptr, g);
    LimitGroup::Release(g);  // the socket holds the only reference now
    std::string block = pattern(8192, 5);
    int first = s.Write(block.data(), (int)block.size());
    EXPECT_EQ(1000, first);
    EXPECT_EQ(8192u - 1000u, s.out_len);
    EXPECT_EQ(0, s.Write(block.data(), (int)block.size()));
    close(p.b);
}

// Sockets that share a group share its rate.
TEST(Socket, ThrottleHoldsTheRate) {
    constexpr uint32_t kRate = 200000;
    constexpr size_t kTotal = 400000;
    for (int writers : {1, 2}) {
        SCOPED_TRACE(writers);
        LimitGroup *group = new LimitGroup(kRate);
        size_t each = kTotal / (size_t)writers;
        std::vector<Pair> pairs;
        for (int w = 0; w < writers; w++) pairs.push_back(tcp_pair());
        std::vector<std::string> got((size_t)writers);
        std::vector<int> flushed((size_t)writers, -2);
        std::vector<std::thread> threads;
        auto start = std::chrono::steady_clock::now();
        for (int w = 0; w < writers; w++) {
            threads.emplace_back([&, w] { got[(size_t)w] = read_until_close(pairs[(size_t)w].b, each); });
            threads.emplace_back([&, w] {
                Socket s(pairs[(size_t)w].a);
                s.SetRate(nullptr, group);
                std::string data = pattern(each, (unsigned)w);
                for (size_t off = 0; off < each; off += 8192) {
                    int n = (int)std::min<size_t>(8192, each - off);
                    if (s.Write(data.data() + off, n) == -1) break;
                }
                flushed[(size_t)w] = s.Flush();
            });
        }
        for (std::thread &t : threads) t.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(1, group->count);  // the sockets gave their references back
        LimitGroup::Release(group);
        for (int w = 0; w < writers; w++) {
            EXPECT_EQ(0, flushed[(size_t)w]);
            EXPECT_TRUE(got[(size_t)w] == pattern(each, (unsigned)w)) << w;
            close(pairs[(size_t)w].b);
        }
        // The first window is free, and one transfer may overshoot a quota.
        double rate = (double)kTotal / secs;
        EXPECT_LT(rate, kRate * 1.3);
        EXPECT_GT(rate, kRate * 0.3);
    }
}

TEST(Socket, ThrottledWriterIsHeldBack) {
    Pair p = tcp_pair();
    constexpr size_t kBlock = 1 << 20;
    constexpr int kBlocks = 3;
    std::string got;
    std::thread reader([&] { got = read_until_close(p.b, kBlock * kBlocks); });
    {
        Socket s(p.a);
        LimitGroup *g = new LimitGroup(8 * 1024 * 1024);
        s.SetRate(nullptr, g);
        LimitGroup::Release(g);
        for (int i = 0; i < kBlocks; i++) {
            std::string block = pattern(kBlock, (unsigned)i);
            EXPECT_NE(-1, s.Write(block.data(), (int)block.size()));
            EXPECT_LE(s.out_len, SOCKET_THROTTLE_QUEUE_MAX);
        }
        EXPECT_EQ(0, s.Flush());
    }
    reader.join();
    ASSERT_EQ(kBlock * kBlocks, got.size());
    for (int i = 0; i < kBlocks; i++)
        EXPECT_EQ(pattern(kBlock, (unsigned)i), got.substr((size_t)i * kBlock, kBlock)) << i;
}

TEST(Socket, SetRateSharesAndReleasesGroups) {
    LimitGroup *shared = new LimitGroup(50000);  // held by a rule
    {
        Socket a, b;
        a.SetRate(nullptr, shared);
        b.SetRate(shared, shared);
        EXPECT_EQ(4, shared->count);
        b.SetRate(shared, shared);  // the same group again
        EXPECT_EQ(4, shared->count);
        b.SetRate(nullptr, nullptr);
        EXPECT_EQ(2, shared->count);
    }
    EXPECT_EQ(1, shared->count);
    {
        MutexGuard g(atomlock, LK_LEAF);
        EXPECT_TRUE(shared->Delete());
    }
    delete shared;
}
