#pragma once
// Profiles: plain names attached to the request being served (staff,
// nofilter, ...), the one test of a rule's profile condition against them,
// and the section "profiles" whose rules add and remove names according to
// the request, the response, the proxy's host name, the URL commands and
// the time of day.
#include <list>
#include <string>

#include "convert.h"
#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;

// The access-log text of a connection's profiles keeps at most this many
// characters, and at most PROFILE_LOG_NAME_MAX of each name: the line it
// goes into is bounded, and a long list must never fail the request.
constexpr size_t PROFILE_LOG_MAX = 2045;
constexpr size_t PROFILE_LOG_NAME_MAX = 254;

// 1 when the rule's profile condition holds for the connection's profiles,
// else 0.  An empty condition always holds; otherwise the first entry whose
// name the connection holds decides (a "!name" entry then fails, a plain one
// holds); when none is held the condition holds only if it has a "!" entry.
// Names compare exactly.  Takes no lock and changes nothing; the caller
// holds whatever guards the rule.  Exported to plug-ins.
int profile_find(const StringList &connection_profiles, const StringList &condition);

// Field positions of a profile rule (items of the only subsection).
enum ProfileField {
    PROFILE_ENABLED = 0,
    PROFILE_COMMENT = 1,
    PROFILE_LOG = 2,
    PROFILE_PROFILES = 3,
    PROFILE_PROTOCOL = 4,
    PROFILE_HOST = 5,
    PROFILE_PATH = 6,
    PROFILE_MIMETYPE = 7,
    PROFILE_PORTS = 8,
    PROFILE_URL_COMMANDS = 9,
    PROFILE_PROXY_HOST = 10,
    PROFILE_REQUEST_HEADER = 11,
    PROFILE_RESPONSE_HEADER = 12,
    PROFILE_MONTH = 13,
    PROFILE_DAY = 14,
    PROFILE_WEEKDAY = 15,
    PROFILE_HOUR = 16,
    PROFILE_MINUTE = 17,
    PROFILE_TIME_MODE = 18,
    PROFILE_ADD_PROFILES = 19,
    PROFILE_REMOVE_PROFILES = 20,
    PROFILE_FIELDS = 21,
};

// One optional window field: set when the field is active.
struct ProfileWindow {
    int set = 0;
    int low = 0;
    int high = 0;
};

// One rule, built from one item.  The patterns are the texts of the same
// names compiled case-insensitive and unanchored; each is absent when its
// text is empty or does not compile (no condition then; logged once, when
// the rule is built).
struct Profile {
    int enabled = 0;
    std::string comment;
    int log = 0;
    StringList profiles;
    std::string protocol;
    std::string host;
    std::string path;
    std::string mimetype;
    PortRangeList ports;
    StringList url_commands;
    std::string proxy_host;
    std::string request_header;
    std::string response_header;
    ProfileWindow month;
    ProfileWindow day;
    ProfileWindow weekday;
    ProfileWindow hour;
    ProfileWindow minute;
    int time_mode = 0;  // non-zero: recurring window; 0: one absolute window
    StringList add_profiles;
    StringList remove_profiles;
    tm_partial window_start;
    tm_partial window_end;
    RegPattern protocol_re;
    RegPattern host_re;
    RegPattern path_re;
    RegPattern mimetype_re;
    RegPattern proxy_host_re;
    RegPattern request_header_re;
    RegPattern response_header_re;

    explicit Profile(const Item &item);
};

class ProfileSection : public Section {
public:
    std::list<Profile> rules;  // item order, disabled items included

    // Builds "profiles" (lock mode 0) from the section file; ends the start
    // when the file lacks a field this section reads.  Registers no filter
    // callback: the road calls profiles_update itself.
    ProfileSection();
    ~ProfileSection() override;
    // Rebuilds the rules from the items; write lock held.
    void update() override;
    StringList item_pattern_errors(const Item &item) const override;

    // Walks the rules in order on conn (its request must be there; the
    // response may be null) and adds and removes the names of each rule
    // that holds, later rules seeing the changes of earlier ones; then
    // stores the list, comma-joined, as the access-log profiles unless it
    // is empty.  Takes the read lock, and the general section's briefly
    // when a proxy-host pattern needs the configured host name (so the
    // caller may hold the access section's lock, nothing after it).  Never
    // blocks on I/O.
    void profiles_update(CONNECTION_T *conn);
};

// Created by config at start-up.
extern ProfileSection *profile_section;
