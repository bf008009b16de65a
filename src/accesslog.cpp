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

// Appends value escaped for a log field: quotes and backslashes behind a
// backslash, control bytes (and, outside quotes, spaces) as \xNN.
void escape_into(std::string &out, const std::string &value, int quoted_field) {
    // Plain characters go in runs: most fields have nothing to escape.
    size_t run = 0;
    for (size_t i = 0; i < value.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const bool backslashed = c == '"' || c == '\\';
        const bool hex = c < 0x20 || c == 0x7f || (!quoted_field && c == ' ');
        if (!backslashed && !hex) continue;
        out.append(value, run, i - run);
        run = i + 1;
        if (backslashed) {
            out += '\\';
            out += (char)c;
        } else {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    out.append(value, run, std::string::npos);
}

// The line is built by appending: a field at a time, no temporaries.
struct LineBuilder {
    std::string &line;
    LineBuilder &bare(const std::string &v) { escape_into(line, v, 0); return *this; }
    LineBuilder &quoted(const std::string &v) { escape_into(line, v, 1); return *this; }
    LineBuilder &text(const char *t) { line += t; return *this; }
    template <typename T>
    LineBuilder &num(T n) { line += DecimalText(n).c_str(); return *this; }
    // Seconds and milliseconds, as "%llu.%.3d" writes them.
    LineBuilder &stamp(const struct timeval &t) {
        num((unsigned long long)t.tv_sec);
        line += '.';
        const int ms = (int)(t.tv_usec / 1000);
        if (ms >= 0 && ms < 100) line += ms < 10 ? "00" : "0";
        return num(ms);
    }
};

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
    std::string out;
    out.reserve(value.size());
    escape_into(out, value, quoted_field);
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

std::string LogEntry::Build() {
    gettimeofday(&end, nullptr);
    std::string line;
    line.reserve(256 + url.size());
    LineBuilder b{line};
    b.text("\n").stamp(start).text(" ").num(timeval_diff_ms(&start, &end)).text(" ").bare(client);
    b.text(" ").text(cachecode()).text("/").num(status).text(" ").num(size).text(" ");
    b.bare(method).text(" ").bare(url).text(" ").bare(username).text(" ");
    b.text(peercode()).text("/").bare(peer).text(" ").bare(mime);
    return line;
}

std::string LogEntry::apache_Build() {
    gettimeofday(&end, nullptr);
    thread_local TimeText stamp;
    const char *date = localtime_text(stamp, "[%d/%b/%Y:%H:%M:%S]", time(nullptr)).text;
    std::string line;
    line.reserve(384 + url.size() + referer.size() + useragent.size());
    LineBuilder b{line};
    b.text("\n\"").stamp(start).text("-").num(clientid).text("-");
    b.quoted(interface).text("-").quoted(port).text("\" ");
    b.num(timeval_diff_ms(&start, &end)).text(" ").bare(client);
    b.text(" \"").quoted(username).text("\" \"").num(clientid).text("\" ").text(date);
    b.text(" \"").quoted(method).text(" ").quoted(url).text("\" ").num(status).text(" ").num(size);
    b.text(" \"").quoted(referer).text("\" \"").quoted(useragent).text("\" ").bare(mime);
    b.text(" \"").quoted(filter).text(" ").quoted(reason).text("\" \"").quoted(profiles).text("\"");
    b.text(" \"").quoted(interface).text(":").quoted(port).text("\"");
    return line;
}

void LogEntry::Write() {
    write_line({slogfile, &slogfd, &slogflg, access_legend, &slog_reopen, &access_log_batch}, Build());
}

void LogEntry::apache_Write() {
    write_line({elogfile, &elogfd, &elogflg, apache_legend, &elog_reopen, &extended_log_batch}, apache_Build());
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
