#pragma once
// The performance log: process-wide throughput counters, each changed and
// read atomically, and the service thread that appends one
// comma-separated line of them every two seconds to the -r file.
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/time.h>

// Seven figures in the order of /proc/self/statm.  thread_report also uses
// the first five words for the thread-table state counts (free, busy, idle,
// assigned, prefetch).
struct statm_t {
    unsigned long size = 0;
    unsigned long resident = 0;
    unsigned long shared = 0;
    unsigned long text = 0;
    unsigned long lib = 0;
    unsigned long data = 0;
    unsigned long dirty = 0;
};

// One counter.  Workers bump some of them on every request, so the value
// changes and is read by atomic operations, without a lock: any thread may
// count while holding its own locks, and no counter makes threads wait.
struct PerformanceCounter {
    uint64_t value = 0;
};

class PerformanceLog {
public:
    // Records the start time; every counter 0.
    PerformanceLog();
    PerformanceLog(const PerformanceLog &) = delete;
    PerformanceLog &operator=(const PerformanceLog &) = delete;

    struct timeval start {};
    PerformanceCounter threading_error;
    PerformanceCounter connection_pool_size;   // a level, stored
    PerformanceCounter new_connection;
    PerformanceCounter connection_fail;
    PerformanceCounter connection_pool_hit;
    PerformanceCounter dns_fail;
    PerformanceCounter dns_hit;
    PerformanceCounter bytes_out;
    PerformanceCounter bytes_in;
    PerformanceCounter clients_in_pool;        // a level, stored
    PerformanceCounter requests_completed;
    PerformanceCounter connections_closed;
    PerformanceCounter connections_handled;
    PerformanceCounter cache_mmaps_created;
    PerformanceCounter cache_mmaps_deleted;
    PerformanceCounter dns_miss;

    // Each setter adds its value, except the two levels, which store it.
    // Callable from any thread; never blocks.
    void set_threading_error(uint64_t n);
    void set_connection_pool_size(uint64_t n);
    void set_new_connection(uint64_t n);
    void set_connection_fail(uint64_t n);
    void set_connection_pool_hit(uint64_t n);
    void set_dns_fail(uint64_t n);
    void set_dns_hit(uint64_t n);
    void set_bytes_out(uint64_t n);
    void set_bytes_in(uint64_t n);
    void set_clients_in_pool(uint64_t n);
    void set_requests_completed(uint64_t n);
    void set_connections_closed(uint64_t n);
    void set_connections_handled(uint64_t n);
    void set_cache_mmaps_created(uint64_t n);
    void set_cache_mmaps_deleted(uint64_t n);
    void set_dns_miss(uint64_t n);

    // Each getter reads its counter.
    uint64_t get_threading_error();
    uint64_t get_connection_pool_size();
    uint64_t get_new_connection();
    uint64_t get_connection_fail();
    uint64_t get_connection_pool_hit();
    uint64_t get_dns_fail();
    uint64_t get_dns_hit();
    uint64_t get_bytes_out();
    uint64_t get_bytes_in();
    uint64_t get_clients_in_pool();
    uint64_t get_requests_completed();
    uint64_t get_connections_closed();
    uint64_t get_connections_handled();
    uint64_t get_cache_mmaps_created();
    uint64_t get_cache_mmaps_deleted();
    uint64_t get_dns_miss();

    // Fills out with /proc/self/statm in KB; 1 when all seven figures were
    // read, else 0 (out is then left as it was).
    static int read_memory_usage(statm_t *out);
    // One line of the log: 31 comma-separated values ending in a newline.
    // Takes threadlistlock briefly (thread_report): do not hold it.
    std::string Build();
    // Appends one line to plogfile, opening it (with the legend when empty)
    // at the first call that can; nothing when plogfile is empty.  Write
    // errors are dropped, and nothing is logged unless descriptors ran out.
    // Only the writer thread calls it, so plogfd needs no lock.
    void Write();

private:
    static void add(PerformanceCounter &c, uint64_t n);
    static void store(PerformanceCounter &c, uint64_t n);
    static uint64_t get(PerformanceCounter &c);
};

// Reads the first line (at most 1023 bytes) of a statm-format file and
// stores its seven page counts, each multiplied by unit.  1 on success; 0
// when the file cannot be opened or read or gives fewer than seven numbers,
// and out is then left as it was.
int performance_statm_read(const char *path, statm_t *out, unsigned long unit);

// Created by config() before the sections and never deleted.
extern PerformanceLog *performance_log;
// The legend line naming the 31 columns, newline included.
extern const char performance_legend[];
// System page size in bytes, and the physical memory in KB.
extern long pagesize;
extern unsigned long long val_total_system_memory;
// Seconds between two lines.
extern int performance_log_write_invl;
// Descriptor of the open log file; -1 until it is opened.
extern int plogfd;

// Start routine of the writer thread (argument unused): writes a line of
// performance_log, then sleeps performance_log_write_invl seconds, for
// ever.  Start it with thread_create_internal after the other service
// threads.
[[noreturn]] void *performance_check(void *arg);
