/*
 * Collects process-wide counters and memory figures into one comma-separated line and appends it
 * to the performance log file. Workers change the counters through the set_ methods with relaxed
 * atomic adds or stores; the thread running performance_check calls Write every
 * performance_log_write_invl seconds, and Write takes the line from Build, which reads every
 * counter, /proc/self/statm, thread_report and sysconf. The file is opened lazily at the first
 * Write that succeeds, and the legend goes in first when the file is empty. Relaxed atomics make
 * each value whole but do not make the 31 values of a line one consistent snapshot.
 */
#include "performance.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include "compat.h"
#include "lock.h"
#include "main.h"
#include "mem.h"
#include "threads.h"

PerformanceLog *performance_log = nullptr;
int performance_log_write_invl = 2;
int plogfd = -1;

const char performance_legend[] =
    "Time Stamp (YYYYMMDDhhmmss),"
    "Elapsed Time,"
    "Client Connections Handled,"
    "Client Connections Closed,"
    "Client Transactions Handled,"
    "Client Connections in Pool,"
    "Spare Client Threads,"
    "Client Threads in Use,"
    "Client Threads in Waiting,"
    "Threads Starting up,"
    "Threads Reserved for Prefetching,"
    "Threading Errors,"
    "Outbound Connections created,"
    "Outbound Connections Failed,"
    "Outbound Connection Pool Reused,"
    "Outbound Connections in Pool,"
    "Bytes in (KBytes),"
    "Bytes Out (KBytes),"
    "Caching Objects Created in Memory,"
    "Caching Objects Removed from Memory,"
    "DNS Queries Reused,"
    "New DNS Queries,"
    "DNS Query failures,"
    "Total System Memory (KBytes),"
    "Free System Memory (KBytes),"
    "Velkaro Virtual Memory (KBytes),"
    "Velkaro Resident Memory (KBytes),"
    "Velkaro Shared Memory (KBytes),"
    "Velkaro Code Memory (KBytes),"
    "Velkaro Data Memory (KBytes),"
    "Velkaro Library Memory (KBytes)\n";

namespace {
long system_page_size() {
    long p = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it has no answer; the fallback keeps pagesize positive, since a page
    // size of 0 would turn every KB figure into 0.
    return p > 0 ? p : 4096;
}

unsigned long long pages_in_kb(long pages) {
    if (pages <= 0) return 0;
    // Multiplies in unsigned long long before dividing so the product cannot overflow a long;
    // 2,000,000 pages of 4096 bytes give 8,000,000 KB. Reads the global pagesize, so it must not
    // run before pagesize is set.
    return (unsigned long long)pages * (unsigned long long)pagesize / 1024;
}

// One write per line; a short or failed write is dropped like any other
// write error of this log.
void write_all_once(int fd, const char *text, size_t len) {
    ssize_t rc = write(fd, text, len);
    (void)rc;
}
}  // namespace

// Must stay above val_total_system_memory: dynamic initialisation within one file runs in
// definition order, and pages_in_kb reads pagesize.
long pagesize = system_page_size();
unsigned long long val_total_system_memory = pages_in_kb(sysconf(_SC_PHYS_PAGES));

int performance_statm_read(const char *path, statm_t *out, unsigned long unit) {
    FILE *f = s_fopen(path, "re");
    if (f == nullptr) return 0;
    char line[1024];
    // Only the first line is read; a statm file holds one.
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return 0;
    // Parsing into a local is what leaves out untouched when fewer than seven numbers are found.
    statm_t m;
    if (sscanf(line, "%lu %lu %lu %lu %lu %lu %lu", &m.size, &m.resident, &m.shared, &m.text,
               &m.lib, &m.data, &m.dirty) != 7)
        return 0;
    // unit turns pages into the caller's unit; read_memory_usage passes pagesize/1024, so with
    // 4096-byte pages each page counts as 4 KB.
    out->size = m.size * unit;
    out->resident = m.resident * unit;
    out->shared = m.shared * unit;
    out->text = m.text * unit;
    out->lib = m.lib * unit;
    out->data = m.data * unit;
    out->dirty = m.dirty * unit;
    return 1;
}

// start is the origin of the Elapsed Time column in every line.
PerformanceLog::PerformanceLog() { gettimeofday(&start, nullptr); }

void PerformanceLog::add(PerformanceCounter &c, uint64_t n) {
    // Relaxed ordering suffices: each counter only needs its own value to be atomic, and no other
    // memory is published through it.
    __atomic_add_fetch(&c.value, n, __ATOMIC_RELAXED);
}

void PerformanceLog::store(PerformanceCounter &c, uint64_t n) {
    __atomic_store_n(&c.value, n, __ATOMIC_RELAXED);
}

uint64_t PerformanceLog::get(PerformanceCounter &c) {
    return __atomic_load_n(&c.value, __ATOMIC_RELAXED);
}

void PerformanceLog::set_threading_error(uint64_t n) { add(threading_error, n); }
void PerformanceLog::set_connection_pool_size(uint64_t n) { store(connection_pool_size, n); }
void PerformanceLog::set_new_connection(uint64_t n) { add(new_connection, n); }
void PerformanceLog::set_connection_fail(uint64_t n) { add(connection_fail, n); }
void PerformanceLog::set_connection_pool_hit(uint64_t n) { add(connection_pool_hit, n); }
void PerformanceLog::set_dns_fail(uint64_t n) { add(dns_fail, n); }
void PerformanceLog::set_dns_hit(uint64_t n) { add(dns_hit, n); }
void PerformanceLog::set_bytes_out(uint64_t n) { add(bytes_out, n); }
void PerformanceLog::set_bytes_in(uint64_t n) { add(bytes_in, n); }
void PerformanceLog::set_clients_in_pool(uint64_t n) { store(clients_in_pool, n); }
void PerformanceLog::set_requests_completed(uint64_t n) { add(requests_completed, n); }
void PerformanceLog::set_connections_closed(uint64_t n) { add(connections_closed, n); }
void PerformanceLog::set_connections_handled(uint64_t n) { add(connections_handled, n); }
void PerformanceLog::set_cache_mmaps_created(uint64_t n) { add(cache_mmaps_created, n); }
void PerformanceLog::set_cache_mmaps_deleted(uint64_t n) { add(cache_mmaps_deleted, n); }
void PerformanceLog::set_dns_miss(uint64_t n) { add(dns_miss, n); }

uint64_t PerformanceLog::get_threading_error() { return get(threading_error); }
uint64_t PerformanceLog::get_connection_pool_size() { return get(connection_pool_size); }
uint64_t PerformanceLog::get_new_connection() { return get(new_connection); }
uint64_t PerformanceLog::get_connection_fail() { return get(connection_fail); }
uint64_t PerformanceLog::get_connection_pool_hit() { return get(connection_pool_hit); }
uint64_t PerformanceLog::get_dns_fail() { return get(dns_fail); }
uint64_t PerformanceLog::get_dns_hit() { return get(dns_hit); }
uint64_t PerformanceLog::get_bytes_out() { return get(bytes_out); }
uint64_t PerformanceLog::get_bytes_in() { return get(bytes_in); }
uint64_t PerformanceLog::get_clients_in_pool() { return get(clients_in_pool); }
uint64_t PerformanceLog::get_requests_completed() { return get(requests_completed); }
uint64_t PerformanceLog::get_connections_closed() { return get(connections_closed); }
uint64_t PerformanceLog::get_connections_handled() { return get(connections_handled); }
uint64_t PerformanceLog::get_cache_mmaps_created() { return get(cache_mmaps_created); }
uint64_t PerformanceLog::get_cache_mmaps_deleted() { return get(cache_mmaps_deleted); }
uint64_t PerformanceLog::get_dns_miss() { return get(dns_miss); }

int PerformanceLog::read_memory_usage(statm_t *out) {
    return performance_statm_read("/proc/self/statm", out, (unsigned long)(pagesize / 1024));
}

std::string PerformanceLog::Build() {
    // Unreadable memory figures show as 0 rather than stale numbers.
    statm_t mem;
    read_memory_usage(&mem);
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm tm_now;
    time_t secs = now.tv_sec;
    localtime_r(&secs, &tm_now);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm_now);
    statm_t threads_by_state;
    // thread_report reuses statm_t, and its first five words fill the thread columns, spare
    // through reserved for prefetching, in legend order.
    thread_report(&threads_by_state);
    // Whole seconds since start, one less while the microseconds lag: start 10.900 and now 12.100
    // give 2-1 = 1. A clock set back before start gives 0 instead of a negative value.
    long elapsed = (long)(now.tv_sec - start.tv_sec);
    if (now.tv_usec < start.tv_usec) elapsed--;
    if (elapsed < 0) elapsed = 0;

    char line[1024];
    // The 31 conversions follow the legend's columns in order, byte counters divided by 1024 for
    // the KBytes headings, and data is printed before lib to match the legend's Data then Library
    // columns. 31 numbers of at most 20 digits with their commas fit well within the 1024 bytes.
    snprintf(line, sizeof line,
             "%s,%lu,%llu,%llu,%llu,%llu,%lu,%lu,%lu,%lu,%lu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,"
             "%llu,%llu,%llu,%llu,%llu,%llu,%llu,%lu,%lu,%lu,%lu,%lu,%lu\n",
             stamp, (unsigned long)elapsed,
             (unsigned long long)get_connections_handled(),
             (unsigned long long)get_connections_closed(),
             (unsigned long long)get_requests_completed(),
             (unsigned long long)get_clients_in_pool(),
             threads_by_state.size, threads_by_state.resident, threads_by_state.shared,
             threads_by_state.text, threads_by_state.lib,
             (unsigned long long)get_threading_error(),
             (unsigned long long)get_new_connection(),
             (unsigned long long)get_connection_fail(),
             (unsigned long long)get_connection_pool_hit(),
             (unsigned long long)get_connection_pool_size(),
             (unsigned long long)(get_bytes_in() / 1024),
             (unsigned long long)(get_bytes_out() / 1024),
             (unsigned long long)get_cache_mmaps_created(),
             (unsigned long long)get_cache_mmaps_deleted(),
             (unsigned long long)get_dns_hit(),
             (unsigned long long)get_dns_miss(),
             (unsigned long long)get_dns_fail(),
             val_total_system_memory,
             pages_in_kb(sysconf(_SC_AVPHYS_PAGES)),
             mem.size, mem.resident, mem.shared, mem.text, mem.data, mem.lib);
    return line;
}

void PerformanceLog::Write() {
    std::string line = Build();
    // An empty plogfile turns the log off; it is checked at every call, so the built line is
    // simply dropped.
    if (plogfile[0] == '\0') return;
    if (plogfd == -1) {
        // A file that cannot be opened now is tried again at the next line;
        // s_open only speaks up when descriptors ran out.
        int fd = s_open(plogfile, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd == -1) return;
        plogfd = fd;
        // The file is opened without O_APPEND, so the offset is moved to the end by hand; an end
        // of 0 means a new or empty file, which gets the legend before its first line.
        off_t end = lseek(plogfd, 0, SEEK_END);
        // sizeof less one leaves out the array's terminating NUL.
        if (end == 0) write_all_once(plogfd, performance_legend, sizeof performance_legend - 1);
    }
    write_all_once(plogfd, line.data(), line.size());
}

void *performance_check(void *arg) {
    (void)arg;
    try {
        for (;;) {
            // performance_log is checked at each pass, so the loop only sleeps while it is still
            // null.
            if (performance_log != nullptr) performance_log->Write();
            // sleep returns early on a signal; the next line then simply
            // comes a little sooner.
            sleep((unsigned)performance_log_write_invl);
        }
    } catch (...) {
        // Any exception escaping the loop, such as a failed allocation inside Build's std::string,
        // ends the process instead of silently stopping this thread's log.
        VK_FATAL();
    }
}
