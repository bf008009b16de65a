/*
 * Unit tests of the directory-listing code: parsing listing lines into a doubly linked dir_t list,
 * sorting, filtering by name pattern, appending through a caller-held tail pointer, and cutting a
 * listing buffer to a byte limit. The helpers turn text into a Filebuf for dir_list_parse and
 * flatten a list into its names. The list tests check the prev and next links of each list
 * returned and then free it with dir_list_free.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dirlist.h"
#include "filebuf.h"

namespace {

// Adding the text must succeed (Add returns 1) before the buffer is parsed.
dir_t *parse(const std::string &text) {
    Filebuf fb;
    EXPECT_EQ(fb.Add(text.data(), static_cast<int>(text.size())), 1);
    return dir_list_parse(&fb);
}

std::vector<std::string> names(const dir_t *list) {
    std::vector<std::string> out;
    for (const dir_t *e = list; e != nullptr; e = e->next) out.push_back(e->name);
    return out;
}

// Lines that give a time instead of a year are expected to take the current local year, in tm_year
// form.
int this_year() {
    time_t now = time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    return t.tm_year;
}

}  // namespace

// A trailing CR is dropped and a name with spaces is kept whole. A directory gets / appended
// unless it already ends in /. A missing group reads as unknown. A link loses its -> target and is
// not a directory. A line giving a year has hour and minute 0.
TEST(Dirlist, ParsesEntryLines) {
    struct Case {
        const char *line;
        int is_dir;
        const char *owner, *group;
        unsigned size;
        const char *name;
        int year;  // tm_year; -1 for the current year
        int mon, mday, hour, min;
    } cases[] = {
        {"drwxr-xr-x    2 ftp  ftp   4096 Mar 14 09:26 two words\r", 1, "ftp", "ftp", 4096,
         "two words/", -1, 2, 14, 9, 26},
        {"-rw-r--r--  1 alice  staff  12345 Jan 02  2019 notes.txt", 0, "alice", "staff", 12345,
         "notes.txt", 119, 0, 2, 0, 0},
        {"-rw-r--r--  1 bob  77 Dec 31  2020 nogroup.bin", 0, "bob", "unknown", 77, "nogroup.bin",
         120, 11, 31, 0, 0},
        {"lrwxrwxrwx  1 root root 11 Jun 05  2021 latest -> release-1.2", 0, "root", "root", 11,
         "latest", 121, 5, 5, 0, 0},
        {"drwxr-xr-x  1 root root 0 Jun 05  2021 pub/", 1, "root", "root", 0, "pub/", 121, 5, 5,
         0, 0},
        // Sizes past what the field holds stay at its largest value instead
        // of wrapping to a small one (5 GiB would read as 1 GiB).
        {"-rw-r--r--  1 ftp ftp 5368709120 Jun 05  2021 big.iso", 0, "ftp", "ftp", UINT_MAX,
         "big.iso", 121, 5, 5, 0, 0},
        {"-rw-r--r--  1 ftp ftp 99999999999999999999999 Jun 05  2021 huge.iso", 0, "ftp", "ftp",
         UINT_MAX, "huge.iso", 121, 5, 5, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        dir_t *list = parse(c.line);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->next, nullptr);
        EXPECT_EQ(list->is_dir, c.is_dir);
        EXPECT_STREQ(list->owner, c.owner);
        EXPECT_STREQ(list->group, c.group);
        EXPECT_EQ(list->size, c.size);
        EXPECT_STREQ(list->name, c.name);
        EXPECT_EQ(list->tm.tm_year, c.year < 0 ? this_year() : c.year);
        EXPECT_EQ(list->tm.tm_mon, c.mon);
        EXPECT_EQ(list->tm.tm_mday, c.mday);
        EXPECT_EQ(list->tm.tm_hour, c.hour);
        EXPECT_EQ(list->tm.tm_min, c.min);
        // The weekday must match what timegm computes from the date, so the parser has to fill
        // tm_wday.
        struct tm normal = list->tm;
        timegm(&normal);
        EXPECT_EQ(list->tm.tm_wday, normal.tm_wday);
        // mtime must equal mktime of the same fields read as local time, with daylight saving left
        // for the library to decide (-1).
        struct tm copy = list->tm;
        copy.tm_isdst = -1;
        EXPECT_EQ(list->mtime, mktime(&copy));
        dir_list_free(list);
    }
}

// Skipped lines: unreadable text, TOTAL in upper case, blank lines and an unknown month. A line
// without a group is still read. The survivors must be linked both ways.
TEST(Dirlist, SkipsTotalAndUnparsableLines) {
    dir_t *list = parse(
        "bad line here\n"
        "TOTAL 12\n"
        "-rw-r--r-- 1 a b 1 Jan 01 2020 one\n"
        "\n"
        "-rw-r--r-- 1 a b 2 Foo 01 2020 baddate\n"
        "-rw-r--r-- 1 a 3 Jan 01 2020 two\n");
    EXPECT_EQ(names(list), (std::vector<std::string>{"one", "two"}));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->prev, nullptr);
    EXPECT_EQ(list->next->prev, list);
    dir_list_free(list);
    // Empty text gives no list at all.
    EXPECT_EQ(parse(""), nullptr);
}

// Key 1 sorts by name ignoring case and key 2 puts the newest first. For keys 1 to 3, descending
// gives the exact reverse order. Key 0 and unknown key 7 keep the input order whichever direction
// is asked.
TEST(Dirlist, SortsByKeyAndDirection) {
    const char *text =
        "-rw-r--r-- 1 a b 300 Jan 01 2020 Beta\n"
        "drwxr-xr-x 1 a b 4096 Jan 03 2020 gamma\n"
        "-rw-r--r-- 1 a b 100 Jan 02 2020 alpha\n"
        "-rw-r--r-- 1 a b 900 Dec 01 2019 delta\n";
    struct Case {
        int descending, key;
        std::vector<std::string> order;
    } cases[] = {
        {0, 1, {"alpha", "Beta", "delta", "gamma/"}},
        {1, 1, {"gamma/", "delta", "Beta", "alpha"}},
        {0, 2, {"gamma/", "alpha", "Beta", "delta"}},
        {1, 2, {"delta", "Beta", "alpha", "gamma/"}},
        {0, 3, {"delta", "Beta", "alpha", "gamma/"}},
        {1, 3, {"gamma/", "alpha", "Beta", "delta"}},
        {0, 0, {"Beta", "gamma/", "alpha", "delta"}},
        {1, 7, {"Beta", "gamma/", "alpha", "delta"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "descending " << c.descending << " key " << c.key);
        dir_t *list = dir_list_sort(parse(text), c.descending, c.key);
        EXPECT_EQ(names(list), c.order);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->prev, nullptr);
        // Sorting must leave the head's prev null and every back link intact.
        for (dir_t *e = list; e->next != nullptr; e = e->next) EXPECT_EQ(e->next->prev, e);
        dir_list_free(list);
    }
}

// Matching ignores case, so \.txt$ keeps readme.TXT. No match gives an empty list. A pattern that
// does not compile keeps every entry.
TEST(Dirlist, FiltersByCaseInsensitivePattern) {
    const char *text =
        "-rw-r--r-- 1 a b 1 Jan 01 2020 readme.TXT\n"
        "-rw-r--r-- 1 a b 1 Jan 01 2020 image.png\n"
        "-rw-r--r-- 1 a b 1 Jan 01 2020 notes.txt\n";
    struct Case {
        const char *pattern;
        std::vector<std::string> kept;
    } cases[] = {
        {"\\.txt$", {"readme.TXT", "notes.txt"}},
        {"^image", {"image.png"}},
        {"nomatch", {}},
        {"([unclosed", {"readme.TXT", "image.png", "notes.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        dir_t *list = dir_list_filter(parse(text), c.pattern);
        EXPECT_EQ(names(list), c.kept);
        if (list != nullptr) {
            EXPECT_EQ(list->prev, nullptr);
        }
        dir_list_free(list);
    }
}

// Entries go after the last one the caller keeps, and it moves on to each
// new entry: no walk, however long the list.
TEST(Dirlist, AppendsAfterTheLastEntryKept) {
    struct tm t{};
    t.tm_year = 120;
    t.tm_mday = 1;
    // Both start null. Each dir_list_add returns the head and moves last to the new entry.
    dir_t *list = nullptr;
    dir_t *last = nullptr;
    const char *const added[] = {"one", "two", "three"};
    for (const char *name : added) {
        list = dir_list_add(list, &last, 0, 0644, "o", "g", 1, &t, name);
        ASSERT_NE(last, nullptr);
        EXPECT_STREQ(last->name, name);
        EXPECT_EQ(last->next, nullptr);
    }
    EXPECT_EQ(names(list), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(list->prev, nullptr);
    // With three entries, the head is two steps back from last.
    EXPECT_EQ(last->prev->prev, list);
    dir_list_free(list);
}

// A listing over the limit keeps only its whole lines within the limit.
TEST(Dirlist, CutsListingsAtTheLastWholeLine) {
    // cut is the expected return (1 when bytes were dropped, 0 when not), and kept is the text
    // left. Example: aaa\r\nbbb\r\n is 10 bytes, so with limit 9 the second line loses its LF and
    // only aaa\r\n (5 bytes) stays.
    struct Case {
        const char *text;
        unsigned limit;
        int cut;
        const char *kept;
    } cases[] = {
        {"aaa\r\nbbb\r\n", 10, 0, "aaa\r\nbbb\r\n"},      // exactly the limit
        {"aaa\r\nbbb\r\n", 100, 0, "aaa\r\nbbb\r\n"},
        {"aaa\r\nbbb\r\nccc\r\n", 12, 1, "aaa\r\nbbb\r\n"}, // a line cut short goes
        {"aaa\r\nbbb\r\n", 9, 1, "aaa\r\n"},              // so does one without its line end
        {"aaaaaaaa\n", 4, 1, ""},                          // no whole line fits
        {"aaaa", 2, 1, ""},
        {"", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " limit " << c.limit);
        Filebuf fb;
        std::string text = c.text;
        ASSERT_EQ(fb.Add(text.data(), static_cast<int>(text.size())), 1);
        EXPECT_EQ(dir_list_cut(&fb, c.limit), c.cut);
        // When data is null, the kept text is read as empty.
        EXPECT_EQ(std::string(fb.data != nullptr ? fb.data : "", static_cast<size_t>(fb.size)), c.kept);
    }
}
