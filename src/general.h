#pragma once
// The general settings section: the proxy's own host name, the temporary
// directory, the HTML line length, the server-pool size and idle time, and
// the rules that set time-outs, buffer limits, CONNECT ports, compression
// and forwarding headers per connection.
#include <cstdint>
#include <list>
#include <string>

#include "convert.h"
#include "misc.h"
#include "section.h"

struct CONNECTION_T;

// Global field positions.
enum GeneralGlobal {
    GENERAL_HOSTNAME = 0,
    GENERAL_TEMP_DIRECTORY = 1,
    GENERAL_LINELENGTH = 2,
    GENERAL_POOLSIZE = 3,
    GENERAL_POOLTIMEOUT = 4,
};

// Field positions of a rule (items of the first subsection).
enum GeneralRuleField {
    GENERAL_ENABLED = 0,
    GENERAL_COMMENT = 1,
    GENERAL_PROFILES = 2,
    GENERAL_CTIMEOUT = 3,
    GENERAL_TIMEOUT = 4,
    GENERAL_KEEPTIMEOUT = 5,
    GENERAL_MAXDBUFFER = 6,
    GENERAL_MAXUBUFFER = 7,
    GENERAL_BUFFERWAIT = 8,
    GENERAL_CPORTRANGE = 9,
    GENERAL_ENCODEMIME = 10,
    GENERAL_COMPRESSOUT = 11,
    GENERAL_COMPRESSIN = 12,
    GENERAL_XFORWARDEDFOR = 13,
    GENERAL_VIA = 14,
    GENERAL_MAXMEMORY = 15,
    GENERAL_RULE_FIELDS = 16,
};

// One rule, built from one item.
struct General {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    int ctimeout = 0;         // seconds
    int timeout = 0;          // seconds
    int keeptimeout = 0;      // seconds
    unsigned maxdbuffer = 0;  // bytes
    unsigned maxubuffer = 0;  // bytes
    int bufferwait = 0;       // seconds
    PortRangeList cportrange;
    std::string encodemime;
    int compressout = 0;
    int compressin = 0;
    int xforwardedfor = 0;
    int via = 0;
    unsigned maxmemory = 0;   // bytes; 0 when switched off (see maxmemory_get)
    // encodemime compiled by reg_compile (a regex_t), owned, freed with
    // reg_free; opaque here so that users of this header need not see the
    // regular expression library's declarations, which clash with libc's.
    void *regex = nullptr;

    explicit General(const Item &item);
    General(const General &other);
    General &operator=(const General &) = delete;
    ~General();
};

class GeneralSection : public Section {
public:
    std::list<General> rules;
    std::string *hostname = nullptr;        // text of global field 0
    std::string *temp_directory = nullptr;  // text of global field 1
    int *linelength = nullptr;
    int *poolsize = nullptr;
    int *pooltimeout = nullptr;

    // Builds "general" (lock mode 0) from the section file; ends the start
    // when the file lacks a field this section reads.
    GeneralSection();
    ~GeneralSection() override;
    // Rebuilds the rules from the first subsection; write lock held.
    void update() override;
    StringList item_pattern_errors(const Item &item) const override;

    int linelength_get() const;
    int poolsize_get() const;
    int pooltimeout_get() const;

    // Per connection: the deciding rule's value, or the default when no
    // rule decides.  Each takes the read lock.
    int ctimeout_get(CONNECTION_T *conn) const;        // default GENERAL_TIMEOUT_DEFAULT
    int timeout_get(CONNECTION_T *conn) const;         // likewise
    int keeptimeout_get(CONNECTION_T *conn) const;     // likewise
    unsigned maxdbuffer_get(CONNECTION_T *conn) const; // default 0
    unsigned maxubuffer_get(CONNECTION_T *conn) const; // default 0
    int bufferwait_get(CONNECTION_T *conn) const;      // default 0
    int compressout_get(CONNECTION_T *conn) const;     // default 0
    int compressin_get(CONNECTION_T *conn) const;      // default 0
    int xforwardedfor_get(CONNECTION_T *conn) const;   // default 0
    int via_get(CONNECTION_T *conn) const;             // default 0
    // What one request may hold in memory for a response body it buffers
    // (the body as received, decoded, and its temporary cache copy
    // together): the rule's maxmemory when switched on, else 16 times its
    // maxdbuffer; never below GENERAL_MAXMEMORY_FLOOR, also without a rule.
    int64_t maxmemory_get(CONNECTION_T *conn) const;
    // Whether a CONNECT may reach port; true when no rule decides.
    bool cportrange_check(CONNECTION_T *conn, int port) const;
    // Whether bodies of this MIME type are compressed; false when no rule
    // decides or the rule has no usable pattern.
    bool encodemime_check(CONNECTION_T *conn, const char *mime) const;

    // The first enabled rule whose profile condition holds, or null.
    // Caller holds the lock; the rule lives until the next update().
    const General *find(CONNECTION_T *conn) const;

    // A copy of the proxy's host name, taken under the read lock.
    std::string hostname_copy() const;
};

// The least memory a request may hold for a body: the "process" command
// must still be of use with a small download buffer limit.
constexpr int64_t GENERAL_MAXMEMORY_FLOOR = 64LL << 20;

// Created by config at start-up; also read by plug-ins.
extern GeneralSection *general_section;

// The general time-outs (seconds) a connection runs by.
enum GeneralTimeout : int {
    GENERAL_TIMEOUT_IO,         // timeout: each read or write, an answer's header
    GENERAL_TIMEOUT_CONNECT,    // ctimeout: connecting, each block of a body
    GENERAL_TIMEOUT_KEEPALIVE,  // keeptimeout: the wait for a later request
    // The wait for a request header: timeout for a connection's first
    // request, keeptimeout for the later ones.
    GENERAL_TIMEOUT_REQUEST,
};
// Each time-out when no rule decides, or before the section exists.
constexpr int GENERAL_TIMEOUT_DEFAULT = 60;

// The time-out of conn by its deciding rule, GENERAL_TIMEOUT_DEFAULT
// without a rule or a section.  Takes the section's read lock.
int general_timeout_get(CONNECTION_T *conn, GeneralTimeout which);
// The HTML line length of the section, 0 (no breaks) before it exists.
int general_linelength_get();
