/*
 * Gathers general helpers used across the program: bounded C strings, null-terminated heap arrays
 * of heap strings, configuration list values, clock and HTTP date handling, status and page texts,
 * URL and HTML escaping, and template variable substitution. Heap results come from xmalloc,
 * xstrdup or string_to_heap and are released with free (arrays with array_free); allocation
 * failure ends the process through VK_FATAL_ALLOC. Many functions build the result in a
 * std::string or std::vector and copy it to the heap only at the end. localtime_cached keeps a
 * per-thread cache and localtime_text a caller-owned one, so repeated calls for the same second
 * skip the conversion.
 */
#include "misc.h"

#include <cstdarg>

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "compat.h"
#include "convert.h"
#include "filebuf.h"
#include "log.h"
#include "main.h"
#include "mem.h"

namespace {


// A new array of n + 1 null entries.
char **array_alloc(size_t n) {
    // One extra slot for the terminating null; xmalloc zeroes the block, so every slot starts
    // null.
    size_t bytes = (n + 1) * sizeof(char *);
    char **a = static_cast<char **>(xmalloc(bytes));
    if (a == nullptr) VK_FATAL_ALLOC(bytes);
    return a;
}

char **to_array(const std::vector<std::string> &words) {
    char **a = array_alloc(words.size());
    // Each word gets its own heap copy; the slot after the last stays null from array_alloc.
    for (size_t i = 0; i < words.size(); i++) a[i] = string_to_heap(words[i]);
    return a;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int lower(char c) { return static_cast<unsigned char>(ascii_lower(c)); }

// The non-empty pieces of text between sep characters.
std::vector<std::string> pieces(const char *text, char sep) {
    // Runs of sep collapse and leading or trailing separators give nothing: "/a//b/" with '/'
    // gives {"a", "b"}, and an empty text gives no pieces.
    std::vector<std::string> out;
    const char *p = text;
    while (*p != '\0') {
        while (*p == sep) p++;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && *p != sep) p++;
        out.emplace_back(start, p - start);
    }
    return out;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

// ---------------------------------------------------------------------------
// Bounded strings

char *s_strncpy(char *dst, const char *src, size_t size) {
    // Copies at most size - 1 bytes and always terminates; size 0 writes nothing. Example: size 4
    // with "hello" gives "hel".
    if (size == 0) return dst;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char *s_strncat(char *dst, const char *src, size_t size) {
    if (size == 0) return dst;
    // Capping at size - 1 leaves at least one byte for the copy, so the result is always
    // terminated. Example: size 8, dst "abc", src "defgh" gives "abcdefg".
    size_t have = strnlen(dst, size - 1);
    s_strncpy(dst + have, src, size - have);
    return dst;
}

size_t s_strnlen(const char *text, size_t n) { return strnlen(text, n); }

const char *s_strcasestr(const char *text, const char *needle) {
    // An empty text finds nothing, even for an empty needle; a non-empty text with an empty needle
    // matches at its start.
    if (text == nullptr || needle == nullptr || *text == '\0') return nullptr;
    size_t n = strlen(needle);
    if (n == 0) return text;
    // The library's scan for the first letter in either case skips most of
    // the text at once: the check runs on every response header.
    const char low = ascii_lower(needle[0]);
    // The lower and upper forms of the needle's first letter; for a non-letter both entries are
    // the same character.
    const char first[3] = {low, low >= 'a' && low <= 'z' ? static_cast<char>(low - 'a' + 'A') : low,
                           '\0'};
    // strpbrk jumps to the next candidate start and strncasecmp confirms the whole needle from
    // there.
    for (const char *p = strpbrk(text, first); p != nullptr; p = strpbrk(p + 1, first))
        if (strncasecmp(p, needle, n) == 0) return p;
    return nullptr;
}

char *string_tolower(char *text) {
    for (char *p = text; *p != '\0'; p++) *p = static_cast<char>(lower(*p));
    return text;
}

char *string_append(char *text, const char *more) {
    // A null text counts as empty; text must come from the malloc family, because it is resized in
    // place and the old pointer is no longer valid.
    size_t have = text != nullptr ? strlen(text) : 0;
    size_t add = more != nullptr ? strlen(more) : 0;
    char *p = static_cast<char *>(xrealloc(text, have + add + 1));
    if (p == nullptr) VK_FATAL_ALLOC(have + add + 1);
    if (add != 0) memcpy(p + have, more, add);
    p[have + add] = '\0';
    return p;
}

bool isempty(const char *text, size_t n) {
    // True when the bytes up to n or the terminator hold no printable ASCII except space: "\t "
    // and a byte of 0x80 or more count as empty, " a" does not.
    for (size_t i = 0; i < n && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != ' ' && c < 128 && isprint(c)) return false;
    }
    return true;
}

bool isip(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    int dots = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '.') dots++;
        else if (*p < '0' || *p > '9') return false;
    }
    return dots == 3;
}

// ---------------------------------------------------------------------------
// String arrays

char **string_break(const char *text, char sep) {
    std::vector<std::string> words = pieces(text, sep);
    // A text with no pieces, such as "" or ",,,", gives one empty string, so the result always has
    // at least one entry.
    if (words.empty()) words.emplace_back();
    return to_array(words);
}

int array_length(char *const *array) {
    int n = 0;
    // A null array has length 0.
    if (array == nullptr) return 0;
    while (array[n] != nullptr) n++;
    return n;
}

void array_free(char **array) {
    if (array == nullptr) return;
    // Every entry and the array itself must be heap blocks.
    for (char **p = array; *p != nullptr; p++) free(*p);
    free(array);
}

char *array_merge(char *const *array, char sep) {
    std::string out;
    // Entries are joined with sep between them; a null or empty array gives "".
    for (int i = 0; array != nullptr && array[i] != nullptr; i++) {
        if (i > 0) out += sep;
        out += array[i];
    }
    return string_to_heap(out);
}

char **array_add(char **array, const char *text) {
    // A null array acts as empty: its length is 0 and realloc of null allocates. Two new slots are
    // one entry and the terminator, e.g. 2 entries grow to 4 slots.
    int n = array_length(array);
    size_t bytes = (static_cast<size_t>(n) + 2) * sizeof(char *);
    char **a = static_cast<char **>(xrealloc(array, bytes));
    if (a == nullptr) VK_FATAL_ALLOC(bytes);
    // A null text is stored as "" so the array never holds a null before its end.
    a[n] = xstrdup(text != nullptr ? text : "");
    a[n + 1] = nullptr;
    return a;
}

char **array_delete(char **array, const char *text) {
    if (array == nullptr) return nullptr;
    int keep = 0;
    // Every entry equal to text is freed and the rest move down in order; the block keeps its
    // size.
    for (int i = 0; array[i] != nullptr; i++) {
        if (strcmp(array[i], text) == 0) free(array[i]);
        else array[keep++] = array[i];
    }
    array[keep] = nullptr;
    return array;
}

bool array_find(char *const *array, const char *text) {
    for (int i = 0; array != nullptr && array[i] != nullptr; i++)
        if (strcmp(array[i], text) == 0) return true;
    return false;
}

char **array_dup(char *const *array) {
    // A deep copy: each string is duplicated; a null array gives null.
    if (array == nullptr) return nullptr;
    int n = array_length(array);
    char **a = array_alloc(n);
    for (int i = 0; i < n; i++) a[i] = xstrdup(array[i]);
    return a;
}

char **cmdline_parse(const char *line) {
    constexpr size_t kWordMax = 255;
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    auto put = [&](char c) {
        // Characters past 255 in one word are dropped, not split into a new word.
        if (word.size() < kWordMax) word += c;
    };
    for (const char *p = line; *p != '\0'; p++) {
        char c = *p;
        if (quote != 0) {
            if (c == quote) quote = 0;
            else put(c);
        } else if (c == '\\') {
            // A backslash as the last character is dropped and ends the scan.
            if (p[1] == '\0') break;
            put(*++p);
            in_word = true;
        } else if (c == '"' || c == '\'') {
            quote = c;
            // Marking the word here lets "" produce an empty word.
            in_word = true;
        } else if (is_blank(c)) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            put(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return to_array(words);
}

void stack_free(STACK_T *node) {
    if (node == nullptr) return;
    while (node->prev != nullptr) node = node->prev;
    while (node != nullptr) {
        // Every node is built with its text; a bare node means a corrupted list.
        VK_ASSERT(node->text != nullptr);
        STACK_T *next = node->next;
        free(node->text);
        free(node);
        node = next;
    }
}

// ---------------------------------------------------------------------------
// Configuration value types

StringList::StringList(const std::string &text, char sep) { parse(text, sep); }

// Unlike pieces, empty parts between separators are kept: "a,,b" gives {"a", "", "b"}. A trailing
// separator adds no entry, and an empty text gives an empty list.
void StringList::parse(const std::string &text, char sep) {
    size_t start = 0;
    while (start < text.size()) {
        size_t cut = text.find(sep, start);
        if (cut == std::string::npos) {
            push_back(text.substr(start));
            break;
        }
        push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
}

bool StringList::has(const std::string &text) const {
    for (const std::string &s : *this)
        if (s == text) return true;
    return false;
}

void StringList::display(const std::string &entry, std::string &buffer) {
    // Each entry is followed by a comma, the last one included.
    buffer += entry;
    buffer += ',';
}

int StringList::show_p(const char *label, const std::string &entry) {
    putlog(LOG_PROFILES, "%s Profile: %s", label, entry.c_str());
    return 1;
}

void StringList::get_strlist(const std::string &entry, std::string &buffer) { buffer = entry; }

Couple::Couple(const std::string &text) : StringList(text, ',') {
    // Exactly two parts: "a,b" is accepted, while "a" or "a,b,c" throws ConfigError.
    if (size() != 2) throw ConfigError();
}

std::string Couple::first() const { return front(); }

std::string Couple::second() const { return back(); }

// ---------------------------------------------------------------------------
// Time

unsigned percent_of(uint64_t part, uint64_t whole) {
    // Zero for an empty part or an empty whole, which also keeps the division below from dividing
    // by zero.
    if (part == 0 || whole == 0) return 0;
    // The remainder times 100, divided by whole, worked out bit by bit of
    // 100 with the running rest kept below whole: part * 100 may not fit 64
    // bits, and no wider type exists on every target.
    const uint64_t r = part % whole;
    uint64_t hundredths = 0, rest = 0;
    // Computes floor(r * 100 / whole) by binary long multiplication over the bits of 100 (binary
    // 1100100). Each step doubles the running value, kept as whole units in hundredths plus rest
    // below whole, then adds r when that bit is set.
    for (int bit = 6; bit >= 0; bit--) {
        hundredths *= 2;
        // rest >= whole - rest tests 2 * rest >= whole without forming 2 * rest, which could
        // overflow.
        if (rest >= whole - rest) {
            rest -= whole - rest;
            hundredths++;
        } else {
            rest *= 2;
        }
        if (((100 >> bit) & 1) == 0) continue;
        // The same trick for rest + r >= whole.
        if (rest >= whole - r) {
            rest -= whole - r;
            hundredths++;
        } else {
            rest += r;
        }
    }
    // Example: part 7 and whole 2 give 3 * 100 + 50 = 350; part 1 and whole 3 give 33.
    return (unsigned)((part / whole) * 100 + hundredths);
}

void localtime_cached(time_t t, struct tm *out) {
    thread_local time_t last = (time_t)-1;
    thread_local struct tm last_tm;
    // Converts only when the second changes, so calls within the same second reuse the last result
    // of this thread.
    if (t != last) {
        localtime_r(&t, &last_tm);
        last = t;
    }
    *out = last_tm;
}

const TimeText &localtime_text(TimeText &cache, const char *format, time_t t) {
    // The format is compared by pointer, not by content, so the same text at another address is
    // formatted again.
    if (t != cache.t || format != cache.format) {
        struct tm local;
        localtime_cached(t, &local);
        // strftime returns 0 when the result does not fit, which leaves an empty text.
        cache.len = strftime(cache.text, sizeof cache.text, format, &local);
        cache.text[cache.len] = '\0';
        cache.t = t;
        cache.format = format;
    }
    return cache;
}

int64_t now_ms() {
    struct timespec ts;
    // CLOCK_MONOTONIC exists on every Linux; a failure is a broken platform.
    VK_ASSERT(clock_gettime(CLOCK_MONOTONIC, &ts) == 0);
    // Monotonic milliseconds, suited to intervals rather than wall-clock times.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

time_t utc_time(time_t *out) {
    time_t t = time(nullptr) + gmtoffset;
    if (out != nullptr) *out = t;
    return t;
}

time_t local_mktime(struct tm *tm) { return mktime(tm) - gmtoffset; }

namespace {

const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kWeekdaysLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n digits at *p.
bool date_digits(const char **p, int n, int *value) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if ((*p)[i] < '0' || (*p)[i] > '9') return false;
        v = v * 10 + ((*p)[i] - '0');
    }
    *p += n;
    *value = v;
    return true;
}

bool date_literal(const char **p, const char *text) {
    size_t n = strlen(text);
    if (strncmp(*p, text, n) != 0) return false;
    *p += n;
    return true;
}

// One of names, written exactly as HTTP spells it; its index.
bool date_name(const char **p, const char *const *names, int count, int *index) {
    for (int i = 0; i < count; i++) {
        size_t n = strlen(names[i]);
        // A short name must not be the start of a longer word.
        if (strncmp(*p, names[i], n) == 0 && !isalpha((unsigned char)(*p)[n])) {
            *p += n;
            *index = i;
            return true;
        }
    }
    return false;
}

bool date_clock(const char **p, int *hour, int *minute, int *second) {
    return date_digits(p, 2, hour) && date_literal(p, ":") && date_digits(p, 2, minute) &&
           date_literal(p, ":") && date_digits(p, 2, second);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian): the zone
// of the process plays no part.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Counts years from March, so Jan and Feb belong to the year before and a leap day falls at
    // year end. Example: 1970-01-01 gives 0 and 2000-03-01 gives 11017.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int year, int month) {
    // month is 1 to 12.
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Accepts the three date shapes shown below, with blanks allowed before and after; any other text
// gives false. The weekday name is matched but not checked against the date.
bool http_date_read(const char *text, time_t *out) {
    if (text == nullptr) return false;
    const char *p = text;
    while (*p == ' ' || *p == '\t') p++;
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    bool ok = false;
    const bool short_name = date_name(&p, kWeekdays, 7, &weekday);
    // The character after a short weekday name chooses between the comma form and the
    // space-separated form.
    if (short_name && *p == ',') {
        // "Sun, 06 Nov 1994 08:49:37 GMT"
        ok = date_literal(&p, ", ") && date_digits(&p, 2, &day) && date_literal(&p, " ") &&
             date_name(&p, kMonths, 12, &month) && date_literal(&p, " ") &&
             date_digits(&p, 4, &year) && date_literal(&p, " ") &&
             date_clock(&p, &hour, &minute, &second) && date_literal(&p, " GMT");
    } else if (short_name && *p == ' ') {
        // "Sun Nov  6 08:49:37 1994"
        ok = date_literal(&p, " ") && date_name(&p, kMonths, 12, &month) && date_literal(&p, " ");
        // This form pads a one-digit day with a space, as in "Nov  6".
        if (ok && *p == ' ') {
            p++;
            ok = date_digits(&p, 1, &day);
        } else if (ok) {
            ok = date_digits(&p, 2, &day);
        }
        ok = ok && date_literal(&p, " ") && date_clock(&p, &hour, &minute, &second) &&
             date_literal(&p, " ") && date_digits(&p, 4, &year);
    } else if (!short_name && date_name(&p, kWeekdaysLong, 7, &weekday)) {
        // "Sunday, 06-Nov-94 08:49:37 GMT"
        int yy = 0;
        ok = date_literal(&p, ", ") && date_digits(&p, 2, &day) && date_literal(&p, "-") &&
             date_name(&p, kMonths, 12, &month) && date_literal(&p, "-") &&
             date_digits(&p, 2, &yy) && date_literal(&p, " ") &&
             date_clock(&p, &hour, &minute, &second) && date_literal(&p, " GMT");
        // Places the two-digit year in the current UTC century and moves it back 100 years when it
        // lands more than 50 years ahead. Example: with the year ending in 30 and yy 94, the year
        // first lands 64 years ahead and goes back a century.
        if (ok) {
            time_t now = time(nullptr);
            struct tm today;
            gmtime_r(&now, &today);
            const int this_year = today.tm_year + 1900;
            year = this_year - this_year % 100 + yy;
            if (year > this_year + 50) year -= 100;
        }
    }
    if (!ok) return false;
    while (*p == ' ' || *p == '\t') p++;
    if (*p != '\0') return false;
    // Month names are read as index 0 to 11; the day check and days_from_civil need 1 to 12.
    month += 1;
    // The day is checked against its month, so 31 Feb is refused; a second of 60 is allowed.
    if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
        return false;
    // Computed from the civil date alone, without the process time zone.
    const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    *out = (time_t)seconds + gmtoffset;
    return true;
}

int64_t timeval_diff_ms(const struct timeval *a, const struct timeval *b) {
    // b minus a, truncated toward zero: a at 1.5 s and b at 2.2004 s give 700.
    int64_t us = (static_cast<int64_t>(b->tv_sec) - a->tv_sec) * 1000000 +
                 (static_cast<int64_t>(b->tv_usec) - a->tv_usec);
    return us / 1000;
}

long timeval_cmp(const struct timeval *a, const struct timeval *b) {
    // Only the sign is meaningful: negative when a is earlier.
    if (a->tv_sec != b->tv_sec) return static_cast<long>(a->tv_sec - b->tv_sec);
    return static_cast<long>(a->tv_usec - b->tv_usec);
}

char *timeval_to_string(const struct timeval *duration) {
    long s = duration->tv_sec;
    char out[64];
    // Hours are not wrapped at 24, and the fraction is in hundredths: 3725.5 s gives
    // "01:02:05.50".
    snprintf(out, sizeof out, "%.2ld:%.2ld:%.2ld.%.2ld", s / 3600, s / 60 % 60, s % 60,
             static_cast<long>(duration->tv_usec / 10000));
    return xstrdup(out);
}

namespace {
// A field's lower and upper bound paired with the current value.
struct Component {
    const tm_part *low;
    const tm_part *high;
    int now;
};

void components(const struct tm *tm, const tm_partial *low, const tm_partial *high,
                Component out[6]) {
    // The order, from year down to minute, is the significance that in_absolutetimerange compares
    // in.
    out[0] = {&low->year, &high->year, tm->tm_year};
    out[1] = {&low->mon, &high->mon, tm->tm_mon};
    out[2] = {&low->mday, &high->mday, tm->tm_mday};
    out[3] = {&low->wday, &high->wday, tm->tm_wday};
    out[4] = {&low->hour, &high->hour, tm->tm_hour};
    out[5] = {&low->min, &high->min, tm->tm_min};
}
}  // namespace

bool in_absolutetimerange(const struct tm *tm, const tm_partial *low, const tm_partial *high) {
    Component c[6];
    components(tm, low, high, c);
    // Compares set fields from most to least significant: the first field above its bound proves
    // tm is past low, and one below it proves tm is before. Unset fields are skipped.
    for (const Component &x : c) {
        if (!x.low->set) continue;
        if (x.now < x.low->value) return false;
        if (x.now > x.low->value) break;
    }
    // The same for the upper bound. Example: low 9:30 and high 17:00 with now at 10:05 pass, since
    // 10 > 9 ends the first loop and 10 < 17 ends the second.
    for (const Component &x : c) {
        if (!x.high->set) continue;
        if (x.now > x.high->value) return false;
        if (x.now < x.high->value) return true;
    }
    return true;
}

bool in_alltimerange(const struct tm *tm, const tm_partial *low, const tm_partial *high) {
    Component c[6];
    components(tm, low, high, c);
    // Each set field must lie in its own range independently. Example: hours 9 to 17 and minutes 0
    // to 30 refuse 10:45, which in_absolutetimerange would accept.
    for (const Component &x : c) {
        if (x.low->set && x.now < x.low->value) return false;
        if (x.high->set && x.now > x.high->value) return false;
    }
    return true;
}

const char *month_name(int n) {
    static const char *const kNames[] = {"January", "February", "March",     "April",
                                         "May",     "June",     "July",      "August",
                                         "September", "October", "November", "December"};
    // 1 is January.
    return n >= 1 && n <= 12 ? kNames[n - 1] : "Invalid";
}

const char *weekday_name(int n) {
    static const char *const kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
    // 1 is Sunday.
    return n >= 1 && n <= 7 ? kNames[n - 1] : "Invalid";
}

// ---------------------------------------------------------------------------
// Texts for protocols and pages

const char *code_to_error(int status) {
    // Reason text for a status code; 401 and 407 share one, and any other code gives "Unknown".
    switch (status) {
    case 200: return "OK";
    case 301: return "Document Moved";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401:
    case 407: return "Authentication required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Service Temporarily Unavailable";
    case 503: return "Connection Failed";
    default: return "Unknown";
    }
}

const char *error_to_template(int code) {
    // Negative error codes map to template names; any other code gives "unknown".
    switch (code) {
    case -4: return "badauth";
    case -3: return "nodns";
    case -2: return "noconnect";
    default: return "unknown";
    }
}

int protocol_port(const char *scheme) {
    // Default port by case-insensitive scheme; 0 for null or any other scheme.
    if (scheme == nullptr) return 0;
    if (strcasecmp(scheme, "http") == 0) return 80;
    if (strcasecmp(scheme, "ftp") == 0) return 21;
    return 0;
}

char *filesize(uint64_t bytes) {
    static const char *const kUnits[] = {"B", "KB", "MB", "GB"};
    double v = static_cast<double>(bytes);
    int unit = 0;
    // Divides by 1024 up to GB at most: 1536 gives "1.5 KB", while 2^40 stays at "1024.0 GB".
    for (uint64_t limit = 1024; unit < 3 && bytes >= limit; limit *= 1024) {
        v /= 1024;
        unit++;
    }
    char out[64];
    snprintf(out, sizeof out, "%.1f %s", v, kUnits[unit]);
    return xstrdup(out);
}

void md5_string(const char *text, char out[33]) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest cannot fail for MD5 short of a broken library.
    VK_ASSERT(EVP_Digest(text, strlen(text), md, &len, EVP_md5(), nullptr) == 1 && len == 16);
    // Lowercase hex, two characters per digest byte, so out needs 33 bytes with the terminator.
    for (unsigned i = 0; i < 16; i++) {
        out[2 * i] = kHex[md[i] >> 4];
        out[2 * i + 1] = kHex[md[i] & 15];
    }
    out[32] = '\0';
}

char *ftpport_create(const struct sockaddr_in *address) {
    // The address bytes are read in network order straight from s_addr, so they print in dotted
    // order.
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&address->sin_addr.s_addr);
    unsigned port = ntohs(address->sin_port);
    char out[64];
    snprintf(out, sizeof out, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], port >> 8, port & 255);
    LOG_DEBUGF("ftp: ftpport_create: %s", out);
    return xstrdup(out);
}

struct sockaddr_in *ftpport_parse(const char *text) {
    // Pieces cut at every comma, empty ones included, so "1,,2" is refused.
    int n[6];
    int count = 0;
    const char *p = text;
    for (;;) {
        while (*p == ' ') p++;
        // A piece must start with a digit, and a seventh number is refused.
        if (*p < '0' || *p > '9' || count == 6) return nullptr;
        int v = 0;
        while (*p >= '0' && *p <= '9' && v <= 255) v = v * 10 + (*p++ - '0');
        if (v > 255) return nullptr;  // a byte that would wrap names another host
        n[count++] = v;
        while (*p == ' ') p++;
        // Parsing ends at the first character that is not a comma; any text after the sixth number
        // is ignored.
        if (*p != ',') break;
        p++;
    }
    // The last number may be followed by the reply's closing text, ")." say.
    if (count != 6) return nullptr;
    // Example: "192,168,1,2,4,1" gives port 4 * 256 + 1 = 1025; the result is released with free.
    auto *sa = static_cast<struct sockaddr_in *>(xmalloc(sizeof(struct sockaddr_in)));
    if (sa == nullptr) VK_FATAL_ALLOC(sizeof(struct sockaddr_in));
    sa->sin_family = AF_INET;
    unsigned char *a = reinterpret_cast<unsigned char *>(&sa->sin_addr.s_addr);
    for (int i = 0; i < 4; i++) a[i] = static_cast<unsigned char>(n[i]);
    sa->sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
    return sa;
}

unsigned mode_parse(const char *text) {
    // The first character is skipped, and a text under ten characters gives 0. Example:
    // "-rwxr-xr--" gives 0754.
    if (strnlen(text, 10) < 10) return 0;
    unsigned m = 0;
    if (text[1] == 'r') m |= S_IRUSR;
    if (text[2] == 'w') m |= S_IWUSR;
    if (text[3] == 'x') m |= S_IXUSR;
    if (text[3] == 's') m |= S_IXUSR | S_ISUID;
    if (text[4] == 'r') m |= S_IRGRP;
    if (text[5] == 'w') m |= S_IWGRP;
    if (text[6] == 'x') m |= S_IXGRP;
    if (text[6] == 'S') m |= S_IXGRP | S_ISGID;
    if (text[7] == 'r') m |= S_IROTH;
    if (text[8] == 'w') m |= S_IWOTH;
    if (text[9] == 'x') m |= S_IXOTH;
    if (text[9] == 't') m |= S_IXOTH | S_ISVTX;
    return m;
}

char *mode_create(unsigned mode) {
    char out[11];
    // The type character is always written as '-'.
    out[0] = '-';
    out[1] = (mode & S_IRUSR) ? 'r' : '-';
    out[2] = (mode & S_IWUSR) ? 'w' : '-';
    out[3] = (mode & S_ISUID) ? 's' : (mode & S_IXUSR) ? 'x' : '-';
    out[4] = (mode & S_IRGRP) ? 'r' : '-';
    out[5] = (mode & S_IWGRP) ? 'w' : '-';
    out[6] = (mode & S_ISGID) ? 'S' : (mode & S_IXGRP) ? 'x' : '-';
    out[7] = (mode & S_IROTH) ? 'r' : '-';
    out[8] = (mode & S_IWOTH) ? 'w' : '-';
    out[9] = (mode & S_ISVTX) ? 't' : (mode & S_IXOTH) ? 'x' : '-';
    out[10] = '\0';
    return xstrdup(out);
}

char *path_to_url(const char *path) {
    // Path levels come from the client's URL: escaped so that a quote or an
    // angle bracket in a name cannot break out of the link.
    std::vector<std::string> levels = pieces(path, '/');
    std::string out;
    if (!levels.empty()) out = "<a href=\"/\">/</a>";
    std::string acc = "/";
    for (const std::string &level : levels) {
        acc += level + "/";
        out += "<a href=\"";
        out += string_html(acc);
        out += "\">";
        out += string_html(level);
        out += "/</a>";
    }
    return string_to_heap(out);
}

char *resolve_path(const char *path) {
    // A text without any slash is returned unchanged.
    if (strchr(path, '/') == nullptr) return xstrdup(path);
    std::vector<std::string> kept;
    for (const std::string &level : pieces(path, '/')) {
        if (level == ".") continue;
        if (level == "..") {
            // ".." at the top is dropped, so the result never climbs above "/".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(level);
    }
    std::string out;
    for (const std::string &level : kept) out += "/" + level;
    size_t len = strlen(path);
    // The result always starts with "/" and keeps a trailing slash. Example: "a/./b/../c/" gives
    // "/a/c/", and "/../" gives "/".
    if (out.empty() || path[len - 1] == '/') out += "/";
    return string_to_heap(out);
}

char *url_encode(const char *text, size_t n) {
    std::string out;
    size_t len = strnlen(text, n);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Spaces become '+'. Letters, digits, ",-./" and bytes of 0x80 or more are kept, and
        // everything else becomes lowercase %xx: "a b&c" gives "a+b%26c".
        if (c == ' ') {
            out += '+';
        } else if (isalnum(c) || c == ',' || c == '-' || c == '.' || c == '/' || c >= 128) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return string_to_heap(out);
}

std::string percent_encode(const std::string &text) {
    static const char kUpperHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only letters, digits and "-._~" are kept; everything else, space included, becomes
        // uppercase %XX.
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        }
    }
    return out;
}

char *url_decode(const char *text, size_t n) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        // Valid only for hex digits, which the caller checks before using it.
        return lower(c) - 'a' + 10;
    };
    size_t len = strnlen(text, n);
    // Decoding never lengthens the text: one block of the input's size.
    char *out = static_cast<char *>(xmalloc(len + 1));
    if (out == nullptr) VK_FATAL_ALLOC(len + 1);
    size_t w = 0;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        // A '%' is decoded only when two hex digits follow; otherwise it is copied as is. Example:
        // "a%2Fb+c" gives "a/b c", and "%4" stays "%4".
        if (c == '%' && i + 2 < len && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out[w++] = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            out[w++] = ' ';
        } else {
            out[w++] = c;
        }
    }
    out[w] = '\0';
    return out;
}

int string_utf8_char(const char *p, size_t n) {
    // Returns the byte length of a valid UTF-8 sequence at p, or 0 for no bytes, a bad lead byte,
    // a short or broken sequence or an invalid code point. Example: C3 A9 gives 2, and C0 80 gives
    // 0 because C0 is no lead byte.
    if (n == 0) return 0;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    const unsigned c = u[0];
    if (c < 0x80) return 1;
    int len;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    else return 0;
    if (n < (size_t)len) return 0;
    // Keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 or 4.
    unsigned code = c & (0x3F >> (len - 1));
    for (int i = 1; i < len; i++) {
        if ((u[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (u[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return len;
}

bool string_is_utf8(const char *p, size_t n) {
    // A zero byte counts as a valid one-byte character.
    for (size_t at = 0; at < n;) {
        int len = string_utf8_char(p + at, n - at);
        if (len == 0) return false;
        at += (size_t)len;
    }
    return true;
}

std::string string_html(const std::string &text, int flags, int linelength) {
    static const char kRegexChars[] = "';.?/\\[]{}()+*$|";
    // Line breaking is on only when flags is STRING_HTML_NEWLINES alone and linelength is
    // positive.
    bool breaks = flags == STRING_HTML_NEWLINES && linelength > 0;
    int run = 0;
    std::string out;
    const size_t n = text.size();
    for (size_t at = 0; at < n;) {
        const char c = text[at];
        // One character: a whole UTF-8 sequence, or one byte that starts none.
        int len = string_utf8_char(text.data() + at, n - at);
        // A byte that starts no valid sequence is handled as one character.
        if (len == 0) len = 1;
        switch (c) {
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\n':
            if (flags & STRING_HTML_NEWLINES) out += "<br>";
            else out += c;
            break;
        case ' ':
            if (flags & STRING_HTML_BLANKS) out += "&nbsp;";
            else out += c;
            break;
        case '\'':
            if (flags & STRING_HTML_APOSTROPHE) {
                out += "&#39;";
                break;
            }
            [[fallthrough]];
        default:
            // Only single-byte characters from kRegexChars get a backslash; '\0' is excluded
            // because strchr would match the list's terminator.
            if (len == 1 && (flags & STRING_HTML_REGEX) && c != '\0' &&
                strchr(kRegexChars, c) != nullptr)
                out += '\\';
            out.append(text.data() + at, (size_t)len);
        }
        at += (size_t)len;
        if (!breaks) continue;
        // run counts characters since the last space or newline. With linelength 3, "abcdef" gives
        // "abc<br>def<br>".
        if (c == ' ' || c == '\n') {
            run = 0;
        } else if (++run >= linelength) {
            out += "<br>";
            run = 0;
        }
    }
    return out;
}

std::string string_html(const char *text, int flags, int linelength) {
    // A null text gives an empty string.
    return text != nullptr ? string_html(std::string(text), flags, linelength) : std::string();
}

char *string_to_html(const char *text, int flags, int linelength) {
    return string_to_heap(string_html(text, flags, linelength));
}

// ---------------------------------------------------------------------------
// Template variables

void variables_parse(std::map<std::string, std::string> &variables, Filebuf *buffer) {
    // Replaces each @name@ with its value, and "@@" with "@". A name not yet in the map is added
    // with an empty value, so the map collects every referenced name. Example: "Hi @USER@, @@"
    // with USER "bob" gives "Hi bob, @".
    const char *in = buffer->data;
    const int size = buffer->size;
    std::string out;
    out.reserve(static_cast<size_t>(size));
    for (int i = 0; i < size; i++) {
        if (in[i] != '@') {
            out += in[i];
            continue;
        }
        if (i + 1 < size && in[i + 1] == '@') {
            out += '@';
            i++;
            continue;
        }
        int start = i + 1;
        int end = start;
        while (end < size && in[end] != '@') end++;
        std::string name(in + start, end - start);
        // A lone '@' at the very end names nothing: no empty-named variable.
        if (name.empty()) break;
        auto it = variables.find(name);
        if (it == variables.end()) it = variables.emplace(name, std::string()).first;
        // An unterminated name is not a variable reference: it gives nothing.
        if (end < size) out += it->second;
        // For a name with no closing '@', the text from the '@' on is dropped, though the name is
        // still added.
        i = end;  // the closing '@', or the end of the bytes
    }
    // Filebuf sizes are int, so a larger result leaves the buffer unchanged.
    if (out.size() > static_cast<size_t>(INT_MAX)) {
        putlog(LOG_ERROR, "variables: substituted text exceeds %d bytes, left unchanged", INT_MAX);
        return;
    }
    Filebuf fresh;
    // A failed Add leaves the buffer unchanged; an empty result swaps in an empty Filebuf.
    if (!out.empty() && !fresh.Add(out.data(), static_cast<int>(out.size()))) return;
    buffer->Swap(&fresh);
}

void hostent_free(HOSTENT *host) {
    if (host == nullptr) return;
    // A HOSTENT is only ever built with its address block.
    VK_ASSERT(host->address != nullptr);
    free(host->address);
    host->address = nullptr;
    free(host);
}

char *string_to_heap(const std::string &s) {
    char *p = static_cast<char *>(xmalloc(s.size() + 1));
    if (p == nullptr) VK_FATAL_ALLOC(s.size() + 1);
    // All of the string's bytes are copied, embedded zeros included, and a terminator is added.
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

std::string string_vprintf(const char *format, va_list ap) {
    va_list again;
    // The first vsnprintf only measures and uses up ap, so the copy feeds the second.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    std::string out;
    // An empty result or a formatting error gives "".
    if (n > 0) {
        // One more byte for the terminator that vsnprintf writes, then trimmed off.
        out.resize((size_t)n + 1);
        vsnprintf(&out[0], out.size(), format, again);
        out.resize((size_t)n);
    }
    va_end(again);
    return out;
}

std::string string_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = string_vprintf(format, ap);
    va_end(ap);
    return out;
}
