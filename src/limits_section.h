#pragma once
// The limits section: per-user quotas, time restrictions and transfer rates.
// (The header of limits.cpp is not called limits.h: a header of that name
// in the include path would shadow the system's <limits.h>.)
//
// Stand-in: the section and its rules come later.  Until then no rule
// exists, so nothing is ever blocked, every request keeps "no limit" for
// both allowances, nothing is counted and no socket is throttled.  The road
// and the worker loop already call it where the real section sits.
struct CONNECTION_T;

class LimitSection {
public:
    // Starts the request's allowances: download_bytes and upload_bytes 0,
    // both allowances CONN_NO_LIMIT.  Returns 1 when the request was blocked
    // and its page sent, else 0; the stand-in never blocks.  Worker thread;
    // may block while a page is written (never here).
    int check_and_block(CONNECTION_T *conn);
    // Counts a finished request into the rules that apply; the stand-in has
    // none.  Worker thread.
    void update(CONNECTION_T *conn);
    // The once-a-second reset of counters whose window closed; nothing to
    // reset here.  Timer thread.
    void reset();
};

// The section; the stand-in lives for the whole process.
extern LimitSection *limit_section;

// Timer callback: limit_section->reset().
void limits_reset(void *argument);
