/*
 * Provides logged allocation wrappers, the process's fatal exit path, system-call error logging
 * and a per-thread cache of one scratch block. fatal_assert and fatal_alloc both run fatal_common,
 * which logs the unit, line and function, prints the notice, flushes the logs and leaves through
 * _exit. scratch_block hands out the calling thread's spare block when it is big enough. Its
 * deleter, ScratchRelease, puts blocks back into that thread's slot, so repeated requests of
 * similar size reuse one allocation.
 */
#include "mem.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log.h"

// The start is the last "src/" in path, else what follows the last slash, else the whole path; the
// copy into buf is cut to len - 1 bytes. Example: "/b/src/x/src/mem.cpp" starts at the second
// "src/" and becomes "src/mem".
const char *mem_unit_name(const char *path, char *buf, size_t len) {
    const char *start = nullptr;
    for (const char *p = path; (p = strstr(p, "src/")) != nullptr; p++) start = p;
    if (start == nullptr) {
        start = path;
        const char *slash = strrchr(path, '/');
        if (slash != nullptr) start = slash + 1;
    }
    snprintf(buf, len, "%s", start);
    char *dot = strrchr(buf, '.');
    // The last dot counts as an extension only when no slash follows it, so "lib.d/foo" keeps its
    // dot.
    if (dot != nullptr && strchr(dot, '/') == nullptr) *dot = '\0';
    return buf;
}

namespace {
[[noreturn]] void fatal_common(const char *file, int line, const char *func, bool alloc,
                               size_t size) {
    char unit[256];
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", mem_unit_name(file, unit, sizeof unit),
           line, func);
    if (alloc) putlog(LOG_ADVICE, "Failed to allocate %u bytes of memory", (unsigned)size);
    puts("\nSystem Unstable: Please Restart");
    // _exit does not flush stdio, so the notice is pushed out here before the process ends.
    fflush(stdout);
    log_flush_all();
    _exit(1);
}
}  // namespace

void fatal_assert(const char *file, int line, const char *func) {
    fatal_common(file, line, func, false, 0);
}

void fatal_alloc(const char *file, int line, const char *func, size_t size) {
    fatal_common(file, line, func, true, size);
}

void log_syscall(const char *call, int err, const char *func, const char *what, ...) {
    char text[128];
    char detail[2048];
    va_list ap;
    va_start(ap, what);
    vsnprintf(detail, sizeof detail, what, ap);
    va_end(ap);
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s", call, err,
           strerror_r(err, text, sizeof text), func, detail);
}

namespace {
// malloc with the failure logged; the bytes are not zeroed.
void *malloc_logged(size_t size) {
    // Zero sizes stop here, so a null from malloc below always means a failed allocation.
    VK_ASSERT(size != 0);
    void *p = malloc(size);
    if (p == nullptr) LOG_SYSCALL("malloc", "unable to allocate memory");
    return p;
}
}  // namespace

void *xmalloc(size_t size) {
    void *p = malloc_logged(size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

void *xrealloc(void *block, size_t size) {
    VK_ASSERT(size != 0);
    void *p = realloc(block, size);
    if (p == nullptr) {
        LOG_SYSCALL("realloc", "unable to reallocate %u memory", (unsigned)size);
        return nullptr;
    }
    return p;
}

char *xstrdup(const char *text) {
    if (text == nullptr) return nullptr;
    return xstrndup(text, strlen(text));
}

char *xstrndup(const char *text, size_t n) {
    size_t len = strnlen(text, n);
    // Every byte is written next: zeroing them first would be wasted.
    char *p = static_cast<char *>(malloc_logged(len + 1));
    if (p == nullptr) VK_FATAL_ALLOC(len + 1);
    memcpy(p, text, len);
    p[len] = '\0';
    return p;
}

namespace {

// Larger blocks are rare and are not kept for the thread's life.
constexpr size_t kSpareMax = 16384;

struct SpareBlock {
    char *block = nullptr;
    size_t size = 0;
    ~SpareBlock() { delete[] block; }
};
thread_local SpareBlock spare;

}  // namespace

ScratchBlock scratch_block(size_t n) {
    if (spare.block != nullptr && spare.size >= n) {
        // The deleter records the spare's real size rather than n, so the block returns to the
        // slot with its full capacity: a 4000-byte request served from an 8192-byte spare goes
        // back as 8192. Clearing the slot keeps two live owners from sharing one block.
        ScratchBlock taken(spare.block, ScratchRelease{spare.size});
        spare.block = nullptr;
        spare.size = 0;
        return taken;
    }
    return ScratchBlock(new char[n], ScratchRelease{n});
}

void ScratchRelease::operator()(char *block) const {
    // Keeps the block only when it is at most kSpareMax and larger than the current spare, whose
    // old block is then freed: with a 4096-byte spare, an 8192-byte block replaces it and a
    // 20000-byte block is freed. The slot used is the releasing thread's.
    if (size <= kSpareMax && size > spare.size) {
        delete[] spare.block;
        spare.block = block;
        spare.size = size;
        return;
    }
    delete[] block;
}

void out_of_memory() {
    char unit[256];
    putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", mem_unit_name(__FILE__, unit, sizeof unit),
           __LINE__, "out_of_memory");
    log_flush_all();
    abort();
}

void XFree::operator()(void *p) const { free(p); }
