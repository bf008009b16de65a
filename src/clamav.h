#pragma once
// Virus scanning through the ClamAV daemon: the section "clamav" has
// response bodies collected whole (stage 4) and sends each to the daemon
// (stage 2), blocking the response with a template page when the daemon
// reports a virus.  Whenever the daemon cannot be reached or answers
// unexpectedly the response passes unscanned, with a log line.
#include <list>
#include <string>

#include "misc.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

// Global field positions.
enum ClamAVGlobal {
    CLAMAV_SECTION_ENABLED = 0,
    CLAMAV_ADDRESS = 1,
    CLAMAV_PORT = 2,
    CLAMAV_SECTION_TEMPLATE = 3,
};

// Field positions of a rule (items of the only subsection).
enum ClamAVField {
    CLAMAV_ENABLED = 0,
    CLAMAV_COMMENT = 1,
    CLAMAV_PROFILES = 2,
    CLAMAV_TEMPLATE = 3,
};

// Longest line read from the daemon, terminator included.
constexpr int CLAMAV_LINE_MAX = 1024;
// Bytes of a body sent in one piece of the daemon's INSTREAM exchange.
constexpr int CLAMAV_CHUNK = 65536;

// One rule, built from one item: which connections are scanned.
struct ClamAV {
    int enabled = 0;
    std::string comment;
    StringList profiles;   // profile condition (profile_find)
    std::string template_name;  // block page of this rule; empty: the section's

    explicit ClamAV(const Item &item);
};

class ClamAVSection : public Section {
public:
    std::list<ClamAV> rules;              // item order, disabled items included
    int *enabled = nullptr;               // global field 0; non-zero: the section works
    std::string *address = nullptr;       // global field 1: "/path" of a UNIX socket, or a host
    int *port = nullptr;                  // global field 2: TCP port with a host
    std::string *template_name = nullptr; // global field 3: block page; empty: "virus"

    // Builds "clamav" (lock mode 0) from the section file and registers
    // clamav_respcheck (stage 2) and clamav_buffcheck (stage 4).  Ends the
    // start when the section file lacks a field this section reads.
    ClamAVSection();
    ~ClamAVSection() override;
    // Rebuilds the rules from the items; write lock held.
    void update() override;

    // The first enabled rule whose profiles match, or null; null when the
    // section is off or the request bypasses virus scanning.  Caller holds
    // the lock; the rule lives until the next update().
    const ClamAV *find(CONNECTION_T *conn) const;
    // Whether the body must be collected whole for scanning: a rule applies
    // and the body is not served from a cache object that passed the checks
    // already.  Takes the read lock.
    bool check_match(CONNECTION_T *conn);
    // Sends body to the daemon; when it reports a virus, sends the block
    // page (status 200) and returns true.  With a rule for conn, reports the
    // verdict (process_scan_verdict) so that only a body found clean is
    // marked clean in the cache.  The read lock is held only to
    // read the rule and the settings; the exchange runs without it, every
    // wait bounded by the connection's time-outs.  Blocks on the daemon and
    // the client.
    bool check_and_block(CONNECTION_T *conn, Filebuf *body);
};

// Created by config at start-up.
extern ClamAVSection *clamav_section;

// Stage 4: 1 when the body is to be collected whole for scanning.
int clamav_buffcheck(CONNECTION_T *conn, Filebuf *body);
// Stage 2: 1 when the response was blocked and its page sent.
int clamav_respcheck(CONNECTION_T *conn, Filebuf *body);
