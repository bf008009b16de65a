// Start-up: the command line, the daemon, and the initialisation steps.
#include "main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "cookies.h"
#include "dnsbl.h"
#include "external.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "forward.h"
#include "ftpsettings.h"
#include "general.h"
#include "hash.h"
#include "headerfilter.h"
#include "icp.h"
#include "keyword.h"
#include "limits_section.h"
#include "mime.h"
#include "modules.h"
#include "network.h"
#include "password_cache.h"
#include "performance.h"
#include "prefetch.h"
#include "processors.h"
#include "profiles.h"
#include "redirect.h"
#include "section.h"
#include "serverpool.h"
#include "signals.h"
#include "ssl.h"
#include "stats.h"
#include "sync.h"
#include "templates.h"
#include "threads.h"
#include "timers.h"
#include "urlbl.h"
#include "vornics.h"
#include "urlfilter.h"
#include "worker.h"

char configfile[256];
char sectionfile[256];
char logfile[256];
char slogfile[256];
char elogfile[256];
char proxyhost[256];
char listenip[16];
int listenport = 0;
char masterhost[256];
int masterport = 0;
int slave = 0;
char syncsections[256];
char nosyncsections[256];
int syncinterval = 60;
char moduledir[256] = "/opt/velkaro/modules/";
char pidfile[256];
char username[256];
char group[256];
char pamfile[256] = "velkaro";
int password_cachesize = DEFAULT_PASSWORD_CACHESIZE;
int password_cachexpire = DEFAULT_PASSWORD_CACHEXPIRE;
int authflag = 0;
int MAXTHREADS = MAXTHREADS_LIMIT;
int max_opt_stack = DEFAULT_MAX_OPT_STACK;
int THREAD_TIMEOUT = 1;
int CLIENT_POOL_TIMEOUT = 1;
int SND_BUF = 8191;
int RCV_BUF = 8191;
int BLOCKSIZE = 8192;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;
int overload_factor = 1;
int loglevel = DEFAULT_LOGLEVEL;
char plogfile[512] = "/opt/velkaro/velkaro/logs/performance/performance.log";
int daemonize = 1;
unsigned clientid = 1;
int gmtoffset = 0;
int pidfile_owned = 0;

GLOBAL *global = nullptr;

namespace {
constexpr const char *OPTSTRING = "c:s:l:a:e:H:L:M:S:E:I:m:p:u:g:x:P:t:z:T:C:b:k:o:d:r:fhv";
constexpr int LISTENIP_MAX = 15;
constexpr int MASTERHOST_MAX = 255;
constexpr int SSL_SEED_BYTES = 1024;
constexpr int LOGBUFFER_LINES = 1000;

// The path settings, each with its option letter.
struct PathSetting {
    char *value;
    size_t size;
    char option;
};
const PathSetting kPaths[] = {
    {configfile, sizeof configfile, 'c'}, {sectionfile, sizeof sectionfile, 's'},
    {logfile, sizeof logfile, 'l'},       {slogfile, sizeof slogfile, 'a'},
    {elogfile, sizeof elogfile, 'e'},     {pidfile, sizeof pidfile, 'p'},
    {moduledir, sizeof moduledir, 'm'},   {plogfile, sizeof plogfile, 'r'},
};

void path_too_long(char option, const char *path) {
    fprintf(stderr, "path of option -%c too long: %s\n", option, path);
}

// A path is never cut: a shorter name would be another file.
bool set_path(char *dst, size_t size, const char *arg, char option) {
    if (strlen(arg) >= size) {
        path_too_long(option, arg);
        return false;
    }
    s_strncpy(dst, arg, size);
    return true;
}

// Splits at ':'; runs of ':' count as one and empty pieces are dropped.
std::vector<std::string> split_colons(const char *arg) {
    std::vector<std::string> pieces;
    std::string cur;
    for (const char *p = arg; *p != '\0'; p++) {
        if (*p == ':') {
            if (!cur.empty()) pieces.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) pieces.push_back(cur);
    return pieces;
}

// "text:number" into a bounded text and a number; false when there is no ':'
// or the text is longer than max.
bool split_host_port(const char *arg, char *host, size_t max, int *port) {
    const char *colon = strchr(arg, ':');
    if (colon == nullptr || (size_t)(colon - arg) > max) return false;
    memcpy(host, arg, colon - arg);
    host[colon - arg] = '\0';
    *port = atoi(colon + 1);
    return true;
}

void apply_password_cache(int size, int age) {
    if (age > 0 || size > 0) {
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    } else if (age == 0 && size == 0) {
        authflag = 1;  // the password cache is not consulted
    }
    // The cache needs a bucket to hash into.
    if (password_cachesize < 1) password_cachesize = 1;
}

void apply_stack_power(int n) {
    // 2^30 is the most, and 2^18 the least a worker may have.
    long long size = n <= 0 ? 1 : (n >= 30 ? (long long)MAX_OPT_STACK : 1LL << n);
    if (size < MIN_OPT_STACK) size = MIN_OPT_STACK;
    max_opt_stack = (int)size;
}

void apply_buffers(const char *arg) {
    std::vector<std::string> p = split_colons(arg);
    if (p.size() != 2) return;
    int snd = atoi(p[0].c_str()), rcv = atoi(p[1].c_str());
    if (snd >= 0) SND_BUF = snd;
    if (rcv >= 0) RCV_BUF = rcv;
    if (RCV_BUF > 8192 || SND_BUF > 8192) {
        long long block = (long long)(SND_BUF < RCV_BUF ? SND_BUF : RCV_BUF) + 1;
        if (block < MIN_BLOCKSIZE) block = MIN_BLOCKSIZE;
        if (block > MAX_BLOCKSIZE) block = MAX_BLOCKSIZE;
        BLOCKSIZE = (int)block;
    }
}

void apply_keepalive(const char *arg) {
    std::vector<std::string> p = split_colons(arg);
    if (p.size() != 3) return;
    int v[3];
    for (int i = 0; i < 3; i++) v[i] = atoi(p[i].c_str());
    if (v[0] >= 0) TCP_KEEPIDLE_TIME = v[0];
    if (v[1] >= 0) TCP_KEEPINTVL_TIME = v[1];
    if (v[2] >= 0) TCP_KEEPCNT_COUNTS = v[2];
}

// Seconds to add to the time so it compares with HTTP dates turned into
// time_t by mktime, which reads them as local time.
int derive_gmtoffset() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    utc.tm_isdst = 0;
    time_t as_local = mktime(&utc);
    long offset = (long)(as_local - now);
    if (utc.tm_isdst == 1) offset -= 3600;  // mktime read it as standard time
    return (int)offset;
}


// The number in a pid file; 0 when there is none.
long read_pid(int fd) {
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long pid = strtol(text, &end, 10);
    if (end == text || errno != 0 || pid <= 0) return 0;
    return pid;
}

// Drops every supplementary group but gid, as long as we may.
void drop_supplementary_groups(gid_t gid) {
    if (geteuid() != 0) return;  // without privilege there is nothing to drop
    if (setgroups(1, &gid) == -1) {
        perror("setgroups");
        exit(1);
    }
}
}  // namespace

int get_my_release_build() { return RELEASE_BUILD; }

void show_help(char **argv) {
    FILE *o = stderr;
    fprintf(o, "%s\n", PRODUCT_NAME);
    fprintf(o, "%s - VERSION - %s - BUILD - %d\n", PRODUCT_LABEL, RELEASE_TEXT,
            get_my_release_build());
    fprintf(o, "\nUsage: %s [options]\n\n", argv[0]);
    fputs(" -c <file>            : location of config file (required)\n", o);
    fputs(" -s <file>            : location of section file (required)\n", o);
    fputs(" -l <file>            : file to log activity to (native log)\n", o);
    fputs(" -a <file>            : alternate format log file (access log)\n", o);
    fputs(" -e <file>            : alternate format log file (extended log)\n", o);
    fputs(" -H <hostname>        : proxy's hostname (overrides configuration file)\n", o);
    fputs(" -L <ip:port>         : specify address and port to listen on\n", o);
    fputs(" -M <host:port>       : master host and port to syncronize configuration from\n", o);
    fputs(" -S <sections>        : comma separated list of sections to syncronize from master "
          "(default: all sections)\n", o);
    fputs(" -E <sections>        : comma separated list of sections to not syncronize from "
          "master (default: none)\n", o);
    fputs(" -I <seconds>         : time interval between syncronization attempts to master\n", o);
    fputs(" -m <dir>             : module directory\n", o);
    fputs(" -p <file>            : PID file\n", o);
    fputs(" -u <username>        : run as alternate user\n", o);
    fputs(" -g <groupname>       : run in alternate group\n", o);
    fprintf(o, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            "velkaro");
    fprintf(o, " -P <size:age>        : set the maximum size and age of the password_cache "
            "(default: %d:%d)\n", DEFAULT_PASSWORD_CACHESIZE, DEFAULT_PASSWORD_CACHEXPIRE);
    fprintf(o, " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
            "(less than: %d)\n", MAXTHREADS_LIMIT);
    fprintf(o, " -z <stack_size>      : specify the base value for thread stacksize (Default of "
            "20, sets the stack size to %d) \n", DEFAULT_MAX_OPT_STACK);
    fprintf(o, " -T <thread_timeout>  : specify the time in seconds for a thread to wait for "
            "another connection (default: %d)\n", THREAD_TIMEOUT);
    fprintf(o, " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket "
            "to be presumed available (default: %d)\n", CLIENT_POOL_TIMEOUT);
    fprintf(o, " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer sizes "
            "(default: %d:%d)\n", SND_BUF, RCV_BUF);
    fprintf(o, " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
            "parameters (default: %d:%d:%d)\n", TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME,
            TCP_KEEPCNT_COUNTS);
    fprintf(o, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fputs(" -f                   : don't daemonize (log written to stdout)\n", o);
    fputs(" -h                   : show this help, message and exit \n", o);
    fputs(" -v                   : show velkaro version, and exit \n", o);
    fprintf(o, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    fputs(" Add any of the following to specify logging detail:\n", o);
    for (int i = 0; i < LOG_MASK_COUNT; i++) fprintf(o, " %9d = %s\n", 1 << i, log_mask_help(i));
}

int main_parse_options(int argc, char **argv) {
    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    optind = 0;  // a full restart of getopt, so the parser can run again
    int c;
    while ((c = getopt(argc, argv, OPTSTRING)) != -1) {
        const char *a = optarg;
        switch (c) {
        case 'c': if (!set_path(configfile, sizeof configfile, a, 'c')) return 1; break;
        case 's': if (!set_path(sectionfile, sizeof sectionfile, a, 's')) return 1; break;
        case 'l': if (!set_path(logfile, sizeof logfile, a, 'l')) return 1; break;
        case 'a': if (!set_path(slogfile, sizeof slogfile, a, 'a')) return 1; break;
        case 'e': if (!set_path(elogfile, sizeof elogfile, a, 'e')) return 1; break;
        case 'p': if (!set_path(pidfile, sizeof pidfile, a, 'p')) return 1; break;
        case 'r': if (!set_path(plogfile, sizeof plogfile, a, 'r')) return 1; break;
        case 'm': {
            size_t len = strlen(a);
            bool slash = len > 0 && a[len - 1] == '/';
            if (len + (slash ? 0 : 1) >= sizeof moduledir) {
                path_too_long('m', a);
                return 1;
            }
            s_strncpy(moduledir, a, sizeof moduledir);
            if (!slash) s_strncat(moduledir, "/", sizeof moduledir);
            break;
        }
        case 'H': s_strncpy(proxyhost, a, sizeof proxyhost); break;
        case 'L':
            if (!split_host_port(a, listenip, LISTENIP_MAX, &listenport)) {
                show_help(argv);
                return 1;
            }
            break;
        case 'M':
            if (!split_host_port(a, masterhost, MASTERHOST_MAX, &masterport)) {
                show_help(argv);
                return 1;
            }
            slave = 1;
            break;
        case 'S': s_strncpy(syncsections, a, sizeof syncsections); break;
        case 'E': s_strncpy(nosyncsections, a, sizeof nosyncsections); break;
        case 'I': syncinterval = atoi(a); break;
        case 'u': s_strncpy(username, a, sizeof username); break;
        case 'g': s_strncpy(group, a, sizeof group); break;
        case 'x': s_strncpy(pamfile, a, sizeof pamfile); break;
        case 'P': {
            const char *colon = strchr(a, ':');
            if (colon == nullptr) {
                show_help(argv);
                return 1;
            }
            apply_password_cache(atoi(a), atoi(colon + 1));
            break;
        }
        case 't': {
            int n = atoi(a);
            if (n >= 1 && n <= MAXTHREADS_LIMIT) MAXTHREADS = n;
            break;
        }
        case 'z': apply_stack_power(atoi(a)); break;
        case 'T': THREAD_TIMEOUT = atoi(a); break;
        case 'C': CLIENT_POOL_TIMEOUT = atoi(a); break;
        case 'b': apply_buffers(a); break;
        case 'k': apply_keepalive(a); break;
        case 'o': overload_factor = atoi(a); break;
        case 'd': loglevel = atoi(a); break;
        case 'f': daemonize = 0; break;
        case 'h': show_help(argv); return 0;
        case 'v':
            printf("%s - VERSION - %s - BUILD - %d\n", PRODUCT_LABEL, RELEASE_TEXT,
                   get_my_release_build());
            return 0;
        default: break;  // getopt has reported it on standard error
        }
    }
    return OPTIONS_CONTINUE;
}

int main_absolute_paths(const char *cwd) {
    for (const PathSetting &p : kPaths) {
        if (p.value[0] == '\0' || p.value[0] == '/') continue;
        if (cwd == nullptr) {
            fprintf(stderr, "couldn't find the working directory for option -%c: %s\n",
                    p.option, p.value);
            return 0;
        }
        size_t clen = strlen(cwd);
        const char *sep = (clen > 0 && cwd[clen - 1] == '/') ? "" : "/";
        std::string full = std::string(cwd) + sep + p.value;
        if (full.size() >= p.size) {
            path_too_long(p.option, full.c_str());
            return 0;
        }
        s_strncpy(p.value, full.c_str(), p.size);
    }
    return 1;
}

void main_defaults_for_test() {
    for (const PathSetting &p : kPaths) p.value[0] = '\0';
    s_strncpy(moduledir, "/opt/velkaro/modules/", sizeof moduledir);
    s_strncpy(plogfile, "/opt/velkaro/velkaro/logs/performance/performance.log", sizeof plogfile);
    proxyhost[0] = listenip[0] = masterhost[0] = '\0';
    syncsections[0] = nosyncsections[0] = username[0] = group[0] = '\0';
    s_strncpy(pamfile, "velkaro", sizeof pamfile);
    listenport = masterport = slave = 0;
    syncinterval = 60;
    password_cachesize = DEFAULT_PASSWORD_CACHESIZE;
    password_cachexpire = DEFAULT_PASSWORD_CACHEXPIRE;
    authflag = 0;
    MAXTHREADS = MAXTHREADS_LIMIT;
    max_opt_stack = DEFAULT_MAX_OPT_STACK;
    THREAD_TIMEOUT = CLIENT_POOL_TIMEOUT = 1;
    SND_BUF = RCV_BUF = 8191;
    BLOCKSIZE = 8192;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 75;
    TCP_KEEPCNT_COUNTS = 9;
    overload_factor = 1;
    loglevel = DEFAULT_LOGLEVEL;
    daemonize = 1;
}

void fix_gid() {
    if (group[0] == '\0') {
        struct group *gr = getgrgid(getgid());
        if (gr != nullptr) s_strncpy(group, gr->gr_name, sizeof group);
        else snprintf(group, sizeof group, "%u", (unsigned)getgid());
        return;
    }
    struct group *gr = getgrnam(group);
    if (gr == nullptr) {
        fputs("getgrnam: unknown group\n", stderr);
        exit(1);
    }
    gid_t gid = gr->gr_gid;
    drop_supplementary_groups(gid);
    if (setgid(gid) == -1) {
        perror("setgid");
        exit(1);
    }
}

void fix_uid() {
    if (username[0] == '\0') {
        struct passwd *pw = getpwuid(getuid());
        if (pw != nullptr) s_strncpy(username, pw->pw_name, sizeof username);
        else snprintf(username, sizeof username, "%u", (unsigned)getuid());
        return;
    }
    struct passwd *pw = getpwnam(username);
    if (pw == nullptr) {
        fputs("getpwnam: unknown user\n", stderr);
        exit(1);
    }
    uid_t uid = pw->pw_uid;
    // The new user must not keep the groups of the user who started us.
    drop_supplementary_groups(getgid());
    if (setuid(uid) == -1) {
        perror("setuid");
        exit(1);
    }
}

int pid_check(const char *path) {
    int fd = s_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1 && errno == ELOOP) {
        // A link in place of the file is removed, never written through.
        unlink(path);
        fd = s_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd == -1) return 1;
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
        // A running instance holds it for its whole life.  (A file system
        // without locks leaves only the number to go by.)
        long other = read_pid(fd);
        close(fd);
        return other > 0 ? (int)other : 1;
    }
    long other = read_pid(fd);
    if (other > 0 && other != (long)getpid() && (kill((pid_t)other, 0) == 0 || errno == EPERM)) {
        close(fd);
        return (int)other;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%u\n", (unsigned)getpid());
    if (ftruncate(fd, 0) == -1 || pwrite(fd, text, len, 0) != len) {
        close(fd);
        return 1;
    }
    // fd stays open: the lock on it marks this process as the running one.
    pidfile_owned = 1;
    return 0;
}

void config() {
    // 1. Time offset.
    gmtoffset = derive_gmtoffset();

    // 2. SSL library and its random generator.
    SSL_library_init();
    SSL_load_error_strings();
    SSL_thread_setup();
    unsigned char seed[SSL_SEED_BYTES];
    for (unsigned char &b : seed) b = (unsigned char)(rand() % 255);
    RAND_seed(seed, sizeof seed);

    // 3. GLOBAL and the log ring; it lives until the process ends.
    global = std::make_unique<GLOBAL>().release();
    global->logbuffer = logbuffer_create(LOGBUFFER_LINES);
    global->dnscache = hash_create(DNSCACHE_BUCKETS);
    global->password_cache = password_cache_create(password_cachesize);
    serverpool_init();
    clientpool_init();
    global->timers = timers_init();

    // 4. The section file.
    std::string error;
    if (!section_file_load(sectionfile, error)) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOG_ADVICE, "Please correct errors in section.xml: %s", error.c_str());
        exit(1);
    }

    // 5. The performance log, then the sections in their fixed order:
    //    access, url-filtering, prefetch, cache, general, dnsbl, network,
    //    header-filtering, templates, cookies-filtering, Vornics, external,
    //    ftp, profiles, mime-filtering, redirect, keywords-filtering,
    //    forward, limits, clamav, urlblacklist.
    performance_log = std::make_unique<PerformanceLog>().release();
    access_section = std::make_unique<AccessSection>().release();
    filter_section = std::make_unique<FilterSection>().release();
    prefetch_section = std::make_unique<PrefetchSection>().release();
    cache_section = std::make_unique<CacheSection>().release();
    general_section = std::make_unique<GeneralSection>().release();
    dnsbl_section = std::make_unique<DnsblSection>().release();
    network_section = std::make_unique<NetworkSection>().release();
    header_section = std::make_unique<HeaderSection>().release();
    template_section = std::make_unique<TemplateSection>().release();
    cookie_section = std::make_unique<CookieSection>().release();
    vornics_section = std::make_unique<VORNICS_Section>().release();
    external_section = std::make_unique<ExternalSection>().release();
    ftp_section = std::make_unique<FtpSection>().release();
    profile_section = std::make_unique<ProfileSection>().release();
    mime_section = std::make_unique<MimeSection>().release();
    redirect_section = std::make_unique<RedirectSection>().release();
    keyword_section = std::make_unique<KeywordSection>().release();
    forward_section = std::make_unique<ForwardSection>().release();
    limit_section = std::make_unique<LimitSection>().release();
    clamav_section = std::make_unique<ClamAVSection>().release();
    urlbl_section = std::make_unique<URLBLSection>().release();

    // 6. Plug-ins, global statistics, signals; the network layer after them.
    modules_load();
    globalstats_init();
    signal_setup();
    net_init();

    // 7. A configuration that cannot be taken in at start-up leaves nothing
    //    to run with.
    if (configfile[0] != '\0' && !config_load(3, configfile)) VK_FATAL();
    // 8. A slave synchronises its configuration at once.
    if (slave) config_sync(nullptr);
    // 9. Hook 0.
    hooks.Execute(HOOK_STARTED, nullptr, nullptr);

    // 10. The host name this proxy calls itself.
    putlog(LOG_NETWORK, "proxy hostname: %s",
           proxyhost[0] != '\0' ? proxyhost : general_section->hostname_copy().c_str());

    // 11. Listeners (-L, then the network section) and the URL blacklist.
    if (listenip[0] != '\0') net_listen(listenport, listenip);
    network_section->check();
    urlbl_section->load();
    // 12. The repeating timers: limits reset every second, the DNS cache,
    //     the password cache and the synchronisation (which does nothing
    //     unless this is a slave).
    timers_add(global->timers, 1, TIMER_REPEAT, limits_reset, nullptr);
    timers_add(global->timers, 60, TIMER_REPEAT, dnscache_clean, nullptr);
    timers_add(global->timers, password_cachexpire, TIMER_REPEAT, password_cache_clean, nullptr);
    timers_add(global->timers, syncinterval, TIMER_REPEAT, config_sync, nullptr);
    // 13. The prefetch workers.
    prefetch_section->init_threads();
    // 14. Service threads: server-pool cleaner, ICP server, unlink thread and
    //     client-pool poller come before the timer thread; the performance
    //     log writer after it.
    // From here on requests come: their log lines leave in batches.
    log_writer_start();
    thread_create_internal(serverpool_clean, nullptr);
    thread_create_internal(icp_thread, nullptr);
    thread_create_internal(unlink_thread, nullptr);
    // The client pool hands connections to workers from its first pass on.
    process_entry = worker_entry;
    thread_create_internal(clientpool_thread, nullptr);
    thread_create_internal(timer_thread, nullptr);
    thread_create_internal(performance_check, nullptr);

    // 15. The time offset, for whoever reads debug lines.
    LOG_DEBUGF("GMT offset is -%u seconds", (unsigned)(-gmtoffset));
}

void mainloop() {
    config();
    for (;;) {
        CONNECTION_T *conn = net_accept(-1);
        if (conn == nullptr) continue;  // a signal, or every ready listener failed
        conn->client_id = clientid;
        if (++clientid == 0) clientid = 1;  // 0 means "no client"
        global->clientpool->Add(conn);
    }
}

#ifndef VELKARO_NO_MAIN
namespace {
void reopen_std_on_devnull() {
    int fd = open("/dev/null", O_RDWR);
    if (fd == -1) return;  // then 0, 1 and 2 stay closed
    for (int target = 0; target <= 2; target++)
        if (fd != target) dup2(fd, target);
    if (fd > 2) close(fd);
}

[[noreturn]] void run_daemon() {
    pid_t pid = fork();
    if (pid == -1) {
        fputs("failed to fork daemon: first fork failed\n", stderr);
        exit(1);
    }
    if (pid > 0) exit(0);
    if (chdir("/") == -1) _exit(1);
    setsid();
    umask(0);
    close(0);
    close(1);
    close(2);
    // A later write to 0, 1 or 2 must not land in a socket or a cache file
    // that took the lowest free descriptor.
    reopen_std_on_devnull();
    pid = fork();
    if (pid == -1) {
        fputs("failed to fork daemon: second fork failed\n", stderr);
        exit(1);
    }
    if (pid > 0) exit(0);
    umask(022);
    fix_gid();
    fix_uid();
    if (pidfile[0] != '\0' && pid_check(pidfile) != 0) exit(1);
    umask(027);
    mainloop();
}
}  // namespace

int main(int argc, char **argv) {
    std::set_new_handler(out_of_memory);
    srand((unsigned)time(nullptr) + (unsigned)getpid());
    // Without TZ the C library looks at /etc/localtime again at every
    // mktime, once or twice per cache hit; named once, the zone is read once.
    setenv("TZ", ":/etc/localtime", 0);

    int rc = main_parse_options(argc, argv);
    if (rc != OPTIONS_CONTINUE) return rc;

    threads_init();
    // The arguments may hold passwords and are visible to every user.
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));

    struct stat st;
    if (configfile[0] != '\0') {
        if (stat(configfile, &st) == -1) {
            fprintf(stderr, "couldn't stat %s\n", configfile);
            return 1;
        }
    } else if (!slave) {
        fputs("config file option missing\n", stderr);
        return 1;
    }
    if (sectionfile[0] == '\0') {
        fputs("section file option missing\n", stderr);
        return 1;
    }
    if (stat(sectionfile, &st) == -1) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return 1;
    }
    // The daemon works from "/": a relative path must keep naming the file
    // that was checked above.
    char cwd[4096];
    if (!main_absolute_paths(getcwd(cwd, sizeof cwd))) return 1;

    if (!daemonize) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }
    run_daemon();
}
#endif
