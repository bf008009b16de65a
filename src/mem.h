#pragma once
// Memory helpers and the one fatal path of the process.
#include <cstddef>
#include <memory>

// The fatal idiom: logs "System Unstable: Please Restart" and
// "ASSERTION: <unit>:<line> in function <func>" at mask 0, prints the
// notice on standard output and ends the process with status 1 through
// _exit (static destructors must not run under live threads).
[[noreturn]] void fatal_assert(const char *file, int line, const char *func);
// As fatal_assert, with "Failed to allocate %u bytes of memory" as well.
[[noreturn]] void fatal_alloc(const char *file, int line, const char *func, size_t size);

#define VK_ASSERT(cond) \
    do { if (!(cond)) fatal_assert(__FILE__, __LINE__, __func__); } while (0)
#define VK_FATAL() fatal_assert(__FILE__, __LINE__, __func__)
#define VK_FATAL_ALLOC(size) fatal_alloc(__FILE__, __LINE__, __func__, (size))

// Failed system calls, logged at the error mask in the one shape
// "[system: call:errno:text], in function, what".  Reads errno itself, so
// use it on the line after the call.
#define LOG_SYSCALL(call, ...) log_syscall((call), errno, __func__, __VA_ARGS__)
void log_syscall(const char *call, int err, const char *func, const char *what, ...)
    __attribute__((format(printf, 4, 5)));

// Zeroed block of size bytes; size 0 is fatal.  On failure logs and returns
// null: callers that cannot go on use VK_FATAL_ALLOC.  Free with free().
void *xmalloc(size_t size);
// realloc; size 0 is fatal; on failure logs, returns null and the old block
// stays valid.  New bytes are not zeroed.
void *xrealloc(void *block, size_t size);
// Heap copy (free with free()); null gives null; failure is fatal.
char *xstrdup(const char *text);
// Heap copy of at most n characters, always terminated; failure is fatal.
char *xstrndup(const char *text, size_t n);
// The new-handler installed by main: logs and aborts.
void out_of_memory();

// Short name of a source path for log lines: ".../src/mem.cpp" -> "src/mem".
const char *mem_unit_name(const char *path, char *buf, size_t len);

// Gives a scratch block back to its thread's spare slot, or frees it.
struct ScratchRelease {
    size_t size = 0;
    void operator()(char *block) const;
};
using ScratchBlock = std::unique_ptr<char[], ScratchRelease>;

// A scratch block of at least n bytes, not zeroed: a relay's block is
// written before it is read, and clearing 8 KiB per request costs more than
// the request's own copying.  Each thread keeps the last one it gave back:
// a fresh block this large for every request makes the allocator
// consolidate its free lists each time.  Failure is fatal (the new-handler).
ScratchBlock scratch_block(size_t n);

// The libc free as an owning deleter: std::unique_ptr<char, XFree>.
struct XFree {
    void operator()(void *p) const;
};
