// Start-up: the command line, the daemon, and the initialisation steps.
#include "main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ftpsettings.h"
#include "general.h"
#include "lock.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "modules.h"
#include "processors.h"
#include "section.h"
#include "sync.h"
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

void config() {
    std::string error;
    if (!section_file_load(sectionfile, error)) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOG_ADVICE, "Please correct errors in section.xml: %s", error.c_str());
        exit(1);
    }

    general_section = new GeneralSection();
    ftp_section = new FtpSection();

    modules_load();

    // A configuration that cannot be taken in at start-up leaves nothing to
    // run with.
    if (configfile[0] != '\0' && !config_load(3, configfile)) VK_FATAL();
    if (slave) config_sync(nullptr);
    hooks.Execute(HOOK_STARTED, nullptr, nullptr);

    putlog(LOG_NETWORK, "proxy hostname: %s",
           proxyhost[0] != '\0' ? proxyhost : general_section->hostname_copy().c_str());
}

void mainloop() {
    config();
    // Nothing accepts connections yet: wait for the signal that ends us.
    for (;;) pause();
}

#ifndef VELKARO_NO_MAIN
int main(int argc, char **argv) {
    std::set_new_handler(out_of_memory);
    int opt;
    // Every option of the command line is accepted; the ones the steps
    // above do not read yet are passed over.
    while ((opt = getopt(argc, argv, "c:s:l:a:e:H:L:M:S:E:I:m:p:u:g:x:P:t:z:T:C:b:k:o:d:r:fhv")) != -1) {
        switch (opt) {
        case 'c': s_strncpy(configfile, optarg, sizeof configfile); break;
        case 's': s_strncpy(sectionfile, optarg, sizeof sectionfile); break;
        case 'l': s_strncpy(logfile, optarg, sizeof logfile); break;
        case 'H': s_strncpy(proxyhost, optarg, sizeof proxyhost); break;
        case 'm':
            s_strncpy(moduledir, optarg, sizeof moduledir);
            if (moduledir[0] == '\0' || moduledir[strlen(moduledir) - 1] != '/')
                s_strncat(moduledir, "/", sizeof moduledir);
            break;
        case 'd': loglevel = atoi(optarg); break;
        case 'f': daemonize = 0; break;
        default: break;
        }
    }
    threads_init();
    struct stat st;
    if (configfile[0] != '\0' && stat(configfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", configfile);
        exit(1);
    }
    if (configfile[0] == '\0' && !slave) {
        fprintf(stderr, "config file option missing\n");
        exit(1);
    }
    if (sectionfile[0] == '\0') {
        fprintf(stderr, "section file option missing\n");
        exit(1);
    }
    if (stat(sectionfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        exit(1);
    }
    mainloop();
}
#endif
