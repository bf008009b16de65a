/*
 * Exercises the regular-expression layer: plain patterns compiled by reg_compile and run by
 * reg_exec or reg_exec_length, and substitution patterns that capture groups through
 * reg_sub_compile and reg_sub_exec. It also covers replacement strings expanded by reg_sub_parse
 * and buffer rewrites on a Filebuf by reg_replace and string_replace. The RegPattern wrapper is
 * checked last, both for its presence, match and condition rules and for copies that share one
 * compiled expression. Compile failures land in the global log buffer, which LogRing and log_lines
 * observe. Substitution patterns, matches and expanded strings are held in unique_ptr with the
 * library's own free calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>

#include "filebuf.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "test_support.h"
#include "mem.h"
#include "regexp.h"

namespace {


// These deleters let unique_ptr release substitution patterns and matches through the library's
// free calls, so they are freed even when an ASSERT returns early.
struct SubFree {
    void operator()(regex_sub_t *s) const { reg_sub_free(s); }
};
struct MatchFree {
    void operator()(regmatch_sub_t *m) const { reg_sub_match_free(m); }
};
using Sub = std::unique_ptr<regex_sub_t, SubFree>;
using Match = std::unique_ptr<regmatch_sub_t, MatchFree>;
using Vars = std::map<std::string, std::string>;

// Copies exactly size bytes, so NUL bytes inside the buffer survive into the string. Null data is
// swapped for an empty literal, which is only safe to read when size is zero.
std::string bytes(const Filebuf &fb) { return std::string(fb.data ? fb.data : "", fb.size); }

TEST(Regexp, CompileFailuresAreLogged) {
    LogRing ring;
    // The second argument of 1 makes matching caseless here, as "^ab+c" later matches "ABBC". A
    // pattern that fails to compile yields null and logs its own text.
    EXPECT_EQ(nullptr, reg_compile("a[", 1));
    EXPECT_TRUE(ring.has("failed to compile regular expression: a["));
    // Clearing the log buffer between the two failures means the second check can only be met by
    // the line that reg_sub_compile writes.
    logbuffer_clear(global->logbuffer);
    EXPECT_EQ(nullptr, reg_sub_compile("(b", 0));
    EXPECT_TRUE(ring.has("failed to compile regular expression: (b"));

    regex_t *re = reg_compile("^ab+c", 1);
    ASSERT_NE(nullptr, re);
    // reg_exec returns 0 on a match and nonzero otherwise, the reverse of a boolean.
    EXPECT_EQ(0, reg_exec(re, "ABBC"));
    EXPECT_NE(0, reg_exec(re, "xabc"));
    reg_free(re);
}

// By length: bytes past it are never read, NUL bytes inside it are text.
TEST(Regexp, ExecByLength) {
    // The length is kept apart from the text so that a case can search only a prefix or a span
    // holding NULs. For example, "def" is not found in the first 3 bytes of "abcdef", while all 13
    // bytes of "<html>\0 poker" are searched.
    struct Case {
        const char *pattern;
        std::string text;
        size_t length;
        bool match;
    } cases[] = {
        {"def", "abcdef", 3, false},
        {"c$", "abcdef", 3, true},
        {"poker", std::string("<html>\0 poker", 13), 13, true},
        {"^$", "", 0, true},
        {"x", std::string("\0\0x", 3), 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        regex_t *re = reg_compile(c.pattern, 1);
        ASSERT_NE(nullptr, re);
        // "c$" matches within length 3 because the end of the searched span counts as the end of
        // the subject.
        EXPECT_EQ(c.match, reg_exec_length(re, c.text.data(), c.length) == 0);
        reg_free(re);
    }
}

TEST(Regexp, ExecCapturesGroups) {
    Sub sub(reg_sub_compile("(\\w+)=(\\w+)", 0));
    ASSERT_NE(nullptr, sub);
    Match m(reg_sub_exec(sub.get(), "x size=large y"));
    ASSERT_NE(nullptr, m);
    // Offsets are byte positions in the subject. "size=large" starts at index 2, and end is one
    // past its last byte: 2 + 10 = 12.
    EXPECT_EQ(2, m->start);
    EXPECT_EQ(12, m->end);
    // The count includes the whole match at index 0 followed by each group, so two groups give 3.
    ASSERT_EQ(3, m->count);
    EXPECT_STREQ("size=large", m->substrings[0]);
    EXPECT_STREQ("size", m->substrings[1]);
    EXPECT_STREQ("large", m->substrings[2]);
    // A subject with no match gives null rather than an empty match object.
    EXPECT_EQ(nullptr, reg_sub_exec(sub.get(), "no pair here"));

    // Sixteen strings fit; a seventeenth makes the match count as none.
    std::string fifteen, sixteen;
    // Fifteen groups plus the whole match make 16 strings, the most that fit. The extra group in
    // `sixteen` makes 17, so reg_sub_exec returns null even though the subject does match.
    for (int i = 0; i < 15; i++) fifteen += "(.)";
    sixteen = fifteen + "(.)";
    Sub ok(reg_sub_compile(fifteen.c_str(), 0));
    Sub over(reg_sub_compile(sixteen.c_str(), 0));
    Match m15(reg_sub_exec(ok.get(), "abcdefghijklmnopq"));
    ASSERT_NE(nullptr, m15);
    EXPECT_EQ(16, m15->count);
    EXPECT_EQ(nullptr, reg_sub_exec(over.get(), "abcdefghijklmnopq"));
}

// Each case traces one rule of reg_sub_parse. "$n" inserts group n and "$$" a literal dollar. A
// "$" followed by anything that names no captured group ("$7", "$a", "$/") inserts nothing, while
// a trailing "$" stays. Backslash escapes give control characters or a backslash, an unknown
// escape gives its letter, "\$" gives a plain dollar, and a trailing backslash is dropped.
TEST(Regexp, ReplacementReferences) {
    Sub sub(reg_sub_compile("(\\w+)=(\\w+)", 0));
    ASSERT_NE(nullptr, sub);
    Match m(reg_sub_exec(sub.get(), "size=large"));
    ASSERT_NE(nullptr, m);
    struct Case {
        const char *replacement, *want;
    } cases[] = {
        {"$2-$1", "large-size"},
        {"$$1", "$1"},
        {"$7", ""},
        {"$0!", "size=large!"},
        {"cost $", "cost $"},
        {"\\tx\\\\", "\tx\\"},
        {"\\a\\e\\f\\n\\r", "\a\x1b\f\n\r"},
        {"\\q\\$1", "q$1"},
        {"end\\", "end"},
        {"$a$/", ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.replacement);
        // A fresh map is made per case, because reg_sub_parse can add entries to the map it is
        // given.
        Vars vars;
        // reg_sub_parse returns a heap string, which XFree releases.
        std::unique_ptr<char, XFree> out(reg_sub_parse(m.get(), tc.replacement, vars));
        EXPECT_STREQ(tc.want, out.get());
    }
}

TEST(Regexp, ReplacementReachesGroupsPastNine) {
    std::string pattern;
    // Twelve one-character groups on "abcdefghijkl" put 'i' in group 9 and 'j', 'k' and 'l' in
    // groups 10 to 12.
    for (int i = 0; i < 12; i++) pattern += "(.)";
    Sub sub(reg_sub_compile(pattern.c_str(), 0));
    Match m(reg_sub_exec(sub.get(), "abcdefghijkl"));
    ASSERT_NE(nullptr, m);
    Vars vars;
    // ':' follows '9': group 10; ';' group 11; '<' group 12; '=' would be 13.
    std::unique_ptr<char, XFree> out(reg_sub_parse(m.get(), "$9$:$;$<$=", vars));
    // "$=" names group 13, past the 13 strings at indexes 0 to 12, so it adds nothing and the
    // result ends at "l".
    EXPECT_STREQ("ijkl", out.get());
}

TEST(Regexp, ReplacementVariables) {
    Sub sub(reg_sub_compile("(b)", 0));
    // "(b)" on "abc" captures "b" in group 1, which "$1" inserts below.
    Match m(reg_sub_exec(sub.get(), "abc"));
    ASSERT_NE(nullptr, m);
    struct Case {
        const char *replacement, *want;
    } cases[] = {
        {"@URL@/$1", "a/b"},
        {"@@$1", "@b"},
        {"[@NEW@]", "[]"},
        // A value is text, never a reference or an escape.
        {"@EVIL@", "$1\\r\\n$$"},
        {"x@TAIL", "x"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.replacement);
        // Only URL and EVIL are set, so NEW and an unterminated "@TAIL" expand to nothing.
        Vars vars{{"URL", "a"}, {"EVIL", "$1\\r\\n$$"}};
        std::unique_ptr<char, XFree> out(reg_sub_parse(m.get(), tc.replacement, vars));
        EXPECT_STREQ(tc.want, out.get());
    }
    // A variable absent from the map is added to it with an empty value, which the caller then
    // sees in its own map.
    Vars vars;
    std::unique_ptr<char, XFree> out(reg_sub_parse(m.get(), "@NEW@", vars));
    ASSERT_EQ(1u, vars.count("NEW"));
    EXPECT_EQ("", vars["NEW"]);
}

TEST(Regexp, PcreOptions) {
    struct Case {
        const char *letters;
        int bits;
    } cases[] = {{"iU", 0x201}, {"imsxu", 0x20f}, {"MS", 6}, {"zq", 0}, {"", 0}, {"Xx", 8}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.letters);
        // Letters pcre_options does not know add no bits, so "zq" and "" both give 0. In "Xx" only
        // the lowercase letter counts.
        EXPECT_EQ(tc.bits, pcre_options(tc.letters));
    }
}

// Each case gives the expected number of replacements and the resulting bytes, and a null
// replacement deletes each match. "^a" on "aaa" hits 3 times because each search starts afresh on
// the rest of the text, so "^" anchors again after every replaced "a".
TEST(Regexp, ReplaceInBuffer) {
    struct Case {
        const char *pattern, *text, *replacement, *want;
        int count;
    } cases[] = {
        {"o", "foo", "0", "f00", 2},
        {"o", "foo", nullptr, "f", 2},
        {"z", "foo", "0", "foo", 0},
        {"(\\w+)@(\\w+)", "a@b c@d", "$2.$1", "b.a d.c", 2},
        {"x*", "abc", "-", "-a-b-c-", 4},
        {"^a", "aaa", "b", "bbb", 3},  // each search starts afresh
        {"$", "ab", "!", "ab!", 1},
        {"b", "abcb", "\\n", "a\nc\n", 2},
        {"o", "", "0", "", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.pattern) + " on " + tc.text);
        Sub sub(reg_sub_compile(tc.pattern, 0));
        ASSERT_NE(nullptr, sub);
        Filebuf fb;
        // Add returns 1 when the bytes were appended.
        ASSERT_EQ(1, fb.Add(tc.text, static_cast<int>(strlen(tc.text))));
        // The content type is set so the last check can show that rewriting the body leaves it
        // untouched.
        fb.type = xstrdup("text/html");
        Vars vars;
        // "x*" on "abc" matches the empty string at all 4 positions, before each letter and at the
        // end, giving "-a-b-c-" and a count of 4.
        EXPECT_EQ(tc.count, reg_replace(&fb, sub.get(), tc.replacement, vars));
        EXPECT_EQ(tc.want, bytes(fb));
        EXPECT_STREQ("text/html", fb.type);
    }
}

TEST(Regexp, ReplaceKeepsBytesAfterNul) {
    Sub sub(reg_sub_compile("b", 0));
    Filebuf fb;
    ASSERT_EQ(1, fb.Add("ab\0cb", 5));
    Vars vars{{"V", "v"}};
    // "@V@" expands to "v" each time, and the bytes after the NUL are still searched, so both 'b's
    // change and the buffer keeps its 5 bytes.
    EXPECT_EQ(2, reg_replace(&fb, sub.get(), "@V@", vars));
    EXPECT_EQ(std::string("av\0cv", 5), bytes(fb));
}

// string_replace looks for literal text rather than a pattern and returns the number of
// replacements. Hits do not overlap, so "aa" in "aaaa" is found twice, giving "aa". An empty
// search string replaces nothing.
TEST(Regexp, StringReplace) {
    struct Case {
        const char *text, *find, *replacement, *want;
        int count;
    } cases[] = {
        {"xabyab", "ab", "Q", "xQyQ", 2},
        {"xabyab", "ab", nullptr, "xy", 2},
        {"aXa", "a", "aa", "aaXaa", 2},  // the scan goes on after the inserted text
        {"aaaa", "aa", "a", "aa", 2},
        {"abc", "", "Q", "abc", 0},
        {"abc", "z", "Q", "abc", 0},
        {"abc", "abc", "", "", 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.text) + " / " + tc.find);
        Filebuf fb;
        ASSERT_EQ(1, fb.Add(tc.text, static_cast<int>(strlen(tc.text))));
        // A null replacement removes each hit instead of inserting text.
        EXPECT_EQ(tc.count, string_replace(&fb, tc.find, tc.replacement));
        EXPECT_EQ(tc.want, bytes(fb));
    }
    Filebuf empty;
    // A Filebuf that was never filled counts zero replacements.
    EXPECT_EQ(0, string_replace(&empty, "a", "b"));
}

// Runs a deeply backtracking match on a thread with a worker's stack.
void *deep_match(void *arg) {
    auto *result = static_cast<int *>(arg);
    // The group repeats over 200000 'a's with no 'c' to end on, so the match can only fail after
    // heavy backtracking. A null match writes 0 into the caller's int.
    Sub sub(reg_sub_compile("(a|b)*c", 0));
    std::string subject(200000, 'a');
    Match m(reg_sub_exec(sub.get(), subject.c_str()));
    *result = m == nullptr ? 0 : 1;
    return nullptr;
}

TEST(Regexp, DeepBacktrackingFailsInsteadOfCrashing) {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    // The thread gets a 1 MiB stack (1 << 20 bytes), and the test expects a failed match on it
    // rather than a crash.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 1 << 20));
    pthread_t t;
    // The value -1 marks a thread that never wrote its result, which also fails the final check.
    int result = -1;
    ASSERT_EQ(0, pthread_create(&t, &attr, deep_match, &result));
    ASSERT_EQ(0, pthread_join(t, nullptr));
    pthread_attr_destroy(&attr);
    EXPECT_EQ(0, result);
}

// What a rule sees of a pattern: whether it is there, whether a subject
// holds a match (whole C string, or by length when one is given), and the
// condition form in which no pattern holds for anything.
TEST(RegPattern, PresenceMatchAndConditionTable) {
    // SIZE_MAX marks cases whose subject is read as a C string; the other cases pass their length.
    constexpr size_t kText = static_cast<size_t>(-1);
    struct Case {
        const char *what;
        RegPattern pattern;
        const char *subject;
        size_t length;  // kText: the subject as a C string
        bool present, matches, holds;
    };
    const std::string nul("<p>\0 poker", 10);
    // Patterns are caseless by default ("b+c$" matches "xABBC") unless 0 is passed as the second
    // argument. Text that is empty or fails to compile leaves the pattern absent. An absent
    // pattern holds in every case below, even for a null subject, while a present one holds only
    // when it matches. A null subject matches nothing.
    const Case cases[] = {
        {"empty text", RegPattern(""), "abc", kText, false, false, true},
        {"text that does not compile", RegPattern("a["), "a[", kText, false, false, true},
        {"no pattern, no subject", RegPattern(), nullptr, kText, false, false, true},
        {"caseless, unanchored", RegPattern("b+c$"), "xABBC", kText, true, true, true},
        {"no match", RegPattern("^b"), "abc", kText, true, false, false},
        {"a pattern needs a subject", RegPattern("x"), nullptr, kText, true, false, false},
        {"case kept on request", RegPattern("abc", 0), "ABC", kText, true, false, false},
        {"past a NUL byte", RegPattern("poker"), nul.data(), nul.size(), true, true, true},
        {"not past the length", RegPattern("def"), "abcdef", 3, true, false, false},
        {"substitution form", RegPattern::substitution("a b  # blanks and comments\n", 15), "xABy",
         kText, true, true, true},
        {"substitution past a NUL byte", RegPattern::substitution("poker", 0), nul.data(),
         nul.size(), true, true, true},
        {"substitution text that does not compile", RegPattern::substitution("(b", 0), "(b", kText,
         false, false, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(tc.present, tc.pattern.present());
        if (tc.length == kText) {
            EXPECT_EQ(tc.matches, tc.pattern.matches(tc.subject));
            // holds is checked only for C-string subjects; the length cases test matching alone.
            EXPECT_EQ(tc.holds, tc.pattern.holds(tc.subject));
        } else {
            EXPECT_EQ(tc.matches, tc.pattern.matches(tc.subject, tc.length));
        }
    }
}

int log_lines() {
    // Reads the line count under a read lock on the log buffer, taken at leaf level.
    ReadGuard g(global->logbuffer->lock, LK_LEAF);
    return global->logbuffer->count;
}

// Copies share one compiled expression: a copy compiles and logs nothing,
// and it stays usable once the pattern it came from is gone (the sanitizer
// sees a copy that kept a freed expression).
TEST(RegPattern, CopiesShareOneCompileAndOutliveTheFirst) {
    LogRing ring;
    // A failing compile logs exactly one line, and copying the pattern must not compile again, so
    // the count stays at 1.
    auto bad = std::make_unique<RegPattern>("a[");
    EXPECT_EQ(1, log_lines());
    RegPattern bad_copy(*bad);
    EXPECT_EQ(1, log_lines());
    EXPECT_FALSE(bad_copy.present());

    auto word = std::make_unique<RegPattern>(RegPattern::substitution("(\\w+)=(\\w+)", 0));
    auto posix = std::make_unique<RegPattern>("^b+$");
    RegPattern word_copy(*word), posix_copy;
    posix_copy = *posix;
    // Both originals are destroyed before their copies are used, so the copies work only if they
    // keep the shared compiled expression alive themselves.
    word.reset();
    posix.reset();
    RegMatch m = word_copy.exec("x size=large");
    ASSERT_NE(nullptr, m);
    // The substitution form captures groups: substrings[2] is the second group of "size=large".
    EXPECT_STREQ("large", m->substrings[2]);
    EXPECT_TRUE(posix_copy.matches("BB"));
    // Only the substitution form captures.
    EXPECT_EQ(nullptr, posix_copy.exec("BB"));
    // Still one line, so neither copy recompiled or logged.
    EXPECT_EQ(1, log_lines());
}

}  // namespace
