#pragma once
// Process-wide settings from the command line, and the GLOBAL state object.
#include <pthread.h>
#include <sys/resource.h>

#include "stats.h"

struct LOGBUFFER;
struct HASH_TABLE;
struct TIMERS;
struct PASSWORD_CACHE_TABLE;
class ServerPool;
class ClientPool;

// Settings set by the command line; string settings are bounded arrays.
extern char configfile[256];
extern char sectionfile[256];
extern char logfile[256];
extern char slogfile[256];
extern char elogfile[256];
extern char proxyhost[256];
extern char listenip[16];
extern int listenport;
extern char masterhost[256];
extern int masterport;
extern int slave;
extern char syncsections[256];
extern char nosyncsections[256];
extern int syncinterval;
extern char moduledir[256];
extern char pidfile[256];
extern char username[256];
extern char group[256];
extern char pamfile[256];
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int MAXTHREADS;
extern int max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int SND_BUF;
extern int RCV_BUF;
extern int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern int loglevel;
extern char plogfile[512];
extern int daemonize;
extern unsigned clientid;
// Seconds that utc_time adds to the current time (derived by config).
extern int gmtoffset;

constexpr int MAXTHREADS_LIMIT = 16384;
constexpr int DEFAULT_LOGLEVEL = 134217727;

// Process-wide state, built once by config() and never freed.
struct GLOBAL {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards the totals below
    struct rusage rusage_totals {};                     // utime, stime, minflt, majflt
    LOGBUFFER *logbuffer = nullptr;                     // ring of recent lines (1000)
    HASH_TABLE *dnscache = nullptr;                     // 8111 buckets
    ServerPool *serverpool = nullptr;
    ClientPool *clientpool = nullptr;
    TIMERS *timers = nullptr;
    Stats stats;                                        // global statistics, filled by globalstats_init
    pthread_mutex_t dnscache_lock = PTHREAD_MUTEX_INITIALIZER;
    PASSWORD_CACHE_TABLE *password_cache = nullptr;
    pthread_rwlock_t password_cache_lock = PTHREAD_RWLOCK_INITIALIZER;
};
extern GLOBAL *global;

// Fixed build number, the build date as yyyymmdd.
int get_my_release_build();
// Writes the usage text to standard error.
void show_help(char **argv);
// Takes the configured group / user; exits with status 1 on failure.
void fix_gid();
void fix_uid();
// 0 when the pid file was written, 1 when it cannot be created, else the
// number of the other live process.
int pid_check(const char *path);
// Initialises the whole system; exits with status 1 on a fatal start error.
void config();
// config(), then the accept loop; never returns.
[[noreturn]] void mainloop();
