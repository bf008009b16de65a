#pragma once
// The access section "access": for every request it picks the access entry
// that applies to the client (by listening point, client address and
// credentials), authenticates the user, and gives the connection the
// entry's rights, bypass bits, profiles, web-interface login, statistics
// and identity.  Clients without valid credentials get a Basic challenge,
// refused clients the page "noaccess".  It works through one stage-7
// callback, access_auth, registered when the section is built; the
// section is built first of all, so access_auth runs before every other
// callback of the request processing.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "convert.h"
#include "misc.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;
class Stats;

// Global field positions.
enum AccessGlobal {
    ACCESS_POLICY = 0,  // 0: admit unless denied; non-zero: refuse unless allowed
};

// Field positions of an entry (items of both subsections).
enum AccessField {
    ACCESS_ENABLED = 0,
    ACCESS_COMMENT = 1,
    ACCESS_LOG_PROFILES = 2,
    ACCESS_LABELS = 3,  // stored with the entry; nothing reads it
    ACCESS_INTERFACES = 4,
    ACCESS_RANGES = 5,
    ACCESS_PAM = 6,
    ACCESS_USERNAME = 7,
    ACCESS_PASSWORD = 8,
    ACCESS_RIGHTS = 9,
    ACCESS_BYPASS = 10,
    ACCESS_INTERFACE_USER = 11,
    ACCESS_INTERFACE_PASSWORD = 12,
    ACCESS_PROFILES = 13,
    ACCESS_FIELDS = 14,
};

// Subsection positions.
enum AccessList {
    ACCESS_ALLOW = 0,
    ACCESS_DENY = 1,
};

// Longest user name and password taken from a credentials header; longer
// ones are cut to this.
constexpr int ACCESS_CREDENTIAL_MAX = 511;
// Longest user name or password handed to PAM.
constexpr int ACCESS_PAM_CREDENTIAL_MAX = 128;
// Room for the decoded text of a Basic credentials value, terminator
// included.  A value whose text could decode to more is refused as wrong
// credentials before it is decoded.
constexpr int ACCESS_DECODE_SIZE = 8192;
// Longest identity "name@address" (a longer one is cut).
constexpr int ACCESS_IDENTITY_MAX = 511;

// One listening point of an entry: "address:port", the address "*" for any.
struct AccessListener {
    std::string address;
    int port = 0;
};

// One access entry, built from one item (or the built-in default entry).
struct Access {
    int enabled = 1;
    std::string comment;
    int log_profiles = 1;
    StringList labels;
    StringList interfaces;
    IpRangeList ranges;
    int pam = 0;
    std::string username;
    std::string password;
    int rights = -1;  // ConnRight bits
    uint32_t bypass = 0;  // BypassFlag bits
    std::string interface_user;
    std::string interface_password;
    StringList profiles;
    // username compiled by reg_compile(text, 1) (a regex_t), owned, freed with
    // reg_free; null when the name is empty or does not compile.  Opaque here
    // because the regular expression library's declarations clash with libc's.
    void *user_re = nullptr;
    // The entry's own statistics, shared by reference count with copies of
    // the entry and with the connections it admitted; released with
    // userstats_release.
    Stats *userstats = nullptr;
    // The listening points of interfaces that can match (those with a ':').
    std::vector<AccessListener> listeners;

    // The default entry: every right, no bypass, no credentials, every
    // listener and client, profiles logged, statistics of its own.
    Access();
    // An entry from an item of either subsection, with new statistics.
    explicit Access(const Item &item);
    // Copies every value, compiles the pattern afresh and shares the
    // statistics (a reference taken under atomlock).
    Access(const Access &other);
    Access &operator=(const Access &) = delete;
    // Frees the pattern and drops the statistics reference (atomlock).
    ~Access();

    // Whether one of the entry's listening points is local_ip:local_port
    // (always true without any).
    bool listener_matches(const char *local_ip, int local_port) const;
    // Whether the user name is one the entry takes: for a PAM entry, the
    // pattern finds it (or there is none); otherwise it equals username.
    // True for null (no credentials).
    bool user_matches(const char *user) const;
    // Whether the entry asks for credentials: a PAM entry, or both a user
    // name and a password.
    bool needs_credentials() const;
    // Whether admitting user with password under this entry checked the
    // name, so that it may stand as the identity: a PAM entry (asked only
    // once PAM accepted), or an entry naming exactly this user whose
    // password, when it has one, was given.  False for the default entry.
    bool name_checked(const char *user, const char *password) const;
};

class AccessSection : public Section {
public:
    std::list<Access> allow;  // subsection 1, item order, disabled items included
    std::list<Access> deny;   // subsection 2
    Access default_entry;
    int *policy = nullptr;    // value of global field 0

    // Builds "access" (lock mode 0) from the section file, with empty lists
    // and the default entry, and registers access_auth at stage 7.  Ends the
    // start when the section file lacks a field this section reads.
    AccessSection();
    ~AccessSection() override;
    // Rebuilds both lists from the items; write lock held.
    void update() override;
    // The patterns of a candidate entry that would not compile as its rule
    // compiles them (see Section).
    StringList item_pattern_errors(const Item &item) const override;

    // The entry that applies to the request on conn, or null for a refusal.
    // user and password are both null (no credentials) or both given.
    // Allow entries are tested against the connecting address only; a deny
    // entry matches when the connecting address or an address of the
    // request's X-Forwarded-For lies in its ranges, and it matches whatever
    // password the client sends (a deny entry without a user name, whatever
    // credentials).  Caller holds the read lock; the entry lives until the
    // next update().
    const Access *check(const CONNECTION_T *conn, const char *user, const char *password) const;
    // Applies entry to conn: CONN_AUTH_REQUIRED when the entry asks for
    // credentials, the identity "anonymous@address", profiles, bypass bits,
    // rights, interface login and statistics.  Caller holds the read lock.
    // Takes atomlock.
    void setup(CONNECTION_T *conn, const Access *entry) const;
    // The check with credentials (each at most ACCESS_CREDENTIAL_MAX
    // characters): admitted clients get their entry, the bypass command and
    // the profile rules, CONN_AUTH_REQUIRED cleared and the identity
    // "user@address".  Wrong credentials leave CONN_AUTH_REQUIRED set (or
    // set it) so that a challenge follows, or fall back to the entry that
    // applies without credentials on a proxy request; the identity is then
    // "anonymous@address".  Takes the read lock itself; PAM runs without it.
    // May block in PAM.
    void check_and_setup(CONNECTION_T *conn, const char *user, const char *password);
    // The check without credentials; 1 when admitted (entry applied), 0
    // when refused (logged).  Takes the read lock itself.
    int check_and_setup(CONNECTION_T *conn);
    // Credentials that cannot be taken (too long to decode, or a user name
    // with control characters): handled as credentials that match no entry.
    // Takes the read lock itself.
    void credentials_refused(CONNECTION_T *conn, const char *user);
    // Logs the text of a non-zero PAM result code at the error mask, and
    // caches key ("user:password") as refused for the codes that mean a
    // definite refusal (6, 7, 10, 11, 12).  Hold no section lock.
    static void display_pam_msg(int code, const char *key);

    // The policy, read under the read lock.
    int policy_get() const;

private:
    const Access *first_match(const std::list<Access> &list, const CONNECTION_T *conn,
                              const char *user, const char *password, bool deny_list) const;
    void admit_locked(CONNECTION_T *conn, const Access *entry) const;
    void refuse_credentials_locked(CONNECTION_T *conn, const char *user);
};

// The stage-7 callback (buffer unused).  Reads the credentials of the
// request (Authorization for a path-only request, else
// Proxy-Authorization), checks them or the client alone, and builds in
// conn->response a 401 or 407 challenge (with an empty body; the
// client's keep-alive as the request decided it) or the refusal page
// "noaccess" (its bytes in conn->body).
// Returns 1 when it built a response, 0 to let the request go on.  Takes
// the access, profiles and general read locks in turn; may block in PAM.
int access_auth(CONNECTION_T *conn, Filebuf *buffer);

// Created by config at start-up, first of all sections.
extern AccessSection *access_section;
