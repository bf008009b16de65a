#pragma once
// What every harness shares: the process state the units expect, a check
// that turns a broken property into a crash libFuzzer keeps, and a
// connection whose two peers are local socket pairs.
#include <cstddef>
#include <cstdint>
#include <string>

struct CONNECTION_T;
class Socket;

// Makes the process state once: no log output (a harness runs millions of
// inputs), SIGPIPE ignored so a closed peer is a write error.
void fuzz_init();

// A property that fails prints what failed and aborts: libFuzzer saves the
// input as a crash artifact.
[[noreturn]] void fuzz_fail(const char *file, int line, const char *what,
                            const std::string &detail);
#define FUZZ_CHECK(cond, detail)                                     \
    do {                                                             \
        if (!(cond)) fuzz_fail(__FILE__, __LINE__, #cond, (detail)); \
    } while (0)

// Printable form of bytes for failure messages (at most 400 of them).
std::string fuzz_show(const std::string &bytes);

// A connection with conn->client and conn->server on socket pairs; the
// harness plays both far ends.  Everything is freed on destruction.
struct FuzzWire {
    CONNECTION_T *conn = nullptr;
    int client = -1;  // far end of conn->client
    int origin = -1;  // far end of conn->server

    FuzzWire();
    ~FuzzWire();
    FuzzWire(const FuzzWire &) = delete;
    FuzzWire &operator=(const FuzzWire &) = delete;

    // Writes bytes as the client (which 0) or the origin (which 1), then
    // ends that peer's output; the kernel buffers hold every input size the
    // harnesses allow, so this never waits.
    void says(int which, const std::string &bytes);
    // Makes the proxy's socket on that side a write-only pipe that holds a
    // whole output: the proxy writes framing in many small pieces, which
    // fill a socket pair's buffer long before their bytes do, and a reader
    // thread would cost a switch per piece.
    void capture(int which);
    // Closes the proxy's socket on that side and returns everything its peer
    // received.
    std::string got(int which);
    // Drains what the proxy's socket on that side still holds or can read:
    // its input buffer, then the descriptor up to the end of stream.
    std::string unread(int which);
};
