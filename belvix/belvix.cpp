#include "belvix.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "process.h"
#include "processors.h"
#include "profiles.h"
#include "socket.h"
#include "templates.h"

BelvixSection *belvix_section = nullptr;

namespace {

// Room of the temporary file's path, and of the line carrying it.
constexpr size_t TEMP_PATH_MAX = 64;
constexpr int UNIX_REPLY_MAX = 512;
constexpr int TCP_LINE_MAX = 256;
constexpr int TCP_PIECE = 512;

// What one scan needs, copied under the section's lock.
struct ScanSettings {
    std::string template_name;
    std::string address;  // UNIX path, or a TCP host
    int port = 0;
};

// The body's file handed to the daemon; removed once the verdict is in, as
// nothing else would ever clear it.
class TempFile {
public:
    int fd = -1;
    char path[TEMP_PATH_MAX] = "";

    // Creates the file from the temporary directory; false when mkstemp
    // fails (a directory too long for the room left fails the same way).
    bool create() {
        std::string dir;
        if (general_section != nullptr) {
            SectionReadGuard g(*general_section);
            dir = *general_section->temp_directory;
        }
        int n = snprintf(path, sizeof path, "%s/%s", dir.c_str(), "vkXXXXXX");
        if (n < 0 || (size_t)n >= sizeof path) {
            path[0] = '\0';
            return false;
        }
        fd = mkstemp(path);
        if (fd == -1) path[0] = '\0';
        return fd != -1;
    }
    // Writes the body as buffered and opens the file to the daemon.
    void fill(const Filebuf *body) {
        if (body != nullptr) body->Save(fd);
        fchmod(fd, 0644);
    }
    ~TempFile() {
        if (fd != -1) close(fd);
        if (path[0] != '\0') unlink(path);
    }
};

// A daemon that stops answering must not hold the worker for ever.
void bound_waits(int fd, int seconds) {
    struct timeval tv = {seconds > 0 ? seconds : 60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const char *bytes, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t w = send(fd, bytes + off, len - off, MSG_NOSIGNAL);
        if (w == -1 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

// The virus name of a verdict line that begins with "1": from the third
// character on, without the line end (it would break the log lines).
std::string virus_name(const char *line) {
    std::string name = strlen(line) > 2 ? line + 2 : "";
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// Connected UNIX stream socket with bounded waits, or null (logged).  A
// path longer than the socket address holds is refused: cut short, it
// would name some other socket.
std::unique_ptr<Socket> connect_unix(const std::string &path, int timeout) {
    struct sockaddr_un a {};
    if (path.size() >= sizeof a.sun_path) {
        putlog(LOG_ANTIVIRUS, "connection to Belvix daemon failed");
        return nullptr;
    }
    int fd = s_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1) {
        putlog(LOG_ANTIVIRUS, "connection to Belvix daemon failed");
        return nullptr;
    }
    std::unique_ptr<Socket> sock(new Socket(fd));
    bound_waits(fd, timeout);
    a.sun_family = AF_UNIX;
    s_strncpy(a.sun_path, path.c_str(), sizeof a.sun_path);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) == -1) {
        putlog(LOG_ANTIVIRUS, "connection to Belvix daemon failed");
        return nullptr;
    }
    return sock;
}

// The UNIX exchange: the file's path and a newline, then one reply.
// Returns the virus name, or "" when the body passes; verdict says which
// (SCAN_NO_VERDICT unless the daemon judged the body).
std::string scan_unix(const ScanSettings &s, const Filebuf *body, int timeout, int &verdict) {
    std::unique_ptr<Socket> sock = connect_unix(s.address, timeout);
    if (sock == nullptr) return "";
    TempFile file;
    if (!file.create()) {
        putlog(LOG_ANTIVIRUS, "cannot open file");
        return "";
    }
    file.fill(body);

    // Room for the newline even after the longest path: without it the
    // daemon would wait for the rest of the line.
    char line[TEMP_PATH_MAX + 1];
    s_strncpy(line, file.path, sizeof line);
    s_strncat(line, "\n", sizeof line);
    if (!send_all(sock->fd, line, strlen(line))) putlog(LOG_ANTIVIRUS, "cann't write into socket");

    char reply[UNIX_REPLY_MAX + 1];
    ssize_t n;
    do {
        n = read(sock->fd, reply, UNIX_REPLY_MAX);
    } while (n == -1 && errno == EINTR);
    if (n <= 0) {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        return "";
    }
    reply[n] = '\0';
    if (char *nl = strchr(reply, '\n')) *nl = '\0';
    if (reply[0] == '1') {
        verdict = SCAN_INFECTED;
        return virus_name(reply);
    }
    if (strncmp(reply, "-1", 2) == 0) {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
    } else {
        putlog(LOG_ANTIVIRUS, "no viruses detected by Belvix");
        verdict = SCAN_CLEAN;
    }
    return "";
}

// The TCP exchange: "name/size", "OK", the file's bytes, then the verdict.
// Returns and reports as scan_unix.
std::string scan_tcp(const ScanSettings &s, const Filebuf *body, int timeout, int &verdict) {
    HOSTENT *he = p_gethostbyname(s.address.c_str());
    if (he == nullptr) {
        putlog(LOG_ANTIVIRUS, "Unknown host %s \n", s.address.c_str());
        return "";
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr, he->address, sizeof a.sin_addr);
    hostent_free(he);
    a.sin_port = htons((uint16_t)s.port);
    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        putlog(LOG_ANTIVIRUS, "connection to Belvix failed");
        return "";
    }
    std::unique_ptr<Socket> sock(new Socket(fd));
    // On this socket the send time-out bounds the connect as well.
    bound_waits(fd, timeout);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) == -1) {
        putlog(LOG_ANTIVIRUS, "connection to Belvix failed");
        return "";
    }

    TempFile file;
    if (!file.create()) {
        putlog(LOG_ANTIVIRUS, "cannot open file");
        return "";
    }
    file.fill(body);
    struct stat st;
    if (stat(file.path, &st) == -1) return "";
    const char *slash = strrchr(file.path, '/');
    const char *name = slash != nullptr ? slash + 1 : file.path;
    char line[1024];
    snprintf(line, sizeof line, "%s/%lld\n", name, (long long)st.st_size);
    if (!send_all(fd, line, strlen(line))) perror("write");

    char reply[TCP_LINE_MAX];
    if (sock->GetLine(reply, sizeof reply, timeout) <= 0 || strncmp(reply, "OK", 2) != 0) {
        putlog(LOG_ANTIVIRUS, "'OK' not returned from Belvix");
        return "";
    }

    int in = open(file.path, O_RDONLY | O_CLOEXEC);
    if (in == -1) {
        putlog(LOG_ANTIVIRUS, "cannot open file");
        return "";
    }
    char piece[TCP_PIECE];
    for (;;) {
        ssize_t r = read(in, piece, sizeof piece);
        if (r == -1 && errno == EINTR) continue;
        if (r <= 0) break;
        // The daemon that stopped reading gets nothing more; its verdict
        // read below then fails within the time-out.
        if (!send_all(fd, piece, (size_t)r)) break;
    }
    close(in);

    if (sock->GetLine(reply, sizeof reply, timeout) <= 0) {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        return "";
    }
    if (reply[0] == '1') {
        verdict = SCAN_INFECTED;
        return virus_name(reply);
    }
    if (reply[0] == '-') {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
    } else {
        putlog(LOG_ANTIVIRUS, "No virus Found");
        verdict = SCAN_CLEAN;
    }
    return "";
}

}  // namespace

Belvix::Belvix(const Item &it) {
    const FieldVector &f = it.fields;
    enabled = f[BELVIX_RULE_ENABLED].value;
    comment = f[BELVIX_RULE_COMMENT].text;
    profiles = f[BELVIX_RULE_PROFILES].strings;
    template_name = f[BELVIX_RULE_TEMPLATE].text;
}

BelvixSection::BelvixSection() : Section("belvix", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(BELVIX_ENABLED, flag);
    require_global(BELVIX_ADDRESS, text);
    require_global(BELVIX_HOST, text);
    require_global(BELVIX_PORT, {FIELD_INT});
    require_global(BELVIX_TEMPLATE, text);
    require_item(0, BELVIX_RULE_ENABLED, flag);
    require_item(0, BELVIX_RULE_COMMENT, text);
    require_item(0, BELVIX_RULE_PROFILES, {FIELD_STRING_LIST});
    require_item(0, BELVIX_RULE_TEMPLATE, text);
    enabled = &globals[BELVIX_ENABLED].value;
    address = &globals[BELVIX_ADDRESS].text;
    host = &globals[BELVIX_HOST].text;
    port = &globals[BELVIX_PORT].value;
    template_name = &globals[BELVIX_TEMPLATE].text;
    processors.Add(belvix_respcheck, STAGE_RESPONSE_CHECK);
    processors.Add(belvix_buffcheck, STAGE_BUFFER_DECIDE);
}

BelvixSection::~BelvixSection() = default;

void BelvixSection::update() {
    std::list<Belvix> fresh;
    for (const Item &it : subsections[0].items) fresh.emplace_back(it);
    rules.swap(fresh);
}

const Belvix *BelvixSection::find(CONNECTION_T *conn) const {
    if (*enabled == 0 || (conn->bypass & BYPASS_ANTIVIRUS)) return nullptr;
    for (const Belvix &rule : rules) {
        if (rule.enabled == 0) continue;
        if (!profile_find(conn->profiles, rule.profiles)) continue;
        return &rule;
    }
    return nullptr;
}

int BelvixSection::check_match(CONNECTION_T *conn) const {
    {
        SectionReadGuard g(*this);
        if (find(conn) == nullptr) return 0;
    }
    // A cached copy that passed the response checks once is not scanned
    // again; one being stored now is new content.
    if (!(conn->flags & CONN_CACHING) && conn->cachemap != nullptr && cache_section != nullptr &&
        (cache_section->flag_get(conn->cachemap) & CACHE_CLEAN)) {
        putlog(LOG_ANTIVIRUS, "cached file already checked for viruses");
        return 0;
    }
    return 1;
}

int BelvixSection::check_and_block(CONNECTION_T *conn, Filebuf *body) const {
    ScanSettings s;
    {
        SectionReadGuard g(*this);
        const Belvix *rule = find(conn);
        if (rule == nullptr) return 0;
        s.template_name = !rule->template_name.empty() ? rule->template_name
                          : !template_name->empty()    ? *template_name
                                                       : "virus";
        if (!address->empty()) {
            s.address = *address;
        } else {
            s.address = *host;
            s.port = *port;
        }
    }
    const int timeout = general_timeout_get(conn, GENERAL_TIMEOUT_IO);
    int verdict = SCAN_NO_VERDICT;
    std::string name = s.address.compare(0, 1, "/") == 0 ? scan_unix(s, body, timeout, verdict)
                                                         : scan_tcp(s, body, timeout, verdict);
    // Only a body the daemon judged clean may be marked clean in the cache.
    process_scan_verdict(conn, verdict);
    if (verdict != SCAN_INFECTED) return 0;
    putlog(LOG_ANTIVIRUS, "detected %s virus with Belvix", name.c_str());
    conn->variables["VIRUSNAME"] = name;
    conn->variables["AVSCANNER"] = "Belvix";
    conn->variables["FILTER"] = "Belvix";
    if (template_section != nullptr) template_section->send(s.template_name, conn, 200);
    conn->log.filter = "Belvix";
    conn->log.reason = name;
    return 1;
}

int belvix_buffcheck(CONNECTION_T *conn, Filebuf *) { return belvix_section->check_match(conn); }

int belvix_respcheck(CONNECTION_T *conn, Filebuf *buffer) {
    return belvix_section->check_and_block(conn, buffer);
}

extern "C" __attribute__((visibility("default"))) int belvix_load() {
    putlog(LOG_MODULE, "initializing belvix module");
    belvix_section = new BelvixSection();
    return 1;
}
