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
// 1 once pid_check has written the pid file: only then is it ours to remove.
extern int pidfile_owned;

constexpr int MAXTHREADS_LIMIT = 16384;
constexpr int DEFAULT_LOGLEVEL = 134217727;
constexpr int DEFAULT_PASSWORD_CACHESIZE = 100;
constexpr int DEFAULT_PASSWORD_CACHEXPIRE = 600;
constexpr int DEFAULT_MAX_OPT_STACK = 1048576;
// Transfers keep a block of BLOCKSIZE on the worker's stack.
constexpr int MIN_OPT_STACK = 262144;
constexpr int MAX_OPT_STACK = 1073741824;
constexpr int MIN_BLOCKSIZE = 1024;
constexpr int MAX_BLOCKSIZE = 65536;

constexpr const char *PRODUCT_NAME = "velkaro";
constexpr const char *PRODUCT_LABEL = "velkaro";
constexpr const char *RELEASE_TEXT = "1.0.0";
constexpr int RELEASE_BUILD = 20250614;
// The host name of the administration interface: requests for it are the
// proxy's own, and the pages the proxy sends link to it.
constexpr const char *INTERFACE_HOST = "velkaro.proxy";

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
// Writes the usage text to standard error (argv[0] names the program; the
// numbers of -T, -C, -b, -k and -d are the current settings).
void show_help(char **argv);
// Takes the configured group / user.  An empty setting is filled with the
// current real group / user and nothing changes.  A change first drops the
// supplementary groups.  Exits with status 1 (message on standard error)
// for an unknown name or a failed change.  Call before threads exist.
void fix_gid();
void fix_uid();
// Claims the pid file at path: 0 when it now holds our number ("%u\n"), 1
// when it cannot be created, else the number of the other live process.  A
// number counts as live when kill(pid, 0) succeeds or fails with EPERM.  The
// file stays open and locked for the life of the process, so two starts at
// the same moment cannot both pass.  Sets pidfile_owned on success.
int pid_check(const char *path);
// Initialises the whole system on the main thread (slot 0); exits with
// status 1 on a fatal start error.
void config();
// config(), then the accept loop; never returns.
[[noreturn]] void mainloop();

// main_parse_options: go on with the start.
constexpr int OPTIONS_CONTINUE = -1;
// Reads the command line into the settings, in order, as main does.  Help
// and version texts are written here.  Returns OPTIONS_CONTINUE, or the exit
// status (0 after help or version, 1 for a malformed -L, -M or -P, or a
// path longer than its setting, with a message on standard error).
int main_parse_options(int argc, char **argv);
// Makes every relative path setting (-c -s -l -a -e -p -m -r) absolute
// against cwd, so it names the same file after the daemon moves to "/".
// Returns 1, or 0 with a message on standard error when a path would no
// longer fit its setting (nothing is cut) or cwd is null and a path is
// relative.
int main_absolute_paths(const char *cwd);
// Puts every command-line setting back to its default.
void main_defaults_for_test();
