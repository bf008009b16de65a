#pragma once
// Shared fixtures of the unit tests.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "log.h"
#include "main.h"

// The process state for tests: made once and never freed, as in the program
// (its statistics refuse to be destroyed while counted).
GLOBAL *test_global();

// Bytes the heap holds for the program now: the sanitizer's own count in a
// sanitized build, the C library's otherwise.  Exact while one thread runs,
// so a test can see that a free function gave back all it took.
size_t test_heap_in_use();

// Gives the process a ring of recent lines for one test so log lines can be
// looked for; empties it again afterwards.
class LogRing {
public:
    LogRing();
    ~LogRing();
    bool has(const char *text) const;
};

// Interrupts the thread that makes it with SIGUSR2 (caught by a handler that
// does nothing) every 20 ms, `times` times or until stop(), then runs
// `after`; a wait in that thread meets the signals it has to survive.  The
// old handler comes back with the destructor.
class SignalPokes {
public:
    explicit SignalPokes(int times, std::function<void()> after = {});
    ~SignalPokes();
    void stop();
    SignalPokes(const SignalPokes &) = delete;
    SignalPokes &operator=(const SignalPokes &) = delete;
private:
    struct sigaction old_ {};
    std::atomic<bool> done_{false};
    std::thread poker_;
};

// A connected TCP pair on loopback: the end accept() gave and the end that
// connected.  Small fixed buffers keep the kernel from growing them while a
// test fills them.
// A TCP socket listening on 127.0.0.1 at a port the system picks, which
// goes to *port; a receive buffer of rcvbuf bytes when not 0 (set before
// the listen, so that accepted sockets take it).
int loopback_listener(int backlog, int *port, int rcvbuf = 0);

struct LoopbackEnds {
    int accepted = -1;
    int connected = -1;
};
LoopbackEnds loopback_tcp(bool small_buffers = false);
