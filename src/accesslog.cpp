#include "accesslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <charconv>

#include "compat.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "misc.h"
#include "socket.h"

int slogfd = -1;
int elogfd = -1;
volatile int slogflg = 0;
volatile int elogflg = 0;

const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
// The legend has never closed its last quote; files in use start with it.
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
    "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
    "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

namespace {
const char *const kCacheCodes[] = {
    "UNSPECIFIED",      "TCP_HIT",     "TCP_MISS",      "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",
    "TCP_IMS_MISS",     "TCP_DENIED",  "UDP_HIT",       "UDP_MISS",
    "UDP_HIT_OBJ",      "UDP_DENIED",  "UDP_INVALID",
};
const char *const kPeerCodes[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

template <size_t N>
const char *code_name(const char *const (&table)[N], int code) {
    if (code < 0 || (size_t)code >= N) return table[0];
    return table[code];
}

// How each byte goes into a field, outside [0] and inside [1] quotes: as it
// stands, behind a backslash (quotes and backslashes), or as \xNN (control
// bytes and, outside quotes, spaces).
enum EscapeKind : unsigned char { ESC_PLAIN, ESC_BACKSLASH, ESC_HEX };

struct EscapeTable {
    unsigned char kind[2][256];
    constexpr EscapeTable() : kind{} {
        for (int quoted = 0; quoted < 2; quoted++) {
            for (int c = 0; c < 256; c++) {
                unsigned char k = ESC_PLAIN;
                if (c == '"' || c == '\\') k = ESC_BACKSLASH;
                else if (c < 0x20 || c == 0x7f || (!quoted && c == ' ')) k = ESC_HEX;
                kind[quoted][c] = k;
            }
        }
    }
};
constexpr EscapeTable kEscape;

// The most bytes one value byte becomes.
constexpr size_t ESCAPE_GROWTH = 4;
// Room for any number DecimalText writes.
constexpr size_t NUMBER_ROOM = sizeof(DecimalText::text);

// Writes value escaped at out; returns the end.  out must have room for
// ESCAPE_GROWTH bytes per value byte.
char *escape_to(char *out, const std::string &value, int quoted_field) {
    const unsigned char *kind = kEscape.kind[quoted_field ? 1 : 0];
    const unsigned char *s = reinterpret_cast<const unsigned char *>(value.data());
    const unsigned char *end = s + value.size();
    // Eight bytes at a time while none needs escaping: a byte below 0x20
    // (0x21 outside quotes, for the blank), 0x7f, a quote or a backslash.
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t below = ones * (quoted_field ? 0x20 : 0x21);
    while (end - s >= 8) {
        uint64_t w;
        memcpy(&w, s, 8);
        const uint64_t del = w ^ (ones * 0x7f), quote = w ^ (ones * '"'),
                       slash = w ^ (ones * '\\');
        const uint64_t odd = ((w - below) & ~w) | ((del - ones) & ~del) |
                             ((quote - ones) & ~quote) | ((slash - ones) & ~slash);
        if ((odd & highs) != 0) break;
        memcpy(out, s, 8);
        out += 8;
        s += 8;
    }
    for (; s < end; s++) {
        const unsigned char c = *s;
        switch (kind[c]) {
        case ESC_PLAIN:
            *out++ = (char)c;
            break;
        case ESC_BACKSLASH:
            *out++ = '\\';
            *out++ = (char)c;
            break;
        default: {
            static const char digits[] = "0123456789abcdef";
            *out++ = '\\';
            *out++ = 'x';
            *out++ = digits[c >> 4];
            *out++ = digits[c & 15];
            break;
        }
        }
    }
    return out;
}

// The line is written straight into a buffer sized beforehand for the
// worst case (every value byte escaped, every number at its longest), so
// that no field needs a check or a call of its own.
struct LineBuilder {
    char *p;
    LineBuilder &bare(const std::string &v) { p = escape_to(p, v, 0); return *this; }
    LineBuilder &quoted(const std::string &v) { p = escape_to(p, v, 1); return *this; }
    template <size_t N>
    LineBuilder &text(const char (&t)[N]) {
        memcpy(p, t, N - 1);
        p += N - 1;
        return *this;
    }
    LineBuilder &name(const char *t) {
        const size_t n = strlen(t);
        memcpy(p, t, n);
        p += n;
        return *this;
    }
    template <typename T>
    LineBuilder &num(T n) {
        p = std::to_chars(p, p + NUMBER_ROOM, n).ptr;
        return *this;
    }
    // Seconds and milliseconds, as "%llu.%.3d" writes them.
    LineBuilder &stamp(const struct timeval &t) {
        num((unsigned long long)t.tv_sec);
        *p++ = '.';
        const int ms = (int)(t.tv_usec / 1000);
        if (ms >= 0 && ms < 100) {
            *p++ = '0';
            if (ms < 10) *p++ = '0';
        }
        return num(ms);
    }
};

// Room for a line's fixed text, names and numbers beside its escaped values.
constexpr size_t LINE_FIXED_ROOM = 256 + 8 * NUMBER_ROOM;

// Gives line room for a line of values of the given total size and returns
// where the line starts.
char *line_open(std::string &line, size_t values) {
    line.resize(LINE_FIXED_ROOM + values * ESCAPE_GROWTH);
    return &line[0];
}

void line_close(std::string &line, const LineBuilder &b) {
    line.resize((size_t)(b.p - line.data()));
}

// Set when a rotation renamed the file and its new file is not open yet.
int slog_reopen = 0;
int elog_reopen = 0;

// Opens the file for appending; logfile_lock must NOT be held (the open
// wrapper may free the pools and log when descriptors run out).
int open_log(const char *name) {
    return s_open64(name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

void write_line(const LogFile &f, const std::string &line) {
    if (f.name[0] == '\0') return;
    logfile_write(f, line.data(), line.size(), open_log);
}
}  // namespace

std::string accesslog_escape(const std::string &value, int quoted_field) {
    std::string out(value.size() * ESCAPE_GROWTH, '\0');
    out.resize((size_t)(escape_to(&out[0], value, quoted_field) - out.data()));
    return out;
}

const char *accesslog_cachecode_name(int code) { return code_name(kCacheCodes, code); }
const char *accesslog_peercode_name(int code) { return code_name(kPeerCodes, code); }

LogEntry::LogEntry() { Reset(); }

void LogEntry::Reset() {
    gettimeofday(&start, nullptr);
    if (client_address.empty() && client != "-") client_address = client;
    client = client_address.empty() ? "-" : client_address;
    username = "-";
    useragent = "-";
    referer = "-";
    cachecode_value = 0;
    peercode_value = 0;
    status = 0;
    size = 0;
    url = "-";
    peer = "-";
    mime = "-";
    filter = "-";
    reason = "-";
    profiles = "-";
}

const char *LogEntry::cachecode() const { return accesslog_cachecode_name(cachecode_value); }
const char *LogEntry::peercode() const { return accesslog_peercode_name(peercode_value); }

namespace {

// Build / apache_Build into line, whose text is replaced.
void build_into(LogEntry &e, std::string &line) {
    gettimeofday(&e.end, nullptr);
    const size_t values = e.client.size() + e.method.size() + e.url.size() + e.username.size() +
                          e.peer.size() + e.mime.size();
    LineBuilder b{line_open(line, values)};
    b.text("\n").stamp(e.start).text(" ").num(timeval_diff_ms(&e.start, &e.end)).text(" ");
    b.bare(e.client);
    b.text(" ").name(e.cachecode()).text("/").num(e.status).text(" ").num(e.size).text(" ");
    b.bare(e.method).text(" ").bare(e.url).text(" ").bare(e.username).text(" ");
    b.name(e.peercode()).text("/").bare(e.peer).text(" ").bare(e.mime);
    line_close(line, b);
}

void apache_build_into(LogEntry &e, std::string &line) {
    gettimeofday(&e.end, nullptr);
    thread_local TimeText stamp;
    const char *date = localtime_text(stamp, "[%d/%b/%Y:%H:%M:%S]", time(nullptr)).text;
    const size_t values = 2 * (e.interface.size() + e.port.size()) + e.client.size() +
                          e.username.size() + e.method.size() + e.url.size() + e.referer.size() +
                          e.useragent.size() + e.mime.size() + e.filter.size() + e.reason.size() +
                          e.profiles.size() + strlen(date);
    LineBuilder b{line_open(line, values)};
    b.text("\n\"").stamp(e.start).text("-").num(e.clientid).text("-");
    b.quoted(e.interface).text("-").quoted(e.port).text("\" ");
    b.num(timeval_diff_ms(&e.start, &e.end)).text(" ").bare(e.client);
    b.text(" \"").quoted(e.username).text("\" \"").num(e.clientid).text("\" ").name(date);
    b.text(" \"").quoted(e.method).text(" ").quoted(e.url).text("\" ").num(e.status);
    b.text(" ").num(e.size);
    b.text(" \"").quoted(e.referer).text("\" \"").quoted(e.useragent).text("\" ").bare(e.mime);
    b.text(" \"").quoted(e.filter).text(" ").quoted(e.reason).text("\" \"").quoted(e.profiles);
    b.text("\"");
    b.text(" \"").quoted(e.interface).text(":").quoted(e.port).text("\"");
    line_close(line, b);
}

}  // namespace

std::string LogEntry::Build() {
    std::string line;
    build_into(*this, line);
    return line;
}

std::string LogEntry::apache_Build() {
    std::string line;
    apache_build_into(*this, line);
    return line;
}

namespace {

// The room a worker keeps for its next line; a longer one (long URLs and
// agents, escaped fourfold) is given back at once, so that hundreds of
// workers do not each hold what their longest request needed.
constexpr size_t LINE_KEPT = 16384;

// Each worker keeps the text of its last line: a line is built without an
// allocation of its own once the thread has written one as long.
void build_and_write(LogEntry &e, void (*build)(LogEntry &, std::string &), const LogFile &f) {
    thread_local std::string line;
    build(e, line);
    write_line(f, line);
    if (line.capacity() > LINE_KEPT) std::string().swap(line);
}

}  // namespace

void LogEntry::Write() {
    build_and_write(*this, build_into,
                    {slogfile, &slogfd, &slogflg, access_legend, &slog_reopen, &access_log_batch});
}

void LogEntry::apache_Write() {
    build_and_write(*this, apache_build_into, {elogfile, &elogfd, &elogflg, apache_legend,
                                               &elog_reopen, &extended_log_batch});
}

// ---- counting the body sent ----

namespace {

// States of the chunked framing as it is written.
enum BodyFraming { FRAME_SIZE, FRAME_EXTENSION, FRAME_DATA, FRAME_DATA_END, FRAME_TRAILER, FRAME_DONE };

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int body_written(void *data, int len, char *bytes) {
    static_cast<AccessBodyCount *>(data)->feed(bytes, len);
    return 0;
}

}  // namespace

AccessBodyCount::AccessBodyCount(Socket **client, LogEntry *entry, bool chunked)
    : where_(client), entry_(entry), chunked_(chunked) {
    socket_ = client != nullptr ? *client : nullptr;
    if (socket_ != nullptr) id_ = socket_->CallBackAdd(body_written, this, SOCKET_EVENT_WRITE);
}

AccessBodyCount::~AccessBodyCount() {
    // A client socket given up during the body is gone with its callbacks.
    if (socket_ != nullptr && *where_ == socket_) socket_->CallBackRemove(id_);
}

int64_t AccessBodyCount::feed(const char *bytes, int len) {
    if (bytes == nullptr || len <= 0) return 0;
    if (!chunked_) {
        entry_->size += len;
        return len;
    }
    // The framing this proxy writes is well formed; anything odd in it only
    // costs the count, never the body.
    int64_t body = 0;
    for (int i = 0; i < len;) {
        char c = bytes[i];
        switch (state_) {
        case FRAME_SIZE: {
            int d = hex_digit(c);
            if (d >= 0 && left_ <= (INT64_MAX >> 4)) left_ = left_ * 16 + d;
            else if (c == '\n') state_ = left_ > 0 ? FRAME_DATA : FRAME_TRAILER;
            else if (c != '\r' && d < 0) state_ = FRAME_EXTENSION;
            i++;
            break;
        }
        case FRAME_EXTENSION:
            if (c == '\n') state_ = left_ > 0 ? FRAME_DATA : FRAME_TRAILER;
            i++;
            break;
        case FRAME_DATA: {
            int64_t n = len - i < left_ ? len - i : left_;
            body += n;
            left_ -= n;
            i += (int)n;
            if (left_ == 0) state_ = FRAME_DATA_END;
            break;
        }
        case FRAME_DATA_END:
            if (c == '\n') state_ = FRAME_SIZE;
            i++;
            break;
        case FRAME_TRAILER:
            if (c == '\n') {
                if (blank_) state_ = FRAME_DONE;
                blank_ = true;
            } else if (c != '\r') {
                blank_ = false;
            }
            i++;
            break;
        default:
            i = len;
            break;
        }
    }
    entry_->size += body;
    return body;
}
