// PCRE's POSIX header first: regexp.h then leaves out the system's <regex.h>
// and regex_t is PCRE's own here.
#include <pcreposix.h>

#include "regexp.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

namespace {

// Native matches recurse on the worker's stack, which is small (about 1 MiB
// by default, roughly 500 bytes a level): a pattern that backtracks deeply
// over a long body fails to match instead of overflowing the stack.
constexpr unsigned long kRecursionLimit = 1000;

// Substitutes "@NAME@" as variables_parse does, but escapes '$' and '\' in
// each value so that the reference pass copies values literally: a value
// taken from a request cannot smuggle in group references or control bytes.
std::string expand_variables(const char *text, std::map<std::string, std::string> &variables) {
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p != '@') {
            out += *p;
            continue;
        }
        if (p[1] == '@') {
            out += '@';
            p++;
            continue;
        }
        const char *start = p + 1;
        const char *end = strchr(start, '@');
        bool closed = end != nullptr;
        if (!closed) end = start + strlen(start);
        if (end == start) break;  // a lone '@' at the very end names nothing
        std::string name(start, end - start);
        auto it = variables.find(name);
        if (it == variables.end()) it = variables.emplace(name, std::string()).first;
        if (closed) {
            for (char c : it->second) {
                if (c == '$' || c == '\\') out += c;
                out += c;
            }
        }
        if (!closed) break;
        p = end;
    }
    return out;
}

// Expands "$n" references and backslash escapes of text against match.
std::string expand_references(const regmatch_sub_t *match, const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '$') {
            if (i + 1 >= text.size()) {
                out += '$';
                break;
            }
            char d = text[++i];
            if (d == '$') {
                out += '$';
                continue;
            }
            int n = d - '0';
            if (match != nullptr && n >= 0 && n < match->count) out += match->substrings[n];
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) break;
            char e = text[++i];
            switch (e) {
            case 'a': out += '\a'; break;
            case 'e': out += '\x1b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += e;  // "\\" included
            }
            continue;
        }
        out += c;
    }
    return out;
}


// Native match over len bytes of subject; the ovector gets REG_SUB_MAX
// pairs.  Returns the capture count, or 0 for no usable match.
int exec_len(const regex_sub_t *sub, const char *subject, int len, int *ovector) {
    int rc = pcre_exec(sub->code, sub->study, subject, len, 0, 0, ovector, REG_SUB_MAX * 3);
    // 0: more strings than the vector holds; negative: no match or an error.
    return rc > 0 ? rc : 0;
}

regmatch_sub_t *make_match(const char *subject, int *ovector, int count) {
    const char **list = nullptr;
    if (pcre_get_substring_list(subject, ovector, count, &list) < 0)
        VK_FATAL_ALLOC(sizeof(char *) * static_cast<size_t>(count));
    auto *m = static_cast<regmatch_sub_t *>(xmalloc(sizeof(regmatch_sub_t)));
    if (m == nullptr) VK_FATAL_ALLOC(sizeof(regmatch_sub_t));
    m->start = ovector[0];
    m->end = ovector[1];
    m->count = count;
    m->substrings = list;
    return m;
}

// Replaces the bytes of buffer with out, or refuses when out cannot fit.
bool take_over(Filebuf *buffer, const std::string &out) {
    if (out.size() > static_cast<size_t>(FILEBUF_MAX)) return false;
    Filebuf fresh;
    if (!fresh.Add(out.data(), static_cast<int>(out.size()))) return false;
    buffer->Swap(&fresh);
    return true;
}

}  // namespace

regex_t *reg_compile(const char *pattern, int flags) {
    regex_t *re = static_cast<regex_t *>(xmalloc(sizeof(regex_t)));
    if (re == nullptr) VK_FATAL_ALLOC(sizeof(regex_t));
    int cflags = REG_EXTENDED | REG_NOSUB;
    if (flags & 1) cflags |= REG_ICASE;
    if (regcomp(re, pattern, cflags) != 0) {
        free(re);
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
        return nullptr;
    }
    return re;
}

int reg_exec(const regex_t *re, const char *text) {
    return regexec(re, text, 0, nullptr, 0);
}

int reg_exec_length(const regex_t *re, const char *text, size_t length) {
    // PCRE's POSIX interface keeps offsets in an int.
    if (length > static_cast<size_t>(INT_MAX)) return REG_ESPACE;
    regmatch_t bounds[1];
    bounds[0].rm_so = 0;
    bounds[0].rm_eo = static_cast<regoff_t>(length);
    return regexec(re, text != nullptr ? text : "", 1, bounds, REG_STARTEND);
}

void reg_free(regex_t *re) {
    // Every caller frees only what reg_compile gave it.
    VK_ASSERT(re != nullptr);
    regfree(re);
    free(re);
}

regex_sub_t *reg_sub_compile(const char *pattern, int options) {
    const char *error = nullptr;
    int offset = 0;
    pcre *code = pcre_compile(pattern, options, &error, &offset, nullptr);
    if (code == nullptr) {
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
        return nullptr;
    }
    // Always ask for the extra block: it carries the recursion limit.
    pcre_extra *study = pcre_study(code, PCRE_STUDY_EXTRA_NEEDED, &error);
    if (study != nullptr) {
        study->flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        study->match_limit_recursion = kRecursionLimit;
    }
    auto *sub = static_cast<regex_sub_t *>(xmalloc(sizeof(regex_sub_t)));
    if (sub == nullptr) VK_FATAL_ALLOC(sizeof(regex_sub_t));
    sub->code = code;
    sub->study = study;
    return sub;
}

regmatch_sub_t *reg_sub_exec(const regex_sub_t *sub, const char *text) {
    int ovector[REG_SUB_MAX * 3];
    size_t len = strlen(text);
    if (len > static_cast<size_t>(INT_MAX)) return nullptr;
    int count = exec_len(sub, text, static_cast<int>(len), ovector);
    if (count == 0) return nullptr;
    return make_match(text, ovector, count);
}

void reg_sub_match_free(regmatch_sub_t *match) {
    if (match == nullptr) return;
    if (match->substrings != nullptr) pcre_free_substring_list(match->substrings);
    match->substrings = nullptr;
    free(match);
}

void reg_sub_free(regex_sub_t *sub) {
    if (sub == nullptr) return;
    if (sub->study != nullptr) pcre_free_study(sub->study);
    if (sub->code != nullptr) pcre_free(sub->code);
    sub->study = nullptr;
    sub->code = nullptr;
    free(sub);
}

char *reg_sub_parse(const regmatch_sub_t *match, const char *replacement,
                    std::map<std::string, std::string> &variables) {
    return string_to_heap(expand_references(match, expand_variables(replacement, variables)));
}

int reg_replace(Filebuf *buffer, const regex_sub_t *sub, const char *replacement,
                std::map<std::string, std::string> &variables) {
    const char *data = buffer->data != nullptr ? buffer->data : "";
    const int size = buffer->size;
    // Variables do not depend on the match: expanded once for all matches.
    std::string pattern_text;
    if (replacement != nullptr) pattern_text = expand_variables(replacement, variables);
    std::string out;
    int count = 0;
    int pos = 0;
    int ovector[REG_SUB_MAX * 3];
    // pos grows every round (an empty match copies one byte), so the loop
    // ends after at most size + 1 rounds.
    while (pos <= size) {
        int n = exec_len(sub, data + pos, size - pos, ovector);
        if (n == 0) break;
        count++;
        int ms = pos + ovector[0];
        int me = pos + ovector[1];
        out.append(data + pos, static_cast<size_t>(ms - pos));
        if (replacement != nullptr) {
            regmatch_sub_t *m = make_match(data + pos, ovector, n);
            out += expand_references(m, pattern_text);
            reg_sub_match_free(m);
        }
        if (me > ms) {
            pos = me;
        } else {
            if (ms < size) out += data[ms];
            pos = ms + 1;
        }
    }
    if (count == 0) return 0;
    if (pos < size) out.append(data + pos, static_cast<size_t>(size - pos));
    if (!take_over(buffer, out)) {
        putlog(LOG_ERROR, "regular expression replacement exceeds %d bytes", FILEBUF_MAX);
        return -1;
    }
    return count;
}

int string_replace(Filebuf *buffer, const char *find, const char *replacement) {
    size_t flen = strlen(find);
    if (flen == 0 || buffer->data == nullptr) return 0;
    const char *data = buffer->data;
    const size_t size = static_cast<size_t>(buffer->size);
    std::string out;
    int count = 0;
    size_t pos = 0;
    // Every round moves pos past one occurrence: at most size rounds.
    while (pos < size) {
        const void *hit = memmem(data + pos, size - pos, find, flen);
        if (hit == nullptr) break;
        size_t at = static_cast<const char *>(hit) - data;
        out.append(data + pos, at - pos);
        if (replacement != nullptr) out += replacement;
        pos = at + flen;
        count++;
    }
    if (count == 0) return 0;
    out.append(data + pos, size - pos);
    if (!take_over(buffer, out)) {
        putlog(LOG_ERROR, "text replacement exceeds %d bytes", FILEBUF_MAX);
        return -1;
    }
    return count;
}

// ---------------------------------------------------------------------------
// RegPattern

struct RegPattern::Compiled {
    regex_t *posix = nullptr;     // owned, freed with reg_free; the matching form
    regex_sub_t *sub = nullptr;   // owned, freed with reg_sub_free; the substitution form

    Compiled() = default;
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
    ~Compiled() {
        if (posix != nullptr) reg_free(posix);
        reg_sub_free(sub);
    }
};

RegPattern::RegPattern(const std::string &text, int flags) {
    if (text.empty()) return;
    regex_t *re = reg_compile(text.c_str(), flags);
    if (re == nullptr) return;
    auto compiled = std::make_shared<Compiled>();
    compiled->posix = re;
    compiled_ = std::move(compiled);
}

RegPattern RegPattern::substitution(const std::string &text, int options) {
    RegPattern pattern;
    if (text.empty()) return pattern;
    regex_sub_t *sub = reg_sub_compile(text.c_str(), options);
    if (sub == nullptr) return pattern;
    auto compiled = std::make_shared<Compiled>();
    compiled->sub = sub;
    pattern.compiled_ = std::move(compiled);
    return pattern;
}

bool RegPattern::matches(const char *text) const {
    if (compiled_ == nullptr || text == nullptr) return false;
    if (compiled_->posix != nullptr) return reg_exec(compiled_->posix, text) == 0;
    return matches(text, strlen(text));
}

bool RegPattern::matches(const char *text, size_t length) const {
    if (compiled_ == nullptr) return false;
    if (compiled_->posix != nullptr) return reg_exec_length(compiled_->posix, text, length) == 0;
    if (length > static_cast<size_t>(INT_MAX)) return false;
    int ovector[REG_SUB_MAX * 3];
    return exec_len(compiled_->sub, text != nullptr ? text : "", static_cast<int>(length),
                    ovector) > 0;
}

RegMatch RegPattern::exec(const char *text) const {
    if (compiled_ == nullptr || compiled_->sub == nullptr || text == nullptr) return nullptr;
    return RegMatch(reg_sub_exec(compiled_->sub, text));
}

int pcre_options(const char *letters) {
    int options = 0;
    for (const char *p = letters; *p != '\0'; p++) {
        switch (tolower(static_cast<unsigned char>(*p))) {
        case 'i': options |= PCRE_CASELESS; break;
        case 'm': options |= PCRE_MULTILINE; break;
        case 's': options |= PCRE_DOTALL; break;
        case 'x': options |= PCRE_EXTENDED; break;
        case 'u': options |= PCRE_UNGREEDY; break;
        default: break;
        }
    }
    return options;
}
