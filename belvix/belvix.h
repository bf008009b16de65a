#pragma once
// The scanner plug-in: the section "belvix" has buffered response bodies
// checked by an outside scanning daemon, reached over a UNIX stream socket
// (an address that begins with "/") or over TCP (host and port), and
// replaces an infected body by a block page.  Loaded from the module
// directory as belvix.so with its section file belvix.xml beside it.
#include <list>
#include <string>

#include "misc.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

// Global field positions.
enum BelvixGlobal {
    BELVIX_ENABLED = 0,   // 0: nothing is scanned
    BELVIX_ADDRESS = 1,   // "/..." UNIX socket path; empty: host and port
    BELVIX_HOST = 2,      // daemon's host name or address (TCP)
    BELVIX_PORT = 3,      // daemon's TCP port
    BELVIX_TEMPLATE = 4,  // block page when the rule names none; empty: "virus"
};

// Field positions of a rule (items of the only subsection).
enum BelvixField {
    BELVIX_RULE_ENABLED = 0,
    BELVIX_RULE_COMMENT = 1,
    BELVIX_RULE_PROFILES = 2,
    BELVIX_RULE_TEMPLATE = 3,
};

// One rule, values copied from its item.
struct Belvix {
    int enabled = 1;
    std::string comment;
    StringList profiles;        // profile condition (profile_find)
    std::string template_name;  // block page of this rule; empty: the section's

    explicit Belvix(const Item &item);
};

class BelvixSection : public Section {
public:
    int *enabled = nullptr;  // global field values, read under the lock
    std::string *address = nullptr;
    std::string *host = nullptr;
    int *port = nullptr;
    std::string *template_name = nullptr;
    std::list<Belvix> rules;  // item order, disabled items included

    // Builds "belvix" (lock mode 0) from the current section document (the
    // plug-in's own while it loads); ends the start when that document
    // lacks a field read here.  Registers belvix_respcheck at stage 2, then
    // belvix_buffcheck at stage 4.
    BelvixSection();
    ~BelvixSection() override;
    // Rebuilds the rules from the first subsection; write lock held.
    void update() override;

    // The first enabled rule whose profiles match conn's, or null (also
    // when the section is disabled or conn bypasses virus scanning).
    // Caller holds the read lock.
    const Belvix *find(CONNECTION_T *conn) const;
    // 1 when conn's response body is to be buffered for scanning: a rule
    // applies and the body is not that of a cached object which passed the
    // response checks already.  Takes the read lock.
    int check_match(CONNECTION_T *conn) const;
    // Has the daemon judge body.  1 when it reported a virus: logged,
    // VIRUSNAME and AVSCANNER set, the block page sent with status 200
    // (1 even when no page could be sent) and the access-log record's
    // filter ("Belvix") and reason (the virus name) filled.  0 otherwise:
    // every failure lets the body pass after its log line.  With a rule
    // for conn the verdict is reported (process_scan_verdict), so that only
    // a body the daemon found clean is marked clean in the cache.  Holds the read
    // lock only while it copies its settings; blocks on the daemon for at
    // most the connection's time-out per exchange step.
    int check_and_block(CONNECTION_T *conn, Filebuf *body) const;
};

// The one instance, created by belvix_load.
extern "C" BelvixSection *belvix_section;

// The plug-in's entry point: logs, creates the section, returns 1.
extern "C" int belvix_load();
// Stage 4: belvix_section->check_match(conn).
int belvix_buffcheck(CONNECTION_T *conn, Filebuf *buffer);
// Stage 2: belvix_section->check_and_block(conn, buffer).
int belvix_respcheck(CONNECTION_T *conn, Filebuf *buffer);
