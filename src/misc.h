#pragma once
// String, list and time helpers shared by every unit, and the substitution
// of template variables.  Unless a contract says otherwise, a char* result
// is a new heap string that the caller frees with free().
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <sys/time.h>

struct HOSTENT;
struct sockaddr_in;
class Filebuf;

// ---------------------------------------------------------------------------
// Bounded strings

// Copies at most size - 1 characters of src into dst and terminates it; a
// size of 1 gives the empty string, a size of 0 writes nothing (there is no
// room even for the terminator).  Returns dst.  Exported to plug-ins.
char *s_strncpy(char *dst, const char *src, size_t size);
// Appends src so that dst holds at most size - 1 characters, terminated; an
// existing text of size - 1 or more characters is cut to size - 1; a size of
// 1 empties dst, a size of 0 writes nothing.  Returns dst.  Exported.
char *s_strncat(char *dst, const char *src, size_t size);
// Heap copy of s (embedded NULs kept), terminated; failure is fatal.  The
// caller frees it with free().
char *string_to_heap(const std::string &s);
// printf into a std::string of any length.
std::string string_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char *format, va_list ap);
// Length of text, at most n.
size_t s_strnlen(const char *text, size_t n);
// First place of needle in text ignoring case; an empty needle matches at the
// start of a non-empty text; null when absent and always for an empty text.
// The result points into text.
const char *s_strcasestr(const char *text, const char *needle);
// Lower-cases text in place; returns it.
char *string_tolower(char *text);
// A whole number in decimal, as printf's %d, %u or %lu writes it, without
// printf: for the texts made on every request.
struct DecimalText {
    char text[24];
    size_t length;
    template <typename T>
    explicit DecimalText(T n) {
        char *end = std::to_chars(text, text + sizeof text - 1, n).ptr;
        *end = '\0';
        length = static_cast<size_t>(end - text);
    }
    const char *c_str() const { return text; }
    size_t size() const { return length; }
};

// c in lower case as tolower gives it in the C locale the process keeps,
// without a library call per character.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Extends a heap string (null allowed) by a copy of more (null adds
// nothing); returns the possibly moved string, which the caller now owns.
char *string_append(char *text, const char *more);
// True when the first n characters (fewer at the end of the text) hold only
// blanks and non-printable characters.
bool isempty(const char *text, size_t n);
// True for a non-empty text of digits and exactly three dots (no range check).
bool isip(const char *text);

// ---------------------------------------------------------------------------
// Null-terminated string arrays (char**: heap array of heap strings ending in
// a null entry), freed with array_free.

// Splits at sep; runs of sep count as one and empty pieces are dropped; a
// text that is empty or all separators gives one empty piece.
char **string_break(const char *text, char sep);
// Number of entries; 0 for null.
int array_length(char *const *array);
// Frees the entries and the array; null is fine.
void array_free(char **array);
// Entries joined by sep; empty text for null or an empty array.
char *array_merge(char *const *array, char sep);
// Appends a copy of text (array may be null); returns the grown array, which
// replaces the one passed in.
char **array_add(char **array, const char *text);
// Removes and frees every entry equal to text; returns the array.
char **array_delete(char **array, const char *text);
// True when an entry equals text.
bool array_find(char *const *array, const char *text);
// Copy of the array and its entries; null gives null.
char **array_dup(char *const *array);
// Splits a command line into words: blanks separate; double and single
// quotes group (each ordinary inside the other); a backslash outside quotes
// makes the next character ordinary; quotes and escaping backslashes are
// dropped; a word keeps at most 255 characters.  An empty line gives an
// empty array (never null).
char **cmdline_parse(const char *line);

// A doubly linked list of heap strings, built by Filebuf::to_stack; nodes
// come from xmalloc.
struct STACK_T {
    STACK_T *next = nullptr;
    STACK_T *prev = nullptr;
    char *text = nullptr;  // owned by the node, freed by stack_free
};
// Frees the whole list that node belongs to (any node of it), with the
// texts; null is fine.  A node without text is a broken invariant.
void stack_free(STACK_T *node);

// ---------------------------------------------------------------------------
// Configuration value types

// A list of strings in insertion order: profile lists, string-list fields.
class StringList : public std::list<std::string> {
public:
    using std::list<std::string>::list;
    StringList() = default;
    // Same as parse(text, sep) on an empty list.
    StringList(const std::string &text, char sep);
    // Appends the pieces of text cut at every sep, in order, untrimmed:
    // empty pieces are kept, but a sep at the very end adds no final empty
    // piece ("a,,b" adds three entries, "a," one, "" none).
    void parse(const std::string &text, char sep);
    // True when an entry equals text exactly.
    bool has(const std::string &text) const;
    // Appends entry and "," to buffer (builds comma-joined lists).
    static void display(const std::string &entry, std::string &buffer);
    // Logs "<label> Profile: <entry>" at the profiles mask; returns 1.
    static int show_p(const char *label, const std::string &entry);
    // Copies entry into buffer.
    static void get_strlist(const std::string &entry, std::string &buffer);
};

// A pair written as "first,second".
class Couple : public StringList {
public:
    // Throws ConfigError (convert.h) unless text splits at "," into exactly
    // two entries.
    explicit Couple(const std::string &text);
    std::string first() const;
    std::string second() const;
};

// ---------------------------------------------------------------------------
// Time

// One bound of a time window: each component counts only when set; values
// compare with tm_year, tm_mon, tm_mday, tm_wday, tm_hour and tm_min.
struct tm_part {
    bool set = false;
    int value = 0;
};
struct tm_partial {
    tm_part year;
    tm_part mon;
    tm_part mday;
    tm_part wday;
    tm_part hour;
    tm_part min;
};

// Milliseconds on the monotonic clock: deadlines and idle times that the
// wall clock, when it is set, must neither shorten nor stretch.
int64_t now_ms();
// localtime_r, remembered per thread for the last second asked: log lines
// stamp the local time many times a second, and localtime_r takes a lock
// that every thread shares.
void localtime_cached(time_t t, struct tm *out);
// The local time t as strftime formats it, kept by the caller's cache (one
// per call site and thread) and formatted again only when the second or the
// format changes: log lines are stamped many times a second.
struct TimeText {
    time_t t = (time_t)-1;
    const char *format = nullptr;
    size_t len = 0;
    char text[64] = "";
};
const TimeText &localtime_text(TimeText &cache, const char *format, time_t t);
// Current time plus gmtoffset; also stored through out when it is given.
time_t utc_time(time_t *out = nullptr);
// mktime(tm) minus gmtoffset.
time_t local_mktime(struct tm *tm);
// Reads an HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37
// GMT", "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year more than 50
// years ahead is taken from the century before) and "Sun Nov  6 08:49:37
// 1994", with blanks around it allowed.  Second 60 counts.  *out gets the
// moment on the utc_time clock (the real moment plus gmtoffset, whatever
// the local zone).  false, *out untouched, for any other text, a null one
// or an impossible date.
bool http_date_read(const char *text, time_t *out);
// Milliseconds from a to b (the microsecond difference divided by 1000).
int64_t timeval_diff_ms(const struct timeval *a, const struct timeval *b);
// a - b: the seconds' difference, else the microseconds' (negative, 0, positive).
long timeval_cmp(const struct timeval *a, const struct timeval *b);
// "hh:mm:ss.cc" of a duration (hours may exceed two digits).
char *timeval_to_string(const struct timeval *duration);
// One-off window: tm lies between low and high inclusive, comparing the set
// components lexicographically (year, month, day, weekday, hour, minute).
bool in_absolutetimerange(const struct tm *tm, const tm_partial *low, const tm_partial *high);
// Recurring window: every set component of tm lies within the same
// components of both bounds, each on its own.
bool in_alltimerange(const struct tm *tm, const tm_partial *low, const tm_partial *high);
// "January" for 1 .. "December" for 12, else "Invalid".  Static text.
const char *month_name(int n);
// "Sunday" for 1 .. "Saturday" for 7, else "Invalid".  Static text.
const char *weekday_name(int n);

// ---------------------------------------------------------------------------
// Texts for protocols and pages

// Reason text of an HTTP status of responses the proxy builds.  Static text.
const char *code_to_error(int status);
// Template name of a connection error code: -4 "badauth", -3 "nodns",
// -2 "noconnect", else "unknown".  Static text.
const char *error_to_template(int code);
// Default port of a scheme, ignoring case: http 80, ftp 21, else 0.
int protocol_port(const char *scheme);
// Whole percentage of part in whole, rounded down; 0 when either is 0.
// Exact for any 64-bit sizes (no overflow of part * 100).
unsigned percent_of(uint64_t part, uint64_t whole);
// "%.1f %s" with B, KB, MB or GB (steps of 1024).
char *filesize(uint64_t bytes);
// MD5 of text as 32 lower-case hex digits into out (33 bytes).
void md5_string(const char *text, char out[33]);
// FTP "h1,h2,h3,h4,p1,p2" of an IPv4 socket address.
char *ftpport_create(const struct sockaddr_in *address);
// The reverse: exactly six comma-separated numbers of 0 to 255 give a new
// socket address (free with free()); anything else gives null.
struct sockaddr_in *ftpport_parse(const char *text);
// Mode bits of an FTP listing permission text such as "drwxr-xr-x"; a text
// shorter than 10 characters gives 0.
unsigned mode_parse(const char *text);
// The reverse: a new 10-character text beginning '-'.
char *mode_create(unsigned mode);
// Breadcrumb links, one per directory level of path, for FTP listings; the
// names and paths are HTML-escaped.
char *path_to_url(const char *path);
// Normalises a path that holds a '/': drops "." levels, lets ".." drop the
// level before it (never above the root), joins behind a leading '/' and
// keeps a trailing '/'.  A text without '/' comes back unchanged.
char *resolve_path(const char *path);
// URL-encodes at most the first n characters: blank -> "+"; letters, digits,
// ", - . /" and bytes of 128 or more stay; every other byte, '+' included,
// becomes "%" and two lower-case hex digits.
char *url_encode(const char *text, size_t n);
// Every byte of text but the unreserved characters (letters, digits and
// "-._~") as "%" and two upper-case hex digits: a query value, or a path
// segment that reads as nothing but a name.
std::string percent_encode(const std::string &text);
// URL-decodes at most the first n characters: "%" and two hex digits (both
// within the text and n) give that byte, "+" gives a blank, anything else
// stays.
char *url_decode(const char *text, size_t n);
// Flags of the HTML escape; they combine.
enum StringHtmlFlag : int {
    STRING_HTML_PLAIN = 0,       // " < > & only
    STRING_HTML_NEWLINES = 1,    // newline -> "<br>"
    STRING_HTML_BLANKS = 2,      // blank -> "&nbsp;"
    STRING_HTML_REGEX = 4,       // a backslash before each of ' ; . ? / \ [ ] { } ( ) + * $ |
    STRING_HTML_APOSTROPHE = 8,  // ' -> "&#39;", for values inside single-quoted attributes
};
// HTML-escapes " < > & and what flags add.  With flags exactly
// STRING_HTML_NEWLINES and linelength > 0 (the general section's line
// length) a "<br>" also follows every linelength characters without a blank
// or newline; linelength <= 0 adds no such breaks.  Characters are counted
// as UTF-8 sequences (a byte that starts none counts alone), and a break
// never falls inside one.  Every byte of text counts, NULs included; a null
// text is empty.
std::string string_html(const std::string &text, int flags = STRING_HTML_PLAIN,
                        int linelength = 0);
std::string string_html(const char *text, int flags = STRING_HTML_PLAIN, int linelength = 0);
// string_html of text up to its terminator, as a new heap string.
char *string_to_html(const char *text, int flags, int linelength);
// Length in bytes (1 to 4) of the well-formed UTF-8 character at p, of the
// n bytes there; 0 when none starts at p (or n is 0).
int string_utf8_char(const char *p, size_t n);
// Whether the n bytes at p are well-formed UTF-8 throughout.
bool string_is_utf8(const char *p, size_t n);

// ---------------------------------------------------------------------------
// Template variables

// Substitutes "@NAME@" in buffer from variables, in place; "@@" gives "@";
// an unknown name is added to variables with an empty value and gives
// nothing; an unterminated name runs to the end and gives nothing.  Reads
// exactly buffer->size bytes (a Filebuf is not terminated).  The buffer's
// type stays.  A result over INT_MAX bytes is logged and leaves the buffer
// as it was.
void variables_parse(std::map<std::string, std::string> &variables, Filebuf *buffer);

// Frees a resolved address and its record; null is fine; a record without
// its address is a broken invariant.
void hostent_free(HOSTENT *host);
