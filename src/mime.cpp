/*
 * Judges each response's Content-Type, with the request host, path and connection profiles,
 * against ordered allow and deny rule lists, and either lets it pass, sends a block page in its
 * place or shows the deciding rule. update rebuilds both lists from the section's items. check
 * feeds each Content-Type value through filter_policy_refuser, with first_match as the per-list
 * test. check_and_block and check_page call check under the section's read lock, then send the
 * block page or build the rule table once the lock is released.
 */
#include "mime.h"

#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "templates.h"
#include "urlfilter.h"

MimeSection *mime_section = nullptr;

namespace {

// Not the URL filter page's last line: this page keeps a blank between its
// two closing tables.
constexpr const char kPageClosing[] = "</table></td></tr> </table></body></html>\n";

// Keeps a missing host or path from reaching the log's %s as a null pointer.
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

const char *content_type(const CONNECTION_T *conn) {
    return conn->response != nullptr ? conn->response->content_type : nullptr;
}

// type: one value of the Content-Type, judged as if it were the whole.
const Mime *first_match(const std::list<Mime> &list, const CONNECTION_T *conn, const char *type) {
    const HEADER *request = conn->request;
    // The first rule in item order whose conditions all hold wins; later rules are never looked
    // at.
    for (const Mime &rule : list) {
        if (rule.enabled == 0) continue;
        if (!profile_find(conn->profiles, rule.profiles)) continue;
        if (!rule.host_re.holds(request->host)) continue;
        if (!rule.path_re.holds(request->path)) continue;
        if (!rule.mimetype_re.holds(type)) continue;
        return &rule;
    }
    return nullptr;
}

}  // namespace

// The patterns are compiled from the texts just copied, so a rule's compiled forms always match
// its shown texts.
Mime::Mime(const Item &it) : item(&it) {
    const FieldVector &f = it.fields;
    enabled = f[MIME_RULE_ENABLED].value;
    comment = f[MIME_RULE_COMMENT].text;
    profiles = f[MIME_RULE_PROFILES].strings;
    host = f[MIME_RULE_HOST].text;
    path = f[MIME_RULE_PATH].text;
    mimetype = f[MIME_RULE_MIMETYPE].text;
    template_name = f[MIME_RULE_TEMPLATE].text;
    mimetype_re = RegPattern(mimetype);
    host_re = RegPattern(host);
    path_re = RegPattern(path);
}

MimeSection::MimeSection() : Section("mime-filtering", 0) {
    // Flag fields accept either an int or a bool value; every rule field is required in both
    // subsections, so both lists share one shape.
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(MIME_ENABLED, flag);
    require_global(MIME_POLICY, flag);
    require_global(MIME_TEMPLATE, text);
    for (size_t list : {MIME_ALLOW, MIME_DENY}) {
        require_item(list, MIME_RULE_ENABLED, flag);
        require_item(list, MIME_RULE_COMMENT, text);
        require_item(list, MIME_RULE_PROFILES, {FIELD_STRING_LIST});
        require_item(list, MIME_RULE_HOST, text);
        require_item(list, MIME_RULE_PATH, text);
        require_item(list, MIME_RULE_MIMETYPE, text);
        require_item(list, MIME_RULE_TEMPLATE, text);
    }
    // check reads these values through the pointers at each call.
    enabled = &globals[MIME_ENABLED].value;
    policy = &globals[MIME_POLICY].value;
    template_name = &globals[MIME_TEMPLATE].text;
}

MimeSection::~MimeSection() {
    allow.clear();
    deny.clear();
}

StringList MimeSection::item_pattern_errors(const Item &item) const {
    // Builds a throwaway rule so its patterns are compiled exactly as update compiles them, then
    // reports each of the three pattern fields.
    const Mime rule(item);
    StringList out;
    pattern_message(out, item.fields, MIME_RULE_HOST, rule.host_re.present(), PATTERN_MATCH_OPTIONS);
    pattern_message(out, item.fields, MIME_RULE_PATH, rule.path_re.present(), PATTERN_MATCH_OPTIONS);
    pattern_message(out, item.fields, MIME_RULE_MIMETYPE, rule.mimetype_re.present(), PATTERN_MATCH_OPTIONS);
    return out;
}

void MimeSection::update() {
    std::list<Mime> fresh_allow, fresh_deny;
    // New lists are filled first and swapped in, so the old rules are destroyed only when this
    // function returns.
    for (const Item &it : subsections[MIME_ALLOW].items) fresh_allow.emplace_back(it);
    for (const Item &it : subsections[MIME_DENY].items) fresh_deny.emplace_back(it);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
}

const Mime *MimeSection::check(CONNECTION_T *conn) const {
    if (*enabled == 0 || (conn->bypass & BYPASS_MIME_FILTER)) return nullptr;
    // The handler judges a response only once both headers are parsed.
    VK_ASSERT(conn->request != nullptr);
    // A browser may take any value of a Content-Type list (or of several
    // lines) for the type: the response passes only when each would.
    const std::vector<std::string> types = header_content_types(conn->response);
    // A response without any Content-Type still gets one verdict, judged with a null type.
    if (types.empty()) {
        return filter_policy_refuser(*policy, &default_rule, allow, deny,
                                     [conn](const std::list<Mime> &list) {
                                         return first_match(list, conn, nullptr);
                                     });
    }
    // Values are judged in order and the first refusal decides. Example: "text/html,
    // application/x-foo" with a deny rule on "x-foo" passes the first value and returns that deny
    // rule for the second.
    for (const std::string &type : types) {
        const Mime *refuser = filter_policy_refuser(*policy, &default_rule, allow, deny,
                                                    [conn, &type](const std::list<Mime> &list) {
                                                        return first_match(list, conn, type.c_str());
                                                    });
        if (refuser != nullptr) return refuser;
    }
    return nullptr;
}

int MimeSection::check_and_block(CONNECTION_T *conn) {
    // Read before the lock; null when there is no response header.
    const char *type = content_type(conn);
    std::string name;
    {
        // The guard ends with this block, so the page is sent without the lock held.
        SectionReadGuard g(*this);
        const Mime *rule = check(conn);
        if (rule == nullptr) return 1;
        putlog(LOG_MIME, "blocked: mime-type %s from %s%s", type != nullptr ? type : "(none)",
               text_or_empty(conn->request->host), text_or_empty(conn->request->path));
        // The name is copied out so it stays valid after the lock is released and update may
        // replace the rules.
        name = template_choose(rule->template_name, *template_name, "blocked");
    }
    conn->variables["MIME"] = type != nullptr ? type : "(UNKNOWN)";
    template_block(conn, name, 200, "MiMe Filter", "mime-filter",
                   type != nullptr ? type : "(none)");
    return 0;
}

// The lambda holds the read lock only while the rule rows are filled in, not while the rest of the
// page is built.
std::unique_ptr<Filebuf> MimeSection::check_page(CONNECTION_T *conn) {
    return filter_match_page(conn, "MIME", kPageClosing,
                             [this, conn](Filebuf *page, int linelength) {
                                 SectionReadGuard g(*this);
                                 filter_match_rows(page, linelength, check(conn));
                             });
}

int MimeSection::check_show(CONNECTION_T *conn) {
    // The page is freed when this function returns, after it has been sent.
    std::unique_ptr<Filebuf> page = check_page(conn);
    interface_send_response(conn, page.get());
    return 1;
}
