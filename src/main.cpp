// Start-up: the command line, the daemon, and the initialisation steps.
#include "main.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "log.h"
#include "mem.h"
#include "threads.h"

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
int password_cachesize = 100;
int password_cachexpire = 600;
int authflag = 0;
int MAXTHREADS = MAXTHREADS_LIMIT;
int max_opt_stack = 1048576;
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

GLOBAL *global = nullptr;

#ifndef VELKARO_NO_MAIN
int main(int argc, char **argv) {
    std::set_new_handler(out_of_memory);
    threads_init();
    (void)argc; (void)argv;
    return 0;
}
#endif
