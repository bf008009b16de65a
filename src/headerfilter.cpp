/*
 * Turns the three rule lists of the "header-filtering" section into Header rules and applies them
 * to a connection's request or response header. update() rebuilds allow, deny and add from the
 * section's items, and filter() reads them under the section's read guard. filter() copies each
 * received line into the filtered list when the policy admits it and logs each removed line. It
 * then appends one line per applicable add rule.
 */
#include "headerfilter.h"

#include "connection.h"
#include "header.h"
#include "log.h"
#include "profiles.h"
#include "urlfilter.h"

HeaderSection *header_section = nullptr;

namespace {

// Whether a rule takes part for this call at all.
bool applies(const Header &rule, const CONNECTION_T *conn, int direction) {
    // Example: a rule with direction 3 takes part in request (1) and response (2) calls, but one
    // with direction 2 is skipped for a request, as 1 & 2 is 0.
    return rule.enabled != 0 && (direction & rule.direction) != 0 &&
           profile_find(conn->profiles, rule.profiles);
}

bool list_matches(const std::list<Header> &list, const CONNECTION_T *conn, int direction,
                  const HTTP_HEADER &line) {
    // The first rule that applies and matches both name and value decides; an empty list, or one
    // with no match, gives false.
    for (const Header &rule : list)
        if (applies(rule, conn, direction) && rule.name_re.holds(line.name.c_str()) &&
            rule.value_re.holds(line.value.c_str()))
            return true;
    return false;
}

}  // namespace

// The field positions are the ones the constructor of HeaderSection requires for every list, so
// one rule type serves allow, deny and add alike.
Header::Header(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[HEADER_RULE_ENABLED].value;
    comment = f[HEADER_RULE_COMMENT].text;
    profiles = f[HEADER_RULE_PROFILES].strings;
    name = f[HEADER_RULE_NAME].text;
    value = f[HEADER_RULE_VALUE].text;
    direction = f[HEADER_RULE_DIRECTION].value;
    // Both patterns are compiled once here, when the rule is built, so filter() only matches them.
    name_re = RegPattern(name);
    value_re = RegPattern(value);
}

HeaderSection::HeaderSection() : Section("header-filtering", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(HEADER_FILTER_ENABLED, flag);
    require_global(HEADER_FILTER_POLICY, flag);
    for (size_t list : {HEADER_ALLOW, HEADER_DENY, HEADER_ADD}) {
        require_item(list, HEADER_RULE_ENABLED, flag);
        require_item(list, HEADER_RULE_COMMENT, text);
        require_item(list, HEADER_RULE_PROFILES, {FIELD_STRING_LIST});
        require_item(list, HEADER_RULE_NAME, text);
        require_item(list, HEADER_RULE_VALUE, text);
        require_item(list, HEADER_RULE_DIRECTION, {FIELD_INT, FIELD_STRING_SELECT_MANY});
    }
    enabled = &globals[HEADER_FILTER_ENABLED].value;
    policy = &globals[HEADER_FILTER_POLICY].value;
}

HeaderSection::~HeaderSection() {
    allow.clear();
    deny.clear();
    add.clear();
}

StringList HeaderSection::item_pattern_errors(const Item &item) const {
    // A whole rule is built from the candidate so its patterns compile exactly as update() would
    // compile them.
    const Header rule(item);
    StringList out;
    pattern_message(out, item.fields, HEADER_RULE_NAME, rule.name_re.present(), PATTERN_MATCH_OPTIONS);
    pattern_message(out, item.fields, HEADER_RULE_VALUE, rule.value_re.present(), PATTERN_MATCH_OPTIONS);
    return out;
}

void HeaderSection::update() {
    // The lists are built aside and swapped in, so the old rules are freed when these locals leave
    // scope.
    std::list<Header> fresh_allow, fresh_deny, fresh_add;
    for (const Item &it : subsections[HEADER_ALLOW].items) fresh_allow.emplace_back(it);
    for (const Item &it : subsections[HEADER_DENY].items) fresh_deny.emplace_back(it);
    for (const Item &it : subsections[HEADER_ADD].items) fresh_add.emplace_back(it);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
    add.swap(fresh_add);
}

void HeaderSection::filter(CONNECTION_T *conn, int direction) {
    SectionReadGuard g(*this);
    if ((conn->bypass & BYPASS_HEADER_FILTER) || *enabled == 0) return;
    // Any direction other than the request value selects the response header.
    HEADER *header = direction == HEADER_DIRECTION_REQUEST ? conn->request : conn->response;
    if (header == nullptr) return;
    const char *peer = direction == HEADER_DIRECTION_REQUEST ? "client" : "server";

    header->flags |= HEADER_FILTERED;
    // A header filtered a second time starts afresh rather than sending
    // every line twice.
    header_lines_clear(header->filtered);
    for (const HTTP_HEADER &line : header->headers) {
        const bool keep = filter_policy_admits(
            *policy, [&] { return list_matches(allow, conn, direction, line); },
            [&] { return list_matches(deny, conn, direction, line); });
        if (keep) {
            header_lines_push(header->filtered, line);
        } else {
            putlog(LOG_HEADER, "removed: from %s: %s: %s", peer, line.name.c_str(),
                   line.value.c_str());
        }
    }
    for (const Header &rule : add) {
        // An add rule whose name or value text is empty adds nothing.
        if (!applies(rule, conn, direction) || rule.name.empty() || rule.value.empty()) continue;
        HTTP_HEADER line;
        line.pass = 1;
        line.name = rule.name;
        line.value = rule.value;
        // Added lines follow all kept lines, in the order of the add list.
        header->filtered.push_back(line);
        putlog(LOG_HEADER, "added: to %s: %s: %s", peer, rule.name.c_str(), rule.value.c_str());
    }
}
