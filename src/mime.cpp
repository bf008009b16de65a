#include "mime.h"

#include <memory>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "templates.h"

MimeSection *mime_section = nullptr;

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

const char *content_type(const CONNECTION_T *conn) {
    return conn->response != nullptr ? conn->response->content_type : nullptr;
}

const Mime *first_match(const std::list<Mime> &list, const CONNECTION_T *conn) {
    const HEADER *request = conn->request;
    for (const Mime &rule : list) {
        if (rule.enabled == 0) continue;
        if (!profile_find(conn->profiles, rule.profiles)) continue;
        if (!matches(rule.host_re, request->host)) continue;
        if (!matches(rule.path_re, request->path)) continue;
        if (!matches(rule.mimetype_re, content_type(conn))) continue;
        return &rule;
    }
    return nullptr;
}

}  // namespace

Mime::Mime(const Item &it) : item(&it) {
    const FieldVector &f = it.fields;
    enabled = f[MIME_RULE_ENABLED].value;
    comment = f[MIME_RULE_COMMENT].text;
    profiles = f[MIME_RULE_PROFILES].strings;
    host = f[MIME_RULE_HOST].text;
    path = f[MIME_RULE_PATH].text;
    mimetype = f[MIME_RULE_MIMETYPE].text;
    template_name = f[MIME_RULE_TEMPLATE].text;
    build();
}

Mime::Mime(const Mime &o)
    : item(o.item), enabled(o.enabled), comment(o.comment), profiles(o.profiles), host(o.host),
      path(o.path), mimetype(o.mimetype), template_name(o.template_name) {
    build();
}

Mime::~Mime() {
    for (regex_t *re : {mimetype_re, host_re, path_re})
        if (re != nullptr) reg_free(re);
}

void Mime::build() {
    mimetype_re = compile(mimetype);
    host_re = compile(host);
    path_re = compile(path);
}

MimeSection::MimeSection() : Section("mime-filtering", 0) {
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
    enabled = &globals[MIME_ENABLED].value;
    policy = &globals[MIME_POLICY].value;
    template_name = &globals[MIME_TEMPLATE].text;
}

MimeSection::~MimeSection() {
    allow.clear();
    deny.clear();
}

void MimeSection::update() {
    std::list<Mime> fresh_allow, fresh_deny;
    for (const Item &it : subsections[MIME_ALLOW].items) fresh_allow.emplace_back(it);
    for (const Item &it : subsections[MIME_DENY].items) fresh_deny.emplace_back(it);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
}

const Mime *MimeSection::check(CONNECTION_T *conn) const {
    if (*enabled == 0 || (conn->bypass & BYPASS_MIME_FILTER)) return nullptr;
    // The handler judges a response only once both headers are parsed.
    VK_ASSERT(conn->request != nullptr);
    if (*policy != 0) {
        if (first_match(allow, conn) == nullptr) return &default_rule;
        return first_match(deny, conn);
    }
    const Mime *denied = first_match(deny, conn);
    if (denied == nullptr || first_match(allow, conn) != nullptr) return nullptr;
    return denied;
}

int MimeSection::check_and_block(CONNECTION_T *conn) {
    const char *type = content_type(conn);
    std::string name;
    {
        SectionReadGuard g(*this);
        const Mime *rule = check(conn);
        if (rule == nullptr) return 1;
        putlog(LOG_MIME, "blocked: mime-type %s from %s%s", type != nullptr ? type : "(none)",
               text_or_empty(conn->request->host), text_or_empty(conn->request->path));
        name = !rule->template_name.empty() ? rule->template_name
               : !template_name->empty()    ? *template_name
                                            : "blocked";
    }
    conn->variables["FILTER"] = "MiMe Filter";
    conn->variables["MIME"] = type != nullptr ? type : "(UNKNOWN)";
    // The page goes out without the section lock: the client may be slow.
    if (template_section != nullptr) template_section->send(name, conn, 200);
    conn->log.filter = "mime-filter";
    conn->log.reason = type != nullptr ? type : "(none)";
    return 0;
}

std::unique_ptr<Filebuf> MimeSection::check_page(CONNECTION_T *conn) {
    const std::string host_text = html(conn->request->host);
    const std::string path_text = html(conn->request->path);
    const char *host = host_text.c_str();
    const char *path = path_text.c_str();
    auto page = std::make_unique<Filebuf>();
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page->Addf("<html><head><title>MIME filter match for %s%s</title></head>", host, path);
    page->Addf("<body>\n");
    interface_stylesheet(conn, page.get());
    // Read before this section's lock is taken: no second section lock under it.
    const int linelength = general_section != nullptr ? general_section->linelength_get() : 0;
    page->Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td "
               "align=\"center\">\n");
    page->Addf("<table class=\"dialog\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">MIME filter match for "
               "%s%s</td></tr>\n",
               host, path);
    {
        SectionReadGuard g(*this);
        const Mime *rule = check(conn);
        if (rule == nullptr)
            page->Addf("<tr><td align=\"center\" colspan=\"2\">None</td></tr>\n");
        else if (rule->item != nullptr)
            rule->item->display(page.get(), 0, linelength);
        else
            // The deny policy refused without an allow rule: there is no
            // entry to show, so the policy itself is named.
            page->Addf("<tr><td align=\"center\" colspan=\"2\">Policy: no allow rule matches"
                       "</td></tr>\n");
    }
    page->Addf("</table></td></tr> </table></body></html>\n");
    return page;
}

int MimeSection::check_show(CONNECTION_T *conn) {
    std::unique_ptr<Filebuf> page = check_page(conn);
    interface_send_response(conn, page.get());
    return 1;
}
