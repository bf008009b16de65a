/*
 * Turns the items of the "profiles" section into Profile rules and applies them to a connection.
 * Each rule has its window fields split into start and end time parts and its patterns compiled
 * once, when it is built. update builds a fresh list and swaps it for the old one. profiles_update
 * tests each rule in order with holds, applies the additions and then the removals of every rule
 * that holds, and records the resulting names for the access log.
 */
#include "profiles.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "urlcommand.h"

ProfileSection *profile_section = nullptr;

// Example: for the condition {"!staff","guest"} and the profiles {"guest"}, staff is not held and
// negated_seen becomes true, then guest is held and 1 is returned. With no profiles the loop ends
// and 1 is returned because of the negated entry. With {"staff"}, 0 is returned at the first
// entry.
int profile_find(const StringList &connection_profiles, const StringList &condition) {
    if (condition.empty()) return 1;
    bool negated_seen = false;
    for (const std::string &entry : condition) {
        const bool negated = !entry.empty() && entry[0] == '!';
        const std::string name = negated ? entry.substr(1) : entry;
        if (connection_profiles.has(name)) return negated ? 0 : 1;
        if (negated) negated_seen = true;
    }
    return negated_seen ? 1 : 0;
}

namespace {

// value and value2 are copied even when the field is inactive.
ProfileWindow window(const Field &f) {
    ProfileWindow w;
    w.set = f.active ? 1 : 0;
    w.low = f.value;
    w.high = f.value2;
    return w;
}

// An inactive window marks both parts unset and zeroes their values, whatever low and high hold.
void window_part(const ProfileWindow &w, tm_part &start, tm_part &end) {
    start.set = end.set = w.set != 0;
    start.value = w.set != 0 ? w.low : 0;
    end.value = w.set != 0 ? w.high : 0;
}

// An empty name list holds for any connection. A non-empty one fails when the connection carries
// no commands, and otherwise needs a command whose name is in the list. The array ends at its
// first null pointer.
bool carries_command(const CONNECTION_T *conn, const StringList &names) {
    if (names.empty()) return true;
    if (conn->commands == nullptr) return false;
    for (url_command_t **c = conn->commands; *c != nullptr; c++)
        if ((*c)->name != nullptr && names.has((*c)->name)) return true;
    return false;
}

// The pattern is tried on the proxyhost global when that is non-empty. Otherwise it is tried on a
// copy of the general section's host name, or on an empty string when that section does not exist.
bool proxy_host_matches(const RegPattern &re) {
    if (!re.present()) return true;
    if (proxyhost[0] != '\0') return re.matches(proxyhost);
    const std::string name = general_section != nullptr ? general_section->hostname_copy() : "";
    return re.matches(name.c_str());
}

// time_mode chooses the recurring test over the absolute one; both use the start and end parts
// built in the constructor.
bool window_holds(const Profile &p, const struct tm *now) {
    return p.time_mode != 0 ? in_alltimerange(now, &p.window_start, &p.window_end)
                            : in_absolutetimerange(now, &p.window_start, &p.window_end);
}

// Conditions are tried in a fixed order, and the first that fails rejects the rule, so a disabled
// rule never reaches the pattern tests. The request is read without a check; a null response gives
// the mimetype and response-header patterns a null text.
bool holds(const Profile &p, const CONNECTION_T *conn, const struct tm *now) {
    const HEADER *request = conn->request;
    const HEADER *response = conn->response;
    if (p.enabled == 0) return false;
    if (!profile_find(conn->profiles, p.profiles)) return false;
    if (!p.ports.has(request->port)) return false;
    if (!p.mimetype_re.holds(response != nullptr ? response->content_type : nullptr)) return false;
    if (!p.request_header_re.holds(request->raw)) return false;
    if (!p.response_header_re.holds(response != nullptr ? response->raw : nullptr)) return false;
    if (!p.protocol_re.holds(request->protocol)) return false;
    if (!p.host_re.holds(request->host)) return false;
    if (!p.path_re.holds(request->path)) return false;
    if (!carries_command(conn, p.url_commands)) return false;
    if (!proxy_host_matches(p.proxy_host_re)) return false;
    return window_holds(p, now);
}

// Additions skip names already held, so the list gains no duplicates. Removals run afterwards, so
// a name in both lists ends up removed. A removal is logged even when the name was not held.
void apply(const Profile &p, CONNECTION_T *conn) {
    for (const std::string &name : p.add_profiles) {
        if (conn->profiles.has(name)) continue;
        conn->profiles.push_back(name);
        if (p.log == 1) StringList::show_p("Added", name);
    }
    for (const std::string &name : p.remove_profiles) {
        if (p.log == 1) StringList::show_p("Removed", name);
        conn->profiles.remove(name);
    }
}

// The names comma-joined into text, each cut to PROFILE_LOG_NAME_MAX, whole
// names only up to PROFILE_LOG_MAX; false when the list is empty.
bool log_text(const StringList &names, std::string &text) {
    text.clear();
    for (const std::string &name : names) {
        std::string piece = name.substr(0, PROFILE_LOG_NAME_MAX);
        piece += ',';
        // A piece includes its trailing comma, hence the +1. With PROFILE_LOG_MAX at 2045, the
        // text can reach 2046 characters ending in a comma, which pop_back trims to 2045. The
        // first name that does not fit ends the list.
        if (text.size() + piece.size() > PROFILE_LOG_MAX + 1) break;
        text += piece;
    }
    if (text.empty()) return false;
    text.pop_back();
    return true;
}

}  // namespace

// Fields are read by their ProfileField positions, so these must match the positions declared in
// the ProfileSection constructor. The patterns are compiled from the texts only after those texts
// are copied.
Profile::Profile(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[PROFILE_ENABLED].value;
    comment = f[PROFILE_COMMENT].text;
    log = f[PROFILE_LOG].value;
    profiles = f[PROFILE_PROFILES].strings;
    protocol = f[PROFILE_PROTOCOL].text;
    host = f[PROFILE_HOST].text;
    path = f[PROFILE_PATH].text;
    mimetype = f[PROFILE_MIMETYPE].text;
    ports = f[PROFILE_PORTS].ports;
    url_commands = f[PROFILE_URL_COMMANDS].strings;
    proxy_host = f[PROFILE_PROXY_HOST].text;
    request_header = f[PROFILE_REQUEST_HEADER].text;
    response_header = f[PROFILE_RESPONSE_HEADER].text;
    month = window(f[PROFILE_MONTH]);
    day = window(f[PROFILE_DAY]);
    weekday = window(f[PROFILE_WEEKDAY]);
    hour = window(f[PROFILE_HOUR]);
    minute = window(f[PROFILE_MINUTE]);
    time_mode = f[PROFILE_TIME_MODE].value;
    add_profiles = f[PROFILE_ADD_PROFILES].strings;
    remove_profiles = f[PROFILE_REMOVE_PROFILES].strings;
    window_part(month, window_start.mon, window_end.mon);
    window_part(day, window_start.mday, window_end.mday);
    window_part(weekday, window_start.wday, window_end.wday);
    window_part(hour, window_start.hour, window_end.hour);
    window_part(minute, window_start.min, window_end.min);
    protocol_re = RegPattern(protocol);
    host_re = RegPattern(host);
    path_re = RegPattern(path);
    mimetype_re = RegPattern(mimetype);
    proxy_host_re = RegPattern(proxy_host);
    request_header_re = RegPattern(request_header);
    response_header_re = RegPattern(response_header);
}

// Every field sits in subsection 0; enabled, log and time mode each accept an int or a bool.
ProfileSection::ProfileSection() : Section("profiles", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    const std::initializer_list<int> list = {FIELD_STRING_LIST};
    const std::initializer_list<int> range = {FIELD_INT_RANGE};
    require_item(0, PROFILE_ENABLED, flag);
    require_item(0, PROFILE_COMMENT, text);
    require_item(0, PROFILE_LOG, flag);
    require_item(0, PROFILE_PROFILES, list);
    for (int p : {PROFILE_PROTOCOL, PROFILE_HOST, PROFILE_PATH, PROFILE_MIMETYPE,
                  PROFILE_PROXY_HOST, PROFILE_REQUEST_HEADER, PROFILE_RESPONSE_HEADER})
        require_item(0, p, text);
    require_item(0, PROFILE_PORTS, {FIELD_PORT_RANGE_LIST});
    require_item(0, PROFILE_URL_COMMANDS, list);
    for (int p : {PROFILE_MONTH, PROFILE_DAY, PROFILE_WEEKDAY, PROFILE_HOUR, PROFILE_MINUTE})
        require_item(0, p, range);
    require_item(0, PROFILE_TIME_MODE, flag);
    require_item(0, PROFILE_ADD_PROFILES, list);
    require_item(0, PROFILE_REMOVE_PROFILES, list);
}

ProfileSection::~ProfileSection() { rules.clear(); }

StringList ProfileSection::item_pattern_errors(const Item &item) const {
    // Builds a whole Profile only to compile its patterns, then reports each pattern field through
    // pattern_message according to whether its pattern came out present.
    const Profile rule(item);
    StringList out;
    const std::pair<int, const RegPattern *> patterns[] = {
        {PROFILE_PROTOCOL, &rule.protocol_re},
        {PROFILE_HOST, &rule.host_re},
        {PROFILE_PATH, &rule.path_re},
        {PROFILE_MIMETYPE, &rule.mimetype_re},
        {PROFILE_PROXY_HOST, &rule.proxy_host_re},
        {PROFILE_REQUEST_HEADER, &rule.request_header_re},
        {PROFILE_RESPONSE_HEADER, &rule.response_header_re},
    };
    for (const auto &p : patterns)
        pattern_message(out, item.fields, p.first, p.second->present(), PATTERN_MATCH_OPTIONS);
    return out;
}

void ProfileSection::update() {
    std::list<Profile> fresh;
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    // The new list is complete before the swap; the old rules are freed with fresh when the
    // function returns.
    rules.swap(fresh);
}

void ProfileSection::profiles_update(CONNECTION_T *conn) {
    // The time is taken once, so every rule tested in this call sees the same moment.
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_cached(now, &local);

    // Every caller has parsed the request before it asks.
    VK_ASSERT(conn->request != nullptr);
    // The read lock covers the whole walk over rules, which update replaces under the write lock.
    SectionReadGuard g(*this);
    for (const Profile &p : rules)
        if (holds(p, conn, &local)) apply(p, conn);
    std::string text;
    // When the list is empty, any earlier profile text in the log is left as it was.
    if (log_text(conn->profiles, text)) conn->log.profiles = text;
}
