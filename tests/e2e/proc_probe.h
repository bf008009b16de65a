#pragma once
// Probes of a running process through /proc, for tests that signal it.
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace probe {

// Whether pid has handlers for HUP, USR1, USR2 and TERM installed: before
// that, these signals would still end it with their default action.
inline bool signals_ready(pid_t pid) {
    std::string s = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("\nSigCgt:\t");
    if (at == std::string::npos) return false;
    unsigned long long caught = strtoull(s.c_str() + at + 9, nullptr, 16);
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM})
        if (!(caught & (1ULL << (sig - 1)))) return false;
    return true;
}

}  // namespace probe
