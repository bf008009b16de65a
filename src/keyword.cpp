/*
 * Scores responses against keyword rules, each built from one configuration item with a
 * Content-Type pattern, a keyword pattern and a score. update rebuilds the rule list from the
 * items. The constructor registers three entry points. At the buffer-decide stage, check_match
 * reports whether any keyword rule could apply. At the response-check stage, check_and_block adds
 * up the scores and blocks at the threshold. Before filtering, a hook shows the score when the
 * "score" URL command is given. Rules and globals are read under the section's read lock, which is
 * released before any page is sent.
 */
#include "keyword.h"

#include <cstdio>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "processors.h"
#include "profiles.h"
#include "templates.h"
#include "urlcommand.h"
#include "views.h"

// While this is null, every entry point below returns 0 without looking at the connection.
KeywordSection *keyword_section = nullptr;

namespace {

// An absent Content-Type is matched as the empty text, so "^$" picks out
// responses without one.  Each value of a Content-Type list (or of
// several lines) is matched as if it were the whole: a browser may take
// any of them for the type.
bool applies(const Keyword &k, const CONNECTION_T *conn, const std::vector<std::string> &types) {
    if (k.enabled == 0) return false;
    if (!profile_find(conn->profiles, k.profiles)) return false;
    if (types.empty()) return k.mimetype_re.holds("");
    for (const std::string &type : types)
        if (k.mimetype_re.holds(type.c_str())) return true;
    return false;
}

}  // namespace

Keyword::Keyword(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[KEYWORD_RULE_ENABLED].value;
    comment = f[KEYWORD_RULE_COMMENT].text;
    profiles = f[KEYWORD_RULE_PROFILES].strings;
    mimetype = f[KEYWORD_RULE_MIMETYPE].text;
    keyword = f[KEYWORD_RULE_KEYWORD].text;
    score = f[KEYWORD_RULE_SCORE].value;
    // Both patterns are compiled once here, so each check reuses them instead of compiling per
    // response.
    mimetype_re = RegPattern(mimetype);
    keyword_re = RegPattern(keyword);
}

KeywordSection::KeywordSection() : Section("keywords-filtering", 0) {
    // An enable flag may be written either as a number or as a boolean; any nonzero value counts
    // as on.
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(KEYWORD_ENABLED, flag);
    require_global(KEYWORD_THRESHOLD, {FIELD_INT});
    require_global(KEYWORD_TEMPLATE, text);
    require_item(0, KEYWORD_RULE_ENABLED, flag);
    require_item(0, KEYWORD_RULE_COMMENT, text);
    require_item(0, KEYWORD_RULE_PROFILES, {FIELD_STRING_LIST});
    require_item(0, KEYWORD_RULE_MIMETYPE, text);
    require_item(0, KEYWORD_RULE_KEYWORD, text);
    require_item(0, KEYWORD_RULE_SCORE, {FIELD_INT});
    // These point into the globals instead of copying them, so each check reads the values held at
    // that moment under the lock.
    enabled = &globals[KEYWORD_ENABLED].value;
    threshold = &globals[KEYWORD_THRESHOLD].value;
    template_name = &globals[KEYWORD_TEMPLATE].text;
    processors.Add(keyword_respcheck, STAGE_RESPONSE_CHECK);
    processors.Add(keyword_buffcheck, STAGE_BUFFER_DECIDE);
    hooks.Add(keyword_prerespmod, HOOK_BEFORE_FILTER);
}

KeywordSection::~KeywordSection() { rules.clear(); }

StringList KeywordSection::item_pattern_errors(const Item &item) const {
    const Keyword rule(item);
    StringList out;
    pattern_message(out, item.fields, KEYWORD_RULE_MIMETYPE, rule.mimetype_re.present(),
                    PATTERN_MATCH_OPTIONS);
    pattern_message(out, item.fields, KEYWORD_RULE_KEYWORD, rule.keyword_re.present(),
                    PATTERN_MATCH_OPTIONS);
    return out;
}

void KeywordSection::update() {
    std::list<Keyword> fresh;
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    // The new list is built first and then swapped in, so rules changes in one step; the old rules
    // are freed with fresh.
    rules.swap(fresh);
}

bool KeywordSection::check_match(CONNECTION_T *conn) {
    SectionReadGuard g(*this);
    if (*enabled == 0 || (conn->bypass & BYPASS_KEYWORD_FILTER) != 0) return false;
    const std::vector<std::string> types = header_content_types(conn->response);
    for (const Keyword &k : rules)
        if (k.keyword_re.present() && applies(k, conn, types)) return true;
    return false;
}

int KeywordSection::check(CONNECTION_T *conn, Filebuf *body) {
    SectionReadGuard g(*this);
    if (*enabled == 0 || (conn->bypass & BYPASS_KEYWORD_FILTER) != 0) return 0;

    // The body is searched where it lies, by its length: a NUL byte in it
    // hides nothing that follows.
    int score = 0;
    const std::vector<std::string> types = header_content_types(conn->response);
    for (const Keyword &k : rules) {
        if (!applies(k, conn, types)) continue;
        // A rule without a keyword pattern, or a check without a body, scores on the type match
        // alone; scores add with their signs, so 10 and -5 give 5.
        if (!k.keyword_re.present() || body == nullptr ||
            k.keyword_re.matches(body->data, body->size > 0 ? (size_t)body->size : 0))
            score += k.score;
    }
    return score;
}

int KeywordSection::check_and_block(CONNECTION_T *conn, Filebuf *body) {
    const int score = check(conn, body);
    // A total of 0 ends here, so it never blocks and sets no variables, even when the threshold is
    // 0 or below.
    if (score == 0) return 0;
    int limit = 0;
    std::string page;
    {
        SectionReadGuard g(*this);
        limit = *threshold;
        // The template name lives in the section's globals, so the choice is made under the lock
        // and kept as a copy.
        page = template_choose("", *template_name, "blocked");
    }
    conn->variables["SCORE"] = DecimalText(score).c_str();
    conn->variables["THRESHOLD"] = DecimalText(limit).c_str();
    // Reaching the threshold blocks: a score of 5 against a threshold of 5 blocks, while 4 only
    // leaves SCORE and THRESHOLD set.
    if (score < limit) return 0;

    char reason[96];
    snprintf(reason, sizeof reason, "score: %d exceeded threshold: %d", score, limit);
    conn->variables["REASON"] = reason;
    putlog(LOG_KEYWORD, "blocked: score:%d threshold:%d", score, limit);
    // The page goes out without the section lock: the client may be slow.
    template_block(conn, page, 200, "KeyWord Filter", "keyword-filter", DecimalText(score).c_str());
    return 1;
}

int keyword_buffcheck(CONNECTION_T *conn, Filebuf *) {
    return keyword_section != nullptr && keyword_section->check_match(conn) ? 1 : 0;
}

int keyword_respcheck(CONNECTION_T *conn, Filebuf *body) {
    return keyword_section != nullptr ? keyword_section->check_and_block(conn, body) : 0;
}

int keyword_prerespmod(void *first, void *second) {
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(first);
    if (keyword_section == nullptr || url_command_find(conn->commands, "score") == nullptr) return 0;
    const int score = keyword_section->check(conn, static_cast<Filebuf *>(second));
    // Any result of score_show other than 1 is passed on as 0.
    return score_show(conn, score) == 1 ? 1 : 0;
}
