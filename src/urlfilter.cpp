/*
 * Runs the "url-filtering" section: it builds Filter rules from the allow and deny items and
 * matches each one on profile, host pattern, path pattern and an optional address range. It then
 * refuses matching requests with a block page or shows the deciding rule on a match page. check
 * walks the rules under the read lock. When a rule needs the host's address, decide releases the
 * lock, resolves the name, takes the lock again and walks the rules once more. filter_reqcheck is
 * the request-check callback that the constructor registers.
 */
#include "urlfilter.h"

#include <arpa/inet.h>

#include <memory>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "processors.h"
#include "profiles.h"
#include "templates.h"

// While this is null, filter_reqcheck lets every request pass.
FilterSection *filter_section = nullptr;

namespace {

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Host and path come from the client: escaped before they enter a page.

constexpr const char kPageClosing[] = "</table></td></tr></table></body></html>\n";

// Whether rule matches conn's request.  false with lookup.wanted set when
// the address condition is reached and the address is not known yet.
bool rule_matches(const Filter &rule, const CONNECTION_T *conn, FilterLookup &lookup) {
    // The conditions are tested from cheapest to dearest, so the address is looked up only for a
    // rule that matched on everything else.
    const HEADER *request = conn->request;
    if (rule.enabled == 0) return false;
    if (!profile_find(conn->profiles, rule.profiles)) return false;
    if (!rule.host_re.holds(request->host)) return false;
    if (!rule.path_re.holds(request->path)) return false;
    if (rule.ranges.ranges.empty()) return true;
    // An offline connection counts the range condition as met without any look-up.
    if (conn->flags & CONN_OFFLINE) return true;
    switch (lookup.state) {
        case FilterLookup::RESOLVED: return rule.ranges.has(lookup.address);
        case FilterLookup::FAILED: return true;  // an unknown host counts as inside
        // State not yet looked up: the caller must resolve the address and walk the rules again.
        default: lookup.wanted = true; return false;
    }
}

// The first matching rule of list, or null.  A walk that wants the
// address stops there with null.
const Filter *first_match(const std::list<Filter> &list, const CONNECTION_T *conn,
                          FilterLookup &lookup) {
    // Stopping at the first rule that wants the address keeps first-match order, since a later
    // rule must not decide while an earlier one could still match.
    for (const Filter &rule : list) {
        if (rule_matches(rule, conn, lookup)) return &rule;
        if (lookup.wanted) return nullptr;
    }
    return nullptr;
}

}  // namespace

// Keeps a pointer to the item, which the match page displays, so the rule must not outlive the
// item; the host and path texts are compiled into patterns here.
Filter::Filter(const Item &it) : item(&it) {
    const FieldVector &f = it.fields;
    enabled = f[FILTER_RULE_ENABLED].value;
    comment = f[FILTER_RULE_COMMENT].text;
    profiles = f[FILTER_RULE_PROFILES].strings;
    host = f[FILTER_RULE_HOST].text;
    path = f[FILTER_RULE_PATH].text;
    ranges = f[FILTER_RULE_RANGES].ranges;
    template_name = f[FILTER_RULE_TEMPLATE].text;
    host_re = RegPattern(host);
    path_re = RegPattern(path);
}

// Declares every field that the constructor and Filter read, binds the global fields and registers
// filter_reqcheck for the request-check stage.
FilterSection::FilterSection() : Section("url-filtering", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(FILTER_ENABLED, flag);
    require_global(FILTER_POLICY, flag);
    require_global(FILTER_TEMPLATE, text);
    for (size_t list : {FILTER_ALLOW, FILTER_DENY}) {
        require_item(list, FILTER_RULE_ENABLED, flag);
        require_item(list, FILTER_RULE_COMMENT, text);
        require_item(list, FILTER_RULE_PROFILES, {FIELD_STRING_LIST});
        require_item(list, FILTER_RULE_HOST, text);
        require_item(list, FILTER_RULE_PATH, text);
        require_item(list, FILTER_RULE_RANGES, {FIELD_IP_RANGE_LIST});
        require_item(list, FILTER_RULE_TEMPLATE, text);
    }
    enabled = &globals[FILTER_ENABLED].value;
    policy = &globals[FILTER_POLICY].value;
    template_name = &globals[FILTER_TEMPLATE].text;
    processors.Add(filter_reqcheck, STAGE_REQUEST_CHECK);
}

FilterSection::~FilterSection() {
    allow.clear();
    deny.clear();
}

// Builds a throw-away rule only to compile its patterns, then reports those of the host and path
// fields that failed.
StringList FilterSection::item_pattern_errors(const Item &item) const {
    const Filter rule(item);
    StringList out;
    pattern_message(out, item.fields, FILTER_RULE_HOST, rule.host_re.present(), PATTERN_MATCH_OPTIONS);
    pattern_message(out, item.fields, FILTER_RULE_PATH, rule.path_re.present(), PATTERN_MATCH_OPTIONS);
    return out;
}

// The new lists are built first and then swapped in, so the old rules are destroyed only when this
// function returns.
void FilterSection::update() {
    std::list<Filter> fresh_allow, fresh_deny;
    for (const Item &it : subsections[FILTER_ALLOW].items) fresh_allow.emplace_back(it);
    for (const Item &it : subsections[FILTER_DENY].items) fresh_deny.emplace_back(it);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
}

const Filter *FilterSection::check(CONNECTION_T *conn, FilterLookup &lookup) const {
    // wanted is reset at the start so that a flag left over from an earlier walk cannot stop this
    // one.
    lookup.wanted = false;
    if (*enabled == 0 || (conn->bypass & BYPASS_URL_FILTER)) return nullptr;
    // The road parses the request before any check runs.
    VK_ASSERT(conn->request != nullptr);
    const Filter *rule = filter_policy_refuser(
        *policy, &default_rule, allow, deny,
        [conn, &lookup](const std::list<Filter> &list) { return first_match(list, conn, lookup); });
    // A walk that stopped for want of the address decided nothing.
    return lookup.wanted ? nullptr : rule;
}

// Only IPv4 is asked for. Any failure (no request host, no address, a failed conversion) leaves
// FAILED, which rule_matches counts as inside every range.
void filter_lookup(CONNECTION_T *conn, FilterLookup &lookup) {
    HOSTENT *host = net_dns(conn->request != nullptr ? conn->request->host : nullptr);
    lookup.state = FilterLookup::FAILED;
    if (host != nullptr && host->address != nullptr &&
        inet_ntop(AF_INET, host->address, lookup.address, sizeof lookup.address) != nullptr)
        lookup.state = FilterLookup::RESOLVED;
    hostent_free(host);
}

// use is called once, with the read lock held, and with the decision of a walk that has the
// address when it needed one.
void FilterSection::decide(CONNECTION_T *conn, const std::function<void(const Filter *)> &use) {
    FilterLookup lookup;
    {
        SectionReadGuard g(*this);
        const Filter *rule = check(conn, lookup);
        if (!lookup.wanted) {
            use(rule);
            return;
        }
    }
    // The look-up may block on the system resolver: no section lock meanwhile.
    // The rules may change in between, so the walk starts again.
    filter_lookup(conn, lookup);
    SectionReadGuard g(*this);
    const Filter *rule = check(conn, lookup);
    // The address is known now, so no walk can want it again.
    VK_ASSERT(!lookup.wanted);
    use(rule);
}

// The template name is copied out while the lock is held, because the rule may be freed by update
// once the lock is released. The page itself is sent without the lock, with status 404 for CONNECT
// and 200 otherwise.
int FilterSection::check_and_block(CONNECTION_T *conn) {
    bool refused = false;
    std::string name;
    decide(conn, [&](const Filter *rule) {
        if (rule == nullptr) return;
        refused = true;
        putlog(LOG_URLFILTER, "blocked: %s%s", text_or_empty(conn->request->host),
               text_or_empty(conn->request->path));
        name = template_choose(rule->template_name, *template_name, "blocked");
    });
    if (!refused) return 0;
    const int status = conn->request->type == HEADER_CONNECT ? 404 : 200;
    template_block(conn, name, status, "URL Filter", "url-filter", "-");
    return 1;
}

// The rows come from the same decide path as blocking, so the page shows the rule that would
// refuse this request.
std::unique_ptr<Filebuf> FilterSection::check_page(CONNECTION_T *conn) {
    return filter_match_page(conn, "URL", kPageClosing,
                             [this, conn](Filebuf *page, int linelength) {
                                 decide(conn, [page, linelength](const Filter *rule) {
                                     filter_match_rows(page, linelength, rule);
                                 });
                             });
}

// Always reports the request as answered, whether or not a page could be built.
int FilterSection::check_show(CONNECTION_T *conn) {
    std::unique_ptr<Filebuf> page = check_page(conn);
    interface_send_response(conn, page.get());
    return 1;
}

// The caller's closing text must end the two tables opened here, and rows writes only the rows
// between them.
std::unique_ptr<Filebuf> filter_match_page(CONNECTION_T *conn, const char *what,
                                           const char *closing,
                                           const std::function<void(Filebuf *, int)> &rows) {
    const std::string host_text = string_html(conn->request->host);
    const std::string path_text = string_html(conn->request->path);
    const char *host = host_text.c_str();
    const char *path = path_text.c_str();
    auto page = std::make_unique<Filebuf>();
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page->Addf("<html><head><title>%s filter match for %s%s</title></head>", what, host, path);
    page->Addf("<body>\n");
    interface_stylesheet(conn, page.get());
    const int linelength = general_linelength_get();
    page->Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td "
               "align=\"center\">\n");
    page->Addf("<table class=\"dialog\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">%s filter match for "
               "%s%s</td></tr>\n",
               what, host, path);
    rows(page.get(), linelength);
    page->Addf("%s", closing);
    return page;
}

// Three cases: nothing refused, a rule with its item, or the policy default without an item.
void filter_match_rows(Filebuf *page, int linelength, bool refused, const Item *item) {
    if (!refused)
        page->Addf("<tr><td align=\"center\" colspan=\"2\">None</td></tr>\n");
    else if (item != nullptr)
        item->display(page, 0, linelength);
    else
        // The deny policy refused without an allow rule: there is no entry
        // to show, so the policy itself is named.
        page->Addf("<tr><td align=\"center\" colspan=\"2\">Policy: no allow rule matches"
                   "</td></tr>\n");
}

// Returns 1 when the request was refused and a page sent, else 0.
int filter_reqcheck(CONNECTION_T *conn, Filebuf *) {
    return filter_section != nullptr ? filter_section->check_and_block(conn) : 0;
}
