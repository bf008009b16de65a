/*
 * Builds the shared test fixtures on top of the program's process state. test_global creates the
 * one GLOBAL on first use, and LogRing gives it a 200-line log buffer that is emptied on entry and
 * on exit. SignalPokes installs a do-nothing SIGUSR2 handler and starts a second thread that
 * signals the creating thread, so stop() has to join that thread before the old handler goes back.
 * loopback_listener binds a system-chosen loopback port, and loopback_tcp uses it to make one
 * connected pair, then closes the listener.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "lock.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t test_heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
#include <malloc.h>
size_t test_heap_in_use() { return mallinfo2().uordblks; }
#endif

GLOBAL *test_global() {
    if (global == nullptr) global = new GLOBAL;
    return global;
}

LogRing::LogRing() {
    GLOBAL *g = test_global();
    if (g->logbuffer == nullptr) g->logbuffer = logbuffer_create(200);
    logbuffer_clear(g->logbuffer);
}

// Reads global directly, because the constructor already created it through test_global.
LogRing::~LogRing() { logbuffer_clear(global->logbuffer); }

bool LogRing::has(const char *text) const {
    for (const std::string &l : logbuffer_lines(global->logbuffer))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

SignalPokes::SignalPokes(int times, std::function<void()> after) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    EXPECT_EQ(0, sigaction(SIGUSR2, &sa, &old_));
    pthread_t target = pthread_self();
    // The thread keeps this to read done_, so the object must outlive the join in stop(). `after`
    // runs even when stop() cut the pokes short.
    poker_ = std::thread([this, target, times, after = std::move(after)] {
        for (int i = 0; i < times && !done_; i++) {
            pthread_kill(target, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (after) after();
    });
}

void SignalPokes::stop() {
    done_ = true;
    if (poker_.joinable()) poker_.join();
}

SignalPokes::~SignalPokes() {
    // Joining first means no SIGUSR2 is sent once the previous handler is back.
    stop();
    sigaction(SIGUSR2, &old_, nullptr);
}

int loopback_listener(int backlog, int *port, int rcvbuf) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf != 0) setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(l, (sockaddr *)&addr, sizeof addr));
    EXPECT_EQ(0, listen(l, backlog));
    socklen_t len = sizeof addr;
    // Port 0 in addr let bind pick a port, and getsockname reads it back.
    getsockname(l, (sockaddr *)&addr, &len);
    *port = ntohs(addr.sin_port);
    return l;
}

LoopbackEnds loopback_tcp(bool small_buffers) {
    int size = 65536;
    int port = 0;
    int l = loopback_listener(1, &port, small_buffers ? size : 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (small_buffers) setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    EXPECT_EQ(0, connect(c, (sockaddr *)&addr, sizeof addr));
    // The one connect has already completed on loopback, so a backlog of 1 is enough and accept
    // returns at once.
    int s = accept(l, nullptr, nullptr);
    close(l);
    EXPECT_GE(s, 0);
    return {s, c};
}
