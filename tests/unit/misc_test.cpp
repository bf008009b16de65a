/*
 * Unit tests for the string, array, time, path, encoding and FTP helpers, mostly driven by tables
 * of cases; each loop checks its rows under SCOPED_TRACE so a failure names its row. Helpers that
 * return heap memory are held in Text, a unique_ptr that frees through XFree. Arrays of char* are
 * handed to words(), which copies them into a vector and then frees them. A few tests change
 * process-wide state such as gmtoffset and restore it before returning. The Filebuf helper exact()
 * trims its allocation, so variables_parse cannot read past the text unnoticed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include "compat.h"
#include "convert.h"
#include "filebuf.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "test_support.h"

namespace {

using Text = std::unique_ptr<char, XFree>;

// Takes ownership of a null-terminated array from the array helpers. It copies each entry and then
// releases the whole array with array_free, so callers must neither use nor free it afterwards. A
// null array gives an empty vector.
std::vector<std::string> words(char **array) {
    std::vector<std::string> out;
    for (int i = 0; array != nullptr && array[i] != nullptr; i++) out.emplace_back(array[i]);
    array_free(array);
    return out;
}

using W = std::vector<std::string>;

TEST(Misc, BoundedCopy) {
    struct Case {
        const char *dst, *src;
        size_t size;
        const char *want;
    } cases[] = {
        {"", "abcdef", 4, "abc"},
        {"", "ab", 4, "ab"},
        {"", "abc", 4, "abc"},
        {"", "abcdef", 1, ""},
    };
    // The buffer is pre-filled with '#' so that any byte written past size stays visible. For
    // "abcdef" with size 4, the result is "abc" plus its terminator in buf[0..3], and buf[4] must
    // still read '#'.
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.src) + " size " + std::to_string(tc.size));
        char buf[16];
        memset(buf, '#', sizeof buf);
        strcpy(buf, tc.dst);
        // s_strncpy returns its destination pointer, as strncpy does.
        EXPECT_EQ(buf, s_strncpy(buf, tc.src, tc.size));
        EXPECT_STREQ(tc.want, buf);
        EXPECT_EQ('#', buf[tc.size == 0 ? 0 : tc.size]);  // nothing beyond size
    }
    // With size 0 not even a terminator may be written, so the first byte keeps its 'z'.
    char none[2] = {'z', '#'};
    s_strncpy(none, "abc", 0);  // no room even for the terminator
    EXPECT_EQ('z', none[0]);
}

// size counts the whole destination buffer, terminator included, as in strlcat. "ab" + "xyz" with
// size 4 leaves room for one more byte and gives "abx", while "abc" already fills the buffer and
// stays as it is.
TEST(Misc, BoundedAppend) {
    struct Case {
        const char *dst, *src;
        size_t size;
        const char *want;
    } cases[] = {
        {"ab", "xyz", 4, "abx"},
        {"ab", "x", 8, "abx"},
        {"abcdef", "xyz", 4, "abc"},  // an existing text is cut to size - 1
        {"abc", "xyz", 4, "abc"},
        {"abc", "xyz", 1, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.dst) + " + " + tc.src);
        char buf[16];
        memset(buf, '#', sizeof buf);
        strcpy(buf, tc.dst);
        EXPECT_EQ(buf, s_strncat(buf, tc.src, tc.size));
        EXPECT_STREQ(tc.want, buf);
    }
    // A zero size changes nothing, even though "z" has spare room.
    char none[2] = {'z', '\0'};
    s_strncat(none, "abc", 0);
    EXPECT_STREQ("z", none);
}

TEST(Misc, SmallStringHelpers) {
    // s_strnlen stops at the limit, so "abc" with a limit of 2 reports 2.
    EXPECT_EQ(3u, s_strnlen("abc", 10));
    EXPECT_EQ(2u, s_strnlen("abc", 2));

    // at is the offset of the match in text. Only ASCII letters fold: the bytes 0xe9 and 0xc9
    // differ like a case pair but do not match each other. An empty needle matches at offset 0 of
    // "abc", while an empty text yields null even for an empty needle.
    struct Case {
        const char *text, *needle;
        int at;  // -1: null
    } cases[] = {
        {"Hello World", "world", 6}, {"abc", "", 0}, {"", "", -1},
        {"", "a", -1},               {"abc", "abcd", -1}, {"aAb", "ab", 1},
        {"xxY", "XY", 1},            {"a-B", "-b", 1},    {"Via: x\r\nX-Cache: a", "x-cache", 8},
        {"ab\xe9" "C", "\xe9" "c", 2},  {"ab\xc9" "c", "\xe9" "c", -1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.text) + " / " + tc.needle);
        const char *r = s_strcasestr(tc.text, tc.needle);
        EXPECT_EQ(tc.at, r == nullptr ? -1 : static_cast<int>(r - tc.text));
    }

    // string_tolower changes the array in place and returns it.
    char mixed[] = "MiXeD 1";
    EXPECT_STREQ("mixed 1", string_tolower(mixed));
    // string_append starts a new heap string from null and grows it. Appending null leaves it
    // unchanged, and the result is released with free.
    char *s = string_append(nullptr, "ab");
    s = string_append(s, "cd");
    s = string_append(s, nullptr);
    EXPECT_STREQ("abcd", s);
    free(s);

    // isempty looks at no more than n bytes and stops at a terminator. "  x" counts as blank when
    // only its first two bytes are examined, and "" with n 5 is blank.
    EXPECT_TRUE(isempty(" \t\r\n", 10));
    EXPECT_TRUE(isempty("  x", 2));
    EXPECT_FALSE(isempty("  x", 3));
    EXPECT_TRUE(isempty("", 5));

    // isip checks only the shape: four dot-separated pieces made of digits. A piece of 999 and
    // empty pieces ("...") pass, while three or five pieces, letters or a trailing blank fail.
    struct Ip {
        const char *text;
        bool ip;
    } ips[] = {{"10.0.0.1", true}, {"999.1.1.1", true}, {"1.2.3", false},  {"1.2.3.4.5", false},
               {"a.b.c.d", false}, {"", false},         {"...", true},     {"1.2.3.4 ", false}};
    for (const Ip &tc : ips) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tc.ip, isip(tc.text));
    }
}

TEST(Misc, StringBreak) {
    // string_break skips empty pieces between separators, so "::a::b:" gives two words. A text
    // with no non-empty piece at all, "" or ":::", still yields one empty word.
    struct Case {
        const char *text;
        char sep;
        W want;
    } cases[] = {
        {"::a::b:", ':', {"a", "b"}},
        {"", ':', {""}},
        {":::", ':', {""}},
        {"one", ',', {"one"}},
        {"a b  c", ' ', {"a", "b", "c"}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tc.want, words(string_break(tc.text, tc.sep)));
    }
}

TEST(Misc, ArrayOperations) {
    // The array helpers treat null as an empty array: its length is 0, its copy is null, and
    // merging it gives an empty heap string.
    EXPECT_EQ(0, array_length(nullptr));
    EXPECT_EQ(nullptr, array_dup(nullptr));
    Text empty(array_merge(nullptr, ','));
    EXPECT_STREQ("", empty.get());
    array_free(nullptr);

    // array_add may move the array, so each call's result replaces a; duplicates are kept.
    char **a = array_add(nullptr, "x");
    a = array_add(a, "y");
    a = array_add(a, "x");
    a = array_add(a, "z");
    EXPECT_EQ(4, array_length(a));
    EXPECT_TRUE(array_find(a, "y"));
    EXPECT_FALSE(array_find(a, "w"));
    Text joined(array_merge(a, ','));
    EXPECT_STREQ("x,y,x,z", joined.get());

    // The copy is taken before the delete, so it keeps all four entries; array_delete then removes
    // every "x", not only the first.
    char **copy = array_dup(a);
    a = array_delete(a, "x");
    EXPECT_EQ((W{"y", "z"}), words(a));
    EXPECT_EQ((W{"x", "y", "x", "z"}), words(copy));
}

TEST(Misc, CmdlineParse) {
    // Quotes of either kind group blanks into one word and protect the other kind of quote.
    // Outside quotes a backslash escapes the next character, "" makes an empty word, and a lone
    // trailing backslash is dropped.
    struct Case {
        const char *line;
        W want;
    } cases[] = {
        {"prog \"a b\" 'c d' e\\ f", {"prog", "a b", "c d", "e f"}},
        {"", {}},
        {"   ", {}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"a\\\"b \"\" c", {"a\"b", "", "c"}},
        {"\"a\\b\"", {"a\\b"}},  // inside quotes a backslash is ordinary
        {"x\\", {"x"}},
        {"  lead   trail  ", {"lead", "trail"}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.line);
        EXPECT_EQ(tc.want, words(cmdline_parse(tc.line)));
    }
    // Words are cut at 255 characters: the 300 'w's come back as 255, and parsing goes on with the
    // next word.
    std::string longword(300, 'w');
    W got = words(cmdline_parse((longword + " next").c_str()));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(std::string(255, 'w'), got[0]);
    EXPECT_EQ("next", got[1]);
}

TEST(Misc, StackFreeFromAnyNode) {
    // Add returns 1 on success. The three lines become three stack nodes, so head->next is the
    // middle one.
    Filebuf fb;
    ASSERT_EQ(1, fb.Add("a\nb\nc", 5));
    STACK_T *head = fb.to_stack();
    ASSERT_NE(nullptr, head);
    stack_free(head->next);  // the middle node frees the whole list
    // Null is accepted.
    stack_free(nullptr);
}

TEST(Misc, StringListAndCouple) {
    // StringList keeps empty pieces between separators and keeps blanks around pieces, but a final
    // separator adds nothing. "a," gives one piece, "," one empty piece and "" none.
    struct Case {
        const char *text;
        W want;
    } cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {"", {}}, {",", {""}},
        {",a", {"", "a"}},        {" a , b", {" a ", " b"}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        StringList l(tc.text, ',');
        EXPECT_EQ(tc.want, W(l.begin(), l.end()));
    }
    StringList l("x;y", ';');
    // has compares case-sensitively.
    EXPECT_TRUE(l.has("y"));
    EXPECT_FALSE(l.has("Y"));
    l.parse("z;", ';');  // appends
    EXPECT_EQ((W{"x", "y", "z"}), W(l.begin(), l.end()));

    std::string joined;
    // display appends the entry followed by a comma, so every entry, the last included, ends in a
    // comma.
    for (const std::string &e : StringList("p,q", ',')) StringList::display(e, joined);
    EXPECT_EQ("p,q,", joined);
    std::string copy;
    // get_strlist copies its entry into the string unchanged.
    StringList::get_strlist("entry", copy);
    EXPECT_EQ("entry", copy);

    // Couple needs exactly two comma-separated pieces and throws ConfigError for any other count.
    // "1,2,3," is included, since it still has three pieces once its final comma is dropped.
    Couple c("10,20");
    EXPECT_EQ("10", c.first());
    EXPECT_EQ("20", c.second());
    for (const char *bad : {"1", "1,2,3", "", "1,2,3,"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Couple{bad}, ConfigError);
    }
    EXPECT_NO_THROW(Couple{"1,2,"});  // a final comma adds no piece
}

// Builds a struct tm with only the given fields set and the rest zero. As in struct tm, year
// counts from 1900 and month from 0, so year 120 is 1900 + 120 and month 5 is the sixth month.
struct tm at(int year, int mon, int mday, int wday, int hour, int min) {
    struct tm t {};
    t.tm_year = year;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

// Only the fields marked set in the bounds are compared, each on its own and inclusively. With
// hours 8 to 17 the minutes are ignored, so 17:59 is in and 18:00 is out, whatever the weekday.
TEST(Misc, RecurringTimeWindow) {
    tm_partial low, high;
    low.hour = {true, 8};
    high.hour = {true, 17};
    struct Case {
        int wday, hour, min;
        bool in;
    } cases[] = {{0, 17, 59, true}, {3, 18, 0, false}, {6, 8, 0, true}, {2, 7, 59, false}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.hour) + ":" + std::to_string(tc.min));
        struct tm t = at(120, 5, 10, tc.wday, tc.hour, tc.min);
        EXPECT_EQ(tc.in, in_alltimerange(&t, &low, &high));
    }
    // Weekdays 1..5 and minutes 0..29, each on its own.
    tm_partial l2, h2;
    l2.wday = {true, 1};
    h2.wday = {true, 5};
    l2.min = {true, 0};
    h2.min = {true, 29};
    // 3:10 on weekday 1 meets both ranges. Sunday (0) fails the weekday range, and 3:45 fails the
    // minute range even though the hour is unbounded.
    struct tm mon_early = at(120, 0, 1, 1, 3, 10), sun = at(120, 0, 1, 0, 3, 10),
              mon_late = at(120, 0, 1, 1, 3, 45);
    EXPECT_TRUE(in_alltimerange(&mon_early, &l2, &h2));
    EXPECT_FALSE(in_alltimerange(&sun, &l2, &h2));
    EXPECT_FALSE(in_alltimerange(&mon_late, &l2, &h2));
}

TEST(Misc, AbsoluteTimeWindow) {
    // From 2020-03-15 22:00 to 2020-04-02 06:30, a one-off window.
    tm_partial low, high;
    low.year = {true, 120};
    low.mon = {true, 2};
    low.mday = {true, 15};
    low.hour = {true, 22};
    low.min = {true, 0};
    high.year = {true, 120};
    high.mon = {true, 3};
    high.mday = {true, 2};
    high.hour = {true, 6};
    high.min = {true, 30};
    // Unlike the recurring check, each bound here acts as one point in time, compared from year
    // down to minute, so a day inside the window counts at any hour.
    struct Case {
        struct tm t;
        bool in;
    } cases[] = {
        {at(120, 2, 15, 0, 22, 0), true},    // the start itself
        {at(120, 2, 15, 0, 21, 59), false},
        {at(120, 2, 20, 0, 3, 0), true},     // a later day at an hour below both bounds
        {at(120, 3, 2, 0, 6, 30), true},     // the end itself
        {at(120, 3, 2, 0, 6, 31), false},
        {at(120, 3, 1, 0, 23, 59), true},
        {at(121, 0, 1, 0, 0, 0), false},
        {at(119, 11, 31, 0, 23, 59), false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.t.tm_mon) + "/" + std::to_string(tc.t.tm_mday) + " " +
                     std::to_string(tc.t.tm_hour) + ":" + std::to_string(tc.t.tm_min));
        EXPECT_EQ(tc.in, in_absolutetimerange(&tc.t, &low, &high));
    }
    // A default tm_partial sets no field, so with both bounds empty every time is inside for both
    // checks.
    tm_partial none;
    struct tm any = at(100, 1, 1, 1, 1, 1);
    EXPECT_TRUE(in_absolutetimerange(&any, &none, &none));
    EXPECT_TRUE(in_alltimerange(&any, &none, &none));
}

TEST(Misc, ClockHelpers) {
    // From a to b is 1.2005 seconds, reported in whole milliseconds as 1200; swapping the
    // arguments flips the sign.
    struct timeval a {10, 900000}, b {12, 100500};
    EXPECT_EQ(1200, timeval_diff_ms(&a, &b));
    EXPECT_EQ(-1200, timeval_diff_ms(&b, &a));
    EXPECT_LT(timeval_cmp(&a, &b), 0);
    EXPECT_GT(timeval_cmp(&b, &a), 0);
    struct timeval c {10, 800000};
    EXPECT_GT(timeval_cmp(&a, &c), 0);
    EXPECT_EQ(0, timeval_cmp(&a, &a));

    // 11045 seconds and 670000 microseconds print as hours, minutes, seconds and hundredths:
    // 03:04:05.67.
    struct timeval d {3 * 3600 + 4 * 60 + 5, 670000};
    Text s(timeval_to_string(&d));
    EXPECT_STREQ("03:04:05.67", s.get());

    // gmtoffset is process-wide, so it is saved here and restored at the end. With 3600, utc_time
    // must return the clock plus one hour and store the same value through its argument.
    int saved = gmtoffset;
    gmtoffset = 3600;
    time_t out = 0;
    time_t before = time(nullptr);
    time_t got = utc_time(&out);
    EXPECT_EQ(got, out);
    EXPECT_GE(got, before + 3600);
    EXPECT_LE(got, time(nullptr) + 3600);
    struct tm t {};
    time_t now = time(nullptr);
    localtime_r(&now, &t);
    // local_mktime of the broken-down local time of now must come back 3600 seconds below now.
    EXPECT_EQ(now - 3600, local_mktime(&t));
    gmtoffset = saved;
}

// A directory that cannot be made is logged in the one shape of failed
// system calls, the path and errno its own.
TEST(Misc, FailedDirectoryLogsTheSystemCall) {
    // mkstemp makes a regular file, so asking for a directory beneath it makes mkdir fail with
    // ENOTDIR; a 300-character name fails with ENAMETOOLONG.
    char file[] = "/tmp/velkaro-unit-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_NE(-1, fd);
    close(fd);
    const std::string under_file = std::string(file) + "/sub";
    const std::string too_long(300, 'a');
    struct Case {
        std::string path;
        std::string line;
    } cases[] = {
        {under_file, "[system: mkdir:" + std::to_string(ENOTDIR) +
                         ":Not a directory], in create_recursive_directory, failed to create directory " +
                         under_file},
        {too_long, "[system: mkdir:" + std::to_string(ENAMETOOLONG) +
                       ":File name too long], in create_recursive_directory, " + too_long},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.line);
        LogRing ring;
        EXPECT_EQ(-1, create_recursive_directory(tc.path.c_str()));
        EXPECT_TRUE(ring.has(tc.line.c_str()));
    }
    // The temporary file is removed by path once both cases are done.
    unlink(file);
}

TEST(Misc, NamesAndCodes) {
    // Months are numbered from 1, and weekdays run from 1 for Sunday to 7 for Saturday;
    // out-of-range numbers give "Invalid".
    EXPECT_STREQ("January", month_name(1));
    EXPECT_STREQ("December", month_name(12));
    EXPECT_STREQ("Invalid", month_name(0));
    EXPECT_STREQ("Invalid", month_name(13));
    EXPECT_STREQ("Sunday", weekday_name(1));
    EXPECT_STREQ("Saturday", weekday_name(7));
    EXPECT_STREQ("Invalid", weekday_name(8));

    // 401 and 407 share one text, and a status without its own text, such as 418, gives "Unknown".
    struct Code {
        int status;
        const char *text;
    } codes[] = {{200, "OK"},
                 {301, "Document Moved"},
                 {302, "Found"},
                 {304, "Not Modified"},
                 {400, "Bad Request"},
                 {401, "Authentication required"},
                 {407, "Authentication required"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {500, "Internal Error"},
                 {501, "Not Implemented"},
                 {502, "Service Temporarily Unavailable"},
                 {503, "Connection Failed"},
                 {418, "Unknown"}};
    for (const Code &tc : codes) {
        SCOPED_TRACE(tc.status);
        EXPECT_STREQ(tc.text, code_to_error(tc.status));
    }
    // Negative connection codes map to template names, and both 0 and -1 fall back to "unknown".
    EXPECT_STREQ("badauth", error_to_template(-4));
    EXPECT_STREQ("nodns", error_to_template(-3));
    EXPECT_STREQ("noconnect", error_to_template(-2));
    EXPECT_STREQ("unknown", error_to_template(-1));
    EXPECT_STREQ("unknown", error_to_template(0));
    // protocol_port ignores case and gives 0 for a protocol it does not know.
    EXPECT_EQ(80, protocol_port("HTTP"));
    EXPECT_EQ(21, protocol_port("ftp"));
    EXPECT_EQ(0, protocol_port("https"));
}

TEST(Misc, Filesize) {
    // The size is shown with one decimal in the largest unit up to GB that keeps it below 1024.
    // 1536 is 1.5 KB, 1023 stays in bytes, and 1024 GB stays in GB because no larger unit exists.
    struct Case {
        uint64_t bytes;
        const char *text;
    } cases[] = {{100, "100.0 B"},           {1023, "1023.0 B"},
                 {1536, "1.5 KB"},           {1048576, "1.0 MB"},
                 {1073741824ull * 3, "3.0 GB"}, {1024ull * 1073741824ull, "1024.0 GB"}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.bytes);
        Text t(filesize(tc.bytes));
        EXPECT_STREQ(tc.text, t.get());
    }
}

// Shares of the cache pages: rounded down, and exact where part * 100
// would not fit 64 bits.
TEST(Misc, PercentOf) {
    // The share is rounded down: 1 of 3 is 33 and 2 of 3 is 66. It may exceed 100 (30 of 10 is
    // 300), and a zero whole gives 0. Near UINT64_MAX the answer stays exact: UINT64_MAX - 1 of
    // UINT64_MAX is 99.
    struct Case {
        uint64_t part, whole;
        unsigned percent;
    } cases[] = {{0, 10, 0},           {10, 0, 0},          {1, 3, 33},
                 {2, 3, 66},           {10, 10, 100},       {30, 10, 300},
                 {UINT64_MAX / 2, UINT64_MAX, 49}, {UINT64_MAX - 1, UINT64_MAX, 99},
                 {UINT64_MAX, UINT64_MAX, 100}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.part) + " of " + std::to_string(tc.whole));
        EXPECT_EQ(tc.percent, percent_of(tc.part, tc.whole));
    }
}

TEST(Misc, Md5) {
    // out holds 32 lower-case hex digits and the terminator.
    char out[33];
    md5_string("abc", out);
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", out);
    md5_string("", out);
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", out);
}

TEST(Misc, FtpPortRoundTrip) {
    // 5001 is 19 * 256 + 137, so the text carries the four address bytes followed by the high and
    // low bytes of the port.
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.2", &sa.sin_addr);
    sa.sin_port = htons(5001);
    Text text(ftpport_create(&sa));
    EXPECT_STREQ("192,168,1,2,19,137", text.get());
    // ftpport_parse returns a new heap sockaddr_in in network byte order, freed here through
    // XFree.
    std::unique_ptr<struct sockaddr_in, XFree> back(ftpport_parse(text.get()));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(sa.sin_addr.s_addr, back->sin_addr.s_addr);
    EXPECT_EQ(sa.sin_port, back->sin_port);
    EXPECT_EQ(AF_INET, back->sin_family);

    // Blanks after commas and non-numeric text after the sixth number are accepted. Fewer than six
    // numbers, a seventh number, an empty or non-numeric piece, or a piece above 255 all give
    // null.
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"127,0,0,1,4,1).", true},   // the tail of a PASV reply
        {"127, 0, 0, 1, 4, 1", true},
        {"127,0,0,1,4", false},
        {"127,0,0,1,4,1,9", false},
        {"127,0,0,256,4,1", false},  // would wrap to another address
        {"127,0,,1,4,1", false},
        {"a,0,0,1,4,1", false},
        {"", false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        std::unique_ptr<struct sockaddr_in, XFree> p(ftpport_parse(tc.text));
        EXPECT_EQ(tc.ok, p != nullptr);
    }
    // The last two numbers, 4 and 1, give port 4 * 256 + 1 = 1025.
    std::unique_ptr<struct sockaddr_in, XFree> p(ftpport_parse("127,0,0,1,4,1)."));
    EXPECT_EQ(htons(1025), p->sin_port);
    EXPECT_EQ(htonl(0x7f000001), p->sin_addr.s_addr);
}

TEST(Misc, FtpModes) {
    // mode_parse reads ten characters, the first being the file type, and a shorter text gives 0.
    struct Case {
        const char *text;
        unsigned mode;
    } cases[] = {
        {"drwxr-xr-x", 0755},
        {"-rw-r--r--", 0644},
        {"-rwsr-Sr-t", 0755 | S_ISUID | S_ISGID | S_ISVTX},
        {"----------", 0},
        {"-rwx", 0},  // too short
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tc.mode, mode_parse(tc.text));
    }
    // For each of these modes, mode_create writes '-' in the type position, followed by three
    // groups of three.
    struct Back {
        unsigned mode;
        const char *text;
    } back[] = {{0755, "-rwxr-xr-x"},
                {0640, "-rw-r-----"},
                {S_ISUID | S_ISGID | S_ISVTX, "---s--S--t"},
                {0777 | S_ISUID, "-rwsrwxrwx"}};
    for (const Back &tc : back) {
        SCOPED_TRACE(tc.text);
        Text t(mode_create(tc.mode));
        EXPECT_STREQ(tc.text, t.get());
    }
}

TEST(Misc, PathHelpers) {
    // Each directory prefix of the path becomes its own link, with quotes and angle brackets
    // escaped in both the href and the text; the root alone gives an empty string.
    struct Link {
        const char *path, *html;
    } links[] = {
        {"/pub/linux/",
         "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/linux/\">linux/</a>"},
        {"/", ""},
        {"/a\"b<", "<a href=\"/\">/</a><a href=\"/a&quot;b&lt;/\">a&quot;b&lt;/</a>"},
    };
    for (const Link &tc : links) {
        SCOPED_TRACE(tc.path);
        Text t(path_to_url(tc.path));
        EXPECT_STREQ(tc.html, t.get());
    }
    // resolve_path folds "." and "..", stops ".." at the root, collapses repeated slashes and
    // keeps a trailing slash. A relative path containing a slash gains a leading one, while
    // "plain" stays as it is.
    struct Resolve {
        const char *in, *out;
    } paths[] = {
        {"/a/./b/../c", "/a/c"}, {"/a/b/", "/a/b/"},   {"/../..", "/"},   {"/", "/"},
        {"a/b/..", "/a"},        {"//x//y//", "/x/y/"}, {"plain", "plain"}, {"/a/../../b/", "/b/"},
    };
    for (const Resolve &tc : paths) {
        SCOPED_TRACE(tc.in);
        Text t(resolve_path(tc.in));
        EXPECT_STREQ(tc.out, t.get());
    }
}

TEST(Misc, UrlCoding) {
    // url_encode turns blanks into '+' and other reserved bytes into '%' with two lower-case hex
    // digits. It leaves bytes above 0x7f and ",-./" alone, and reads no more than n input bytes.
    struct Enc {
        const char *in;
        size_t n;
        const char *out;
    } enc[] = {
        {"a b&c", 100, "a+b%26c"},
        {"1+1=2", 100, "1%2b1%3d2"},
        {",-./Az09", 100, ",-./Az09"},
        {"\xc3\xa9?", 100, "\xc3\xa9%3f"},
        {"abcdef", 3, "abc"},
        {"\n", 100, "%0a"},
    };
    for (const Enc &tc : enc) {
        SCOPED_TRACE(tc.in);
        Text t(url_encode(tc.in, tc.n));
        EXPECT_STREQ(tc.out, t.get());
    }
    // url_decode accepts either case of hex digit and copies a malformed or cut-off escape
    // literally. With n 5, "%41%42" decodes the first escape, but the second has only one digit
    // within the first five bytes.
    struct Dec {
        const char *in;
        size_t n;
        const char *out;
    } dec[] = {
        {"a+b%26c", 100, "a b&c"},
        {"%2B%2b", 100, "++"},
        {"50%", 100, "50%"},
        {"%4", 100, "%4"},
        {"%zz", 100, "%zz"},
        {"%41%42", 5, "A%4"},  // the digits must lie within n
        {"x%4", 100, "x%4"},
    };
    for (const Dec &tc : dec) {
        SCOPED_TRACE(tc.in);
        Text t(url_decode(tc.in, tc.n));
        EXPECT_STREQ(tc.out, t.get());
    }
    // Encoding then decoding gives the text back.
    const char *any = "q=a b+c&d/e%f";
    // The round trip works for '+' and '%' in the input because url_encode escapes them.
    Text e(url_encode(any, 100));
    Text d(url_decode(e.get(), 100));
    EXPECT_STREQ(any, d.get());
}

TEST(Misc, StringToHtml) {
    // Flags 0 escapes the HTML specials; 3 also turns blanks into &nbsp; and newlines into <br>; 4
    // puts a backslash before regex characters. Each row is also checked through the std::string
    // overload.
    struct Case {
        const char *in;
        int flags, linelength;
        const char *out;
    } cases[] = {
        {"<a href=\"x\">&</a>", 0, 0, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"a b\nc", 3, 0, "a&nbsp;b<br>c"},
        {"a b\nc", 0, 0, "a b\nc"},
        {"a.b*c|d", 4, 0, "a\\.b\\*c\\|d"},
        {"';.?/\\[]{}()+*$|", 4, 0, "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\$\\|"},
        // Flags exactly 1: a break after every linelength characters without a blank.
        {"abcdefgh ij", 1, 3, "abc<br>def<br>gh ij"},
        {"abc\ndef", 1, 3, "abc<br><br>def<br>"},
        {"abcdefgh", 1, 0, "abcdefgh"},
        {"abcdefgh", 1, -5, "abcdefgh"},
        {"abcdefgh", 3, 3, "abcdefgh"},
        // Values placed in single-quoted attributes of template pages.
        {"a'b\"c", STRING_HTML_APOSTROPHE, 0, "a&#39;b&quot;c"},
        {"a'b", STRING_HTML_APOSTROPHE | STRING_HTML_REGEX, 0, "a&#39;b"},
        {"a'b", STRING_HTML_PLAIN, 0, "a'b"},
    };
    // With flags 1, a newline also becomes <br>, so "abc\ndef" gets one break for the full
    // three-character run and one for the newline. A zero or negative linelength adds no breaks.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        Text t(string_to_html(tc.in, tc.flags, tc.linelength));
        EXPECT_STREQ(tc.out, t.get());
        EXPECT_EQ(tc.out, string_html(std::string(tc.in), tc.flags, tc.linelength));
    }
    // Every byte of a string counts, a NUL among them; a null text is empty.
    EXPECT_EQ(std::string("a\0&lt;", 6), string_html(std::string("a\0<", 3), STRING_HTML_REGEX));
    EXPECT_EQ("", string_html(static_cast<const char *>(nullptr)));
}

// A buffer whose allocation ends exactly at its last byte, so reading one
// byte past size is an error the sanitizer reports.
std::unique_ptr<Filebuf> exact(const std::string &s) {
    auto fb = std::make_unique<Filebuf>();
    // An empty text adds nothing and leaves data null, which is why callers guard fb->data.
    if (!s.empty()) {
        EXPECT_EQ(1, fb->Add(s.data(), static_cast<int>(s.size())));
        // Shorten trims the allocation to exactly size bytes.
        fb->Shorten();
    }
    return fb;
}

TEST(Misc, VariablesParse) {
    // In the buffer, "@@" stands for one '@' and "@NAME@" for the value of NAME. An unknown name
    // becomes empty, and a name without its closing '@', or a lone final '@', is dropped together
    // with what follows. In "@@@X@", "@@" gives '@' and "@X@" then gives 7.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"50@@ @X@.", "50@ 7."},
        {"tail @X", "tail "},  // unterminated: nothing
        {"@URL@", "http://h/"},
        {"[@FOO@]", "[]"},
        {"@@@X@", "@7"},
        {"@X@@X@", "77"},
        {"x@", "x"},
        {"none", "none"},
        {"", ""},
        {"@EMPTY@!", "!"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        // vars is rebuilt for each case because variables_parse adds unknown names to it.
        std::map<std::string, std::string> vars{{"X", "7"}, {"URL", "http://h/"}, {"EMPTY", ""}};
        auto fb = exact(tc.in);
        variables_parse(vars, fb.get());
        EXPECT_EQ(tc.out, std::string(fb->data ? fb->data : "", fb->size));
    }
    // After parsing, FOO has been added with an empty value, while the unterminated BAR and an
    // empty name have not.
    std::map<std::string, std::string> vars{{"X", "7"}};
    auto fb = exact("a @FOO@ b @BAR");
    variables_parse(vars, fb.get());
    EXPECT_EQ(1u, vars.count("FOO"));
    EXPECT_EQ("", vars["FOO"]);
    EXPECT_EQ(0u, vars.count(""));
}

TEST(Misc, VariablesParseKeepsTypeAndNulBytes) {
    // variables_parse works on size bytes rather than on a terminated string, so the NULs around
    // the variable survive, and the buffer's type is kept.
    std::map<std::string, std::string> vars{{"A", "x"}};
    Filebuf fb;
    const char bytes[] = {'a', '\0', '@', 'A', '@', '\0', 'b'};
    ASSERT_EQ(1, fb.Add(bytes, sizeof bytes));
    fb.type = xstrdup("text/html");
    variables_parse(vars, &fb);
    EXPECT_EQ(std::string("a\0x\0b", 5), std::string(fb.data, fb.size));
    EXPECT_STREQ("text/html", fb.type);
}

TEST(Misc, HostentFree) {
    // The record and its address block both go: the heap is back where it was.
    const size_t before = test_heap_in_use();
    auto *h = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    h->address = static_cast<char *>(xmalloc(4));
    h->length = 4;
    const size_t built = test_heap_in_use();
    hostent_free(h);
    const size_t after = test_heap_in_use();
    // hostent_free accepts null.
    hostent_free(nullptr);
    EXPECT_GT(built, before);
    EXPECT_EQ(before, after);
}

}  // namespace

TEST(Misc, CachedLocalTimeFollowsEverySecondAsked) {
    // Remembered per second: a later or an earlier second is worked out
    // afresh, never served from the last one.
    const time_t base = 1797100000;
    // The sequence repeats one second, steps forward by one second and by a day, then goes back an
    // hour and returns to base; each result is compared with localtime_r for the same second.
    for (time_t t : {base, base, base + 1, base + 86400, base - 3600, base}) {
        SCOPED_TRACE(t);
        struct tm want, got;
        localtime_r(&t, &want);
        localtime_cached(t, &got);
        EXPECT_EQ(want.tm_year, got.tm_year);
        EXPECT_EQ(want.tm_yday, got.tm_yday);
        EXPECT_EQ(want.tm_hour, got.tm_hour);
        EXPECT_EQ(want.tm_sec, got.tm_sec);
    }
}
