#include "clamav.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "accesslog.h"
#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "network.h"
#include "process.h"
#include "processors.h"
#include "profiles.h"
#include "socket.h"
#include "templates.h"

ClamAVSection *clamav_section = nullptr;

namespace {

// Seconds waited when no general section gives the connection's own.
constexpr int DEFAULT_TIMEOUT = 60;

// What the scan of one body needs, copied out of the section.
struct Scan {
    std::string address;
    int port = 0;
    int ctimeout = DEFAULT_TIMEOUT;  // connecting
    int timeout = DEFAULT_TIMEOUT;   // each line read and each write
    bool unix_socket() const { return !address.empty() && address[0] == '/'; }
};

enum class Verdict { FAILED, CLEAN, INFECTED };

struct ArrayFree {
    void operator()(char **array) const { array_free(array); }
};

// A stream connection to the UNIX socket at path (at most 107 characters),
// waiting at most timeout seconds; a blocking, close-on-exec descriptor, or
// -1.
int unix_connect(const std::string &path, int timeout) {
    struct sockaddr_un a {};
    // A longer path, cut, would name another socket.
    if (path.size() >= sizeof a.sun_path) return -1;
    int fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) return -1;
    a.sun_family = AF_UNIX;
    s_strncpy(a.sun_path, path.c_str(), sizeof a.sun_path);
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    if (rc == -1 && errno == EINPROGRESS) {  // anything else (EAGAIN: backlog full) fails at once
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, timeout * 1000) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
    }
    if (rc == -1 || fcntl(fd, F_SETFL, 0) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// The control connection, or null (with the hint to check the daemon).
std::unique_ptr<Socket> control_connect(const Scan &s) {
    int fd;
    if (s.unix_socket()) {
        fd = unix_connect(s.address, s.ctimeout);
        if (fd < 0)
            putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s",
                   s.address.c_str());
    } else {
        fd = net_connect(s.address.c_str(), s.port, s.ctimeout);
        if (fd < 0)
            putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s:%d",
                   s.address.c_str(), s.port);
    }
    if (fd < 0) return nullptr;
    auto sock = std::make_unique<Socket>(fd);
    sock->SetWriteTimeout(s.timeout);
    return sock;
}

// Reads the daemon's verdict line.  Two words: clean.  Three: infected, the
// middle one naming the virus.  Anything else, or a line that the daemon
// ends with ERROR (its mark for a failed scan), is no verdict.
Verdict verdict_read(Socket *control, const Scan &s, std::string &virus) {
    char line[CLAMAV_LINE_MAX];
    if (control->GetLine(line, sizeof line, s.timeout) <= 0) {
        putlog(LOG_ADVICE, "ClamAV: Please Verify the Socket Read Permissions");
        return Verdict::FAILED;
    }
    std::unique_ptr<char *, ArrayFree> words(string_break(line, ' '));
    int n = array_length(words.get());
    if (n < 2 || n > 3) return Verdict::FAILED;
    const char *last = words.get()[n - 1];
    if (strncmp(last, "ERROR", 5) == 0 && strspn(last + 5, "\r\n") == strlen(last + 5))
        return Verdict::FAILED;
    if (n == 2) return Verdict::CLEAN;
    virus = words.get()[1];
    return Verdict::INFECTED;
}

// The daemon's INSTREAM exchange on a control connection of its own: the
// body in pieces, each after its length as four bytes in network order,
// then a length of zero.  Daemons that no longer know STREAM speak it.
Verdict instream_scan(const Scan &s, const Filebuf *body, std::string &virus) {
    std::unique_ptr<Socket> control = control_connect(s);
    if (control == nullptr) return Verdict::FAILED;
    bool sent = control->Write("nINSTREAM\n", 10) != -1;
    for (int at = 0; sent && at < body->size; at += CLAMAV_CHUNK) {
        int n = body->size - at < CLAMAV_CHUNK ? body->size - at : CLAMAV_CHUNK;
        uint32_t length = htonl((uint32_t)n);
        sent = control->Write(reinterpret_cast<const char *>(&length), 4) != -1 &&
               control->Write(body->data + at, n) != -1;
    }
    const uint32_t end = 0;
    sent = sent && control->Write(reinterpret_cast<const char *>(&end), 4) != -1 &&
           control->Flush() == 0;
    if (!sent) return Verdict::FAILED;
    return verdict_read(control.get(), s, virus);
}

// The daemon's STREAM exchange: "STREAM" on the control connection, the
// body on a data connection to the port the daemon announces, closed to end
// the stream, then the verdict on the control connection.
Verdict stream_scan(const Scan &s, const Filebuf *body, std::string &virus) {
    std::unique_ptr<Socket> control = control_connect(s);
    if (control == nullptr) return Verdict::FAILED;
    char line[CLAMAV_LINE_MAX];
    if (control->Write("STREAM\n", 7) == -1 ||
        control->GetLine(line, sizeof line, s.timeout) <= 0) {
        putlog(LOG_ADVICE, "ClamAV: Please Verify the Socket Write Permissions");
        return Verdict::FAILED;
    }
    int data_port = 0;
    if (sscanf(line, "PORT %d", &data_port) != 1) {
        if (strncmp(line, "UNKNOWN COMMAND", 15) == 0) {
            control.reset();
            return instream_scan(s, body, virus);
        }
        return Verdict::FAILED;
    }
    int fd = net_connect(s.unix_socket() ? "127.0.0.1" : s.address.c_str(), data_port, s.ctimeout);
    if (fd < 0) return Verdict::FAILED;
    {
        Socket data(fd);
        data.SetWriteTimeout(s.timeout);
        if (body->size > 0 && data.WriteFilebuf(body) == (unsigned)-1) return Verdict::FAILED;
    }
    return verdict_read(control.get(), s, virus);
}

}  // namespace

ClamAV::ClamAV(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[CLAMAV_ENABLED].value;
    comment = f[CLAMAV_COMMENT].text;
    profiles = f[CLAMAV_PROFILES].strings;
    template_name = f[CLAMAV_TEMPLATE].text;
}

ClamAVSection::ClamAVSection() : Section("clamav", 0) {
    require_global(CLAMAV_SECTION_ENABLED, {FIELD_INT, FIELD_BOOL});
    require_global(CLAMAV_ADDRESS, {FIELD_STRING});
    require_global(CLAMAV_PORT, {FIELD_INT});
    require_global(CLAMAV_SECTION_TEMPLATE, {FIELD_STRING});
    require_item(0, CLAMAV_ENABLED, {FIELD_INT, FIELD_BOOL});
    require_item(0, CLAMAV_COMMENT, {FIELD_STRING});
    require_item(0, CLAMAV_PROFILES, {FIELD_STRING_LIST});
    require_item(0, CLAMAV_TEMPLATE, {FIELD_STRING});
    enabled = &globals[CLAMAV_SECTION_ENABLED].value;
    address = &globals[CLAMAV_ADDRESS].text;
    port = &globals[CLAMAV_PORT].value;
    template_name = &globals[CLAMAV_SECTION_TEMPLATE].text;
    processors.Add(clamav_respcheck, STAGE_RESPONSE_CHECK);
    processors.Add(clamav_buffcheck, STAGE_BUFFER_DECIDE);
}

ClamAVSection::~ClamAVSection() { rules.clear(); }

void ClamAVSection::update() {
    std::list<ClamAV> fresh;
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    rules.swap(fresh);
}

const ClamAV *ClamAVSection::find(CONNECTION_T *conn) const {
    if (*enabled == 0 || (conn->bypass & BYPASS_ANTIVIRUS) != 0) return nullptr;
    for (const ClamAV &r : rules)
        if (r.enabled != 0 && profile_find(conn->profiles, r.profiles)) return &r;
    return nullptr;
}

bool ClamAVSection::check_match(CONNECTION_T *conn) {
    {
        SectionReadGuard g(*this);
        if (find(conn) == nullptr) return false;
    }
    // The cache's own lock is not taken under a section lock.
    if ((conn->flags & CONN_CACHING) == 0 && conn->cachemap != nullptr &&
        cache_section != nullptr && (cache_section->flag_get(conn->cachemap) & CACHE_CLEAN) != 0) {
        LOG_DEBUGF("ClamAV: cached file already checked for viruses");
        return false;
    }
    return true;
}

bool ClamAVSection::check_and_block(CONNECTION_T *conn, Filebuf *body) {
    Scan scan;
    std::string page;
    {
        SectionReadGuard g(*this);
        const ClamAV *rule = find(conn);
        if (rule == nullptr) return false;
        page = !rule->template_name.empty()   ? rule->template_name
               : !template_name->empty()      ? *template_name
                                              : "virus";
        scan.address = *address;
        scan.port = *port;
    }
    scan.ctimeout = general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT);
    scan.timeout = general_timeout_get(conn, GENERAL_TIMEOUT_IO);

    std::string virus;
    Filebuf empty;
    Verdict v = stream_scan(scan, body != nullptr ? body : &empty, virus);
    if (v == Verdict::FAILED) {
        putlog(LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
        process_scan_verdict(conn, SCAN_NO_VERDICT);
        return false;
    }
    if (v == Verdict::CLEAN) {
        LOG_DEBUGF("ClamAV: no viruses found");
        process_scan_verdict(conn, SCAN_CLEAN);
        return false;
    }
    putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", virus.c_str());
    process_scan_verdict(conn, SCAN_INFECTED);
    conn->variables["AVSCANNER"] = "ClamAV";
    conn->variables["VIRUSNAME"] = virus;
    conn->log.filter = "ClamAV";
    conn->log.reason = virus;
    if (template_section != nullptr) template_section->send(page, conn, 200);
    return true;
}

int clamav_buffcheck(CONNECTION_T *conn, Filebuf *) {
    if (clamav_section == nullptr) return 0;
    return clamav_section->check_match(conn) ? 1 : 0;
}

int clamav_respcheck(CONNECTION_T *conn, Filebuf *body) {
    if (clamav_section == nullptr) return 0;
    return clamav_section->check_and_block(conn, body) ? 1 : 0;
}
