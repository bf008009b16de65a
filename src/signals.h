#pragma once
// Control by signals.  HUP, TERM, USR1, USR2 and PIPE only write their number
// into a pipe; the signal thread (a service thread with a slot) reads it and
// does the work (log, release pools, request rotation, remove the pid file
// and exit), so no lock is ever taken in signal context.  SEGV and ABRT run
// on an alternate stack, use only async-signal-safe calls and end the
// process with status 1.
#include <cstddef>
#include <ctime>

// Installs every handler, starts the signal thread and gives the calling
// thread an alternate signal stack.  Called once by config on the main
// thread, which holds slot 0.  When the signal thread cannot start, the
// deferred signals keep their default action (PIPE is ignored) and this is
// logged.
void signal_setup();

// The work of each deferred signal, run on the signal thread (or any
// ordinary thread with a slot; never in signal context).
void sighup(int sig);               // logs, then fd_failure(): idle pooled connections close
[[noreturn]] void term_signal_handler(int sig);  // logs, removes our pid file, exits 0
void sigusr1(int sig);              // logs, then the logs rotate at their next line
void sigusr2(int sig);              // logs a test line
void sigpipe(int sig);              // logs; the failed write reports to its caller

// Crash handlers (signal context): backtrace to the general log (or standard
// error), the log line, our pid file removed, _exit(1).
void sigiot(int sig);
void sigsegv(int sig);

// Gives the calling thread an alternate signal stack for the crash handlers,
// unless it already has one; the stack is released when the thread ends.
// Every thread started through the thread table calls it first.
void signal_altstack_install();

// Builds the log line "YYYY mm dd HH:MM:SS [clientid] <prefix><text>\n" for
// the wall-clock time now, shifted by utc_offset seconds into local time,
// using only async-signal-safe arithmetic.  Returns its length (the line is
// cut to fit len - 1 and always terminated).
size_t signal_format_line(char *buf, size_t len, time_t now, long utc_offset, unsigned clientid,
                          const char *prefix, const char *text);
