#pragma once
// Regular expressions of every configured rule, over PCRE: matching through
// its POSIX interface, substitution through its native one.  Compiled
// expressions are built under a section's write lock and then only read, so
// any number of threads may match with one at the same time.
#include <map>
#include <memory>
#include <pcre.h>
#include <string>

// regex_t is PCRE's compiled POSIX expression, but callers only ever hold a
// pointer to it.  PCRE's <pcreposix.h> and the system's <regex.h> both
// define regex_t and cannot meet in one file, and GoogleTest includes the
// system one; so only regexp.cpp sees PCRE's definition (it includes
// <pcreposix.h> first), every other file gets the name from <regex.h>, and
// the three POSIX wrappers have C linkage so both views bind to the same
// functions.  Never pass these handles to the system's regexec.
#ifndef _PCREPOSIX_H
#include <regex.h>
#endif

class Filebuf;

// reg_compile flag: letter case is ignored.  Every configured rule passes it.
constexpr int REG_PATTERN_CASELESS = 1;

extern "C" {
// Compiles pattern (flags REG_PATTERN_CASELESS = case-insensitive); null after logging
// "failed to compile regular expression: %s".  Free with reg_free.
regex_t *reg_compile(const char *pattern, int flags);
// Unanchored match anywhere in text; 0 means a match.
int reg_exec(const regex_t *re, const char *text);
// The same over the first length bytes of text, which need no terminator:
// NUL bytes in them are matched like any other byte.  0 means a match.
int reg_exec_length(const regex_t *re, const char *text, size_t length);
// Frees re; null is a broken invariant.
void reg_free(regex_t *re);
}

// A pattern compiled through the native interface, for substitutions.
struct regex_sub_t {
    pcre *code = nullptr;          // owned, freed by reg_sub_free
    pcre_extra *study = nullptr;   // owned study data and match limits, or null
};

// One match of a regex_sub_t.
struct regmatch_sub_t {
    int start = 0;                         // offset of the match in the subject
    int end = 0;                           // offset after the match
    int count = 0;                         // captured strings, the whole match included
    const char **substrings = nullptr;     // PCRE's list, freed by reg_sub_match_free
};

// At most this many strings are captured: the whole match and 15 groups.
constexpr int REG_SUB_MAX = 16;

// Compiles pattern with the PCRE option bits and studies it; null after
// logging "failed to compile regular expression: %s".  Free with reg_sub_free.
regex_sub_t *reg_sub_compile(const char *pattern, int options);
// First match in text, or null (no match, a match that would capture more
// than REG_SUB_MAX strings, or a match error such as a pattern that
// backtracks too deeply).  Free with reg_sub_match_free.
regmatch_sub_t *reg_sub_exec(const regex_sub_t *sub, const char *text);
// Frees the captured strings and the record; null is fine.
void reg_sub_match_free(regmatch_sub_t *match);
// Frees pattern, study data and record; null is fine.
void reg_sub_free(regex_sub_t *sub);
// New replacement text (free with free()): "@NAME@" variables first (an
// unknown name enters variables with an empty value), then "$n" gives
// captured string n ("$$" gives "$"; a number at or past count gives
// nothing) and backslash escapes \\ \a \e \f \n \r \t (any other escaped
// character stands for itself).  A variable's value is taken literally: a
// "$" or backslash inside it is not read as a reference or an escape.
char *reg_sub_parse(const regmatch_sub_t *match, const char *replacement,
                    std::map<std::string, std::string> &variables);
// Replaces every match in buffer by reg_sub_parse of replacement (null
// deletes the matches); each search starts afresh at the continuation point,
// so '^' anchors there too; after an empty match one byte is copied before
// the next search.  Returns the number of matches (buffer unchanged when 0),
// or -1 with the buffer unchanged when the result would not fit a Filebuf.
int reg_replace(Filebuf *buffer, const regex_sub_t *sub, const char *replacement,
                std::map<std::string, std::string> &variables);
// Replaces every occurrence of the plain text find in buffer by replacement
// (null deletes them), scanning on after each inserted text; an empty find
// changes nothing.  Returns the number of occurrences, or -1 with the buffer
// unchanged when the result would not fit a Filebuf.
int string_replace(Filebuf *buffer, const char *find, const char *replacement);
// PCRE option bits from option letters, either case: i caseless, m
// multiline, s dot-all, x extended, u ungreedy; other letters are ignored.
int pcre_options(const char *letters);

struct RegMatchFree {
    void operator()(regmatch_sub_t *match) const { reg_sub_match_free(match); }
};
using RegMatch = std::unique_ptr<regmatch_sub_t, RegMatchFree>;

// One configured pattern of a rule, compiled once when the rule is built.
// An empty text is no pattern and is not compiled; a text that does not
// compile is logged once, here, and is no pattern either.  What a missing
// pattern means (no condition, a rule never tried) is each rule's own
// business: present() tells it apart.  Copies share the compiled
// expression, so copying a rule neither compiles nor logs again; the last
// copy frees it.  Built under a section's write lock and only read after,
// so any number of threads may match with one at a time.
class RegPattern {
public:
    // No pattern.
    RegPattern() = default;
    // text compiled for matching, as reg_compile does with flags.
    explicit RegPattern(const std::string &text, int flags = REG_PATTERN_CASELESS);
    // text compiled for substitution, as reg_sub_compile does with the PCRE
    // option bits; exec() gives its captured strings.
    static RegPattern substitution(const std::string &text, int options);

    bool present() const { return compiled_ != nullptr; }
    // Whether text holds a match anywhere; false without a pattern and for
    // a null text.  Never blocks.
    bool matches(const char *text) const;
    // The same over the first length bytes of text, which need no
    // terminator: NUL bytes in them are matched like any other byte.
    bool matches(const char *text, size_t length) const;
    // The pattern as a rule's condition on subject: without a pattern it
    // holds for anything; a pattern needs a subject, and a match in it.
    bool holds(const char *subject) const { return !present() || matches(subject); }
    // The first match in text with its captured strings, as reg_sub_exec
    // gives it; null without a pattern, for a null text, for no match and
    // for a pattern compiled for matching only.
    RegMatch exec(const char *text) const;

private:
    struct Compiled;  // one expression in either form; regexp.cpp only
    std::shared_ptr<const Compiled> compiled_;
};
