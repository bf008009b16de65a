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

FilterSection *filter_section = nullptr;

namespace {

regex_t *compile(const std::string &text) {
    return text.empty() ? nullptr : reg_compile(text.c_str(), 1);
}

// A null pattern is no condition; a pattern needs a subject to match.
bool matches(const regex_t *re, const char *subject) {
    if (re == nullptr) return true;
    return subject != nullptr && reg_exec(re, subject) == 0;
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Host and path come from the client: escaped before they enter a page.
std::string html(const char *text) {
    std::unique_ptr<char, XFree> escaped(string_to_html(text_or_empty(text), 0, 0));
    // Escaping only fails when memory does.
    VK_ASSERT(escaped != nullptr);
    return escaped.get();
}

// Whether rule matches conn's request.  false with lookup.wanted set when
// the address condition is reached and the address is not known yet.
bool rule_matches(const Filter &rule, const CONNECTION_T *conn, FilterLookup &lookup) {
    const HEADER *request = conn->request;
    if (rule.enabled == 0) return false;
    if (!profile_find(conn->profiles, rule.profiles)) return false;
    if (!matches(rule.host_re, request->host)) return false;
    if (!matches(rule.path_re, request->path)) return false;
    if (rule.ranges.ranges.empty()) return true;
    if (conn->flags & CONN_OFFLINE) return true;
    switch (lookup.state) {
        case FilterLookup::RESOLVED: return rule.ranges.has(lookup.address);
        case FilterLookup::FAILED: return true;  // an unknown host counts as inside
        default: lookup.wanted = true; return false;
    }
}

// The first matching rule of list, or null.  A walk that wants the
// address stops there with null.
const Filter *first_match(const std::list<Filter> &list, const CONNECTION_T *conn,
                          FilterLookup &lookup) {
    for (const Filter &rule : list) {
        if (rule_matches(rule, conn, lookup)) return &rule;
        if (lookup.wanted) return nullptr;
    }
    return nullptr;
}

}  // namespace

Filter::Filter(const Item &it) : item(&it) {
    const FieldVector &f = it.fields;
    enabled = f[FILTER_RULE_ENABLED].value;
    comment = f[FILTER_RULE_COMMENT].text;
    profiles = f[FILTER_RULE_PROFILES].strings;
    host = f[FILTER_RULE_HOST].text;
    path = f[FILTER_RULE_PATH].text;
    ranges = f[FILTER_RULE_RANGES].ranges;
    template_name = f[FILTER_RULE_TEMPLATE].text;
    build();
}

Filter::Filter(const Filter &o)
    : item(o.item), enabled(o.enabled), comment(o.comment), profiles(o.profiles), host(o.host),
      path(o.path), ranges(o.ranges), template_name(o.template_name) {
    build();
}

Filter::~Filter() {
    if (host_re != nullptr) reg_free(host_re);
    if (path_re != nullptr) reg_free(path_re);
}

void Filter::build() {
    host_re = compile(host);
    path_re = compile(path);
}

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

void FilterSection::update() {
    std::list<Filter> fresh_allow, fresh_deny;
    for (const Item &it : subsections[FILTER_ALLOW].items) fresh_allow.emplace_back(it);
    for (const Item &it : subsections[FILTER_DENY].items) fresh_deny.emplace_back(it);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
}

const Filter *FilterSection::check(CONNECTION_T *conn, FilterLookup &lookup) const {
    lookup.wanted = false;
    if (*enabled == 0 || (conn->bypass & BYPASS_URL_FILTER)) return nullptr;
    // The road parses the request before any check runs.
    VK_ASSERT(conn->request != nullptr);
    if (*policy != 0) {
        const Filter *allowed = first_match(allow, conn, lookup);
        if (lookup.wanted) return nullptr;
        if (allowed == nullptr) return &default_rule;
        const Filter *denied = first_match(deny, conn, lookup);
        return lookup.wanted ? nullptr : denied;
    }
    const Filter *denied = first_match(deny, conn, lookup);
    if (denied == nullptr) return nullptr;
    const Filter *allowed = first_match(allow, conn, lookup);
    if (lookup.wanted) return nullptr;
    return allowed != nullptr ? nullptr : denied;
}

void filter_lookup(CONNECTION_T *conn, FilterLookup &lookup) {
    HOSTENT *host = net_dns(conn->request != nullptr ? conn->request->host : nullptr);
    lookup.state = FilterLookup::FAILED;
    if (host != nullptr && host->address != nullptr &&
        inet_ntop(AF_INET, host->address, lookup.address, sizeof lookup.address) != nullptr)
        lookup.state = FilterLookup::RESOLVED;
    hostent_free(host);
}

const Filter *FilterSection::decide(CONNECTION_T *conn) {
    FilterLookup lookup;
    read_lock();
    const Filter *rule = check(conn, lookup);
    if (!lookup.wanted) return rule;
    // The look-up may block on the system resolver: no section lock meanwhile.
    // The rules may change in between, so the walk starts again.
    unlock();
    filter_lookup(conn, lookup);
    read_lock();
    rule = check(conn, lookup);
    // The address is known now, so no walk can want it again.
    VK_ASSERT(!lookup.wanted);
    return rule;
}

int FilterSection::check_and_block(CONNECTION_T *conn) {
    std::string name;
    {
        const Filter *rule = decide(conn);
        if (rule == nullptr) {
            unlock();
            return 0;
        }
        putlog(LOG_URLFILTER, "blocked: %s%s", text_or_empty(conn->request->host),
               text_or_empty(conn->request->path));
        name = !rule->template_name.empty() ? rule->template_name
               : !template_name->empty()    ? *template_name
                                            : "blocked";
        unlock();
    }
    const int status = conn->request->type == HEADER_CONNECT ? 404 : 200;
    conn->variables["FILTER"] = "URL Filter";
    if (template_section != nullptr) template_section->send(name, conn, status);
    conn->log.filter = "url-filter";
    conn->log.reason = "-";
    return 1;
}

std::unique_ptr<Filebuf> FilterSection::check_page(CONNECTION_T *conn) {
    const std::string host_text = html(conn->request->host);
    const std::string path_text = html(conn->request->path);
    const char *host = host_text.c_str();
    const char *path = path_text.c_str();
    auto page = std::make_unique<Filebuf>();
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page->Addf("<html><head><title>URL filter match for %s%s</title></head>", host, path);
    page->Addf("<body>\n");
    interface_stylesheet(conn, page.get());
    // Read before this section's lock is taken: no second section lock under it.
    const int linelength = general_section != nullptr ? general_section->linelength_get() : 0;
    page->Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td "
               "align=\"center\">\n");
    page->Addf("<table class=\"dialog\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">URL filter match for "
               "%s%s</td></tr>\n",
               host, path);
    {
        const Filter *rule = decide(conn);
        if (rule == nullptr)
            page->Addf("<tr><td align=\"center\" colspan=\"2\">None</td></tr>\n");
        else if (rule->item != nullptr)
            rule->item->display(page.get(), 0, linelength);
        else
            // The deny policy refused without an allow rule: there is no
            // entry to show, so the policy itself is named.
            page->Addf("<tr><td align=\"center\" colspan=\"2\">Policy: no allow rule matches"
                       "</td></tr>\n");
        unlock();
    }
    page->Addf("</table></td></tr></table></body></html>\n");
    return page;
}

int FilterSection::check_show(CONNECTION_T *conn) {
    std::unique_ptr<Filebuf> page = check_page(conn);
    interface_send_response(conn, page.get());
    return 1;
}

int filter_reqcheck(CONNECTION_T *conn, Filebuf *) {
    return filter_section != nullptr ? filter_section->check_and_block(conn) : 0;
}
