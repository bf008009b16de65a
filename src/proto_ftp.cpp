#include "proto_ftp.h"

#include "proto_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>

#include "accesslog.h"
#include "cache.h"
#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "ftpsettings.h"
#include "general.h"
#include "header.h"
#include "interface.h"
#include "section.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "process.h"
#include "processors.h"
#include "protocol.h"
#include "request.h"
#include "socket.h"
#include "stats.h"
#include "transfer.h"
#include "urlcommand.h"
#include "views.h"

namespace {

// Reply lines one wait reads at most before giving up on the server.
constexpr int FTP_REPLY_LINES_MAX = 1000;
// Logins one request tries: the pooled connection, then a fresh one.
constexpr int FTP_LOGIN_ROUNDS_MAX = 3;
// A listing is read up to the download buffer limit, and at least this
// far: without a bound a server could make one listing hold memory and a
// worker for as long as it keeps sending.
constexpr unsigned FTP_LISTING_FLOOR = 1u << 20;
// Rounds of the wait for an active data connection: each takes control
// connection input, turns a stranger's connection away or ends it; that
// input is bounded, and the wait by the FTP time-out.
constexpr int FTP_ACCEPT_ROUNDS_MAX = 100000;
// Rounds of the wait for a data connection's end: only a signal repeats one.
constexpr int FTP_END_ROUNDS_MAX = 1000;

int ftp_timeout() { return ftp_section != nullptr ? ftp_section->timeout_get() : 60; }

const char *method_of(CONNECTION_T *conn) {
    return conn->request->method != nullptr ? conn->request->method : "-";
}
const char *url_of(CONNECTION_T *conn) {
    return conn->request->url != nullptr ? conn->request->url : "-";
}

// A control byte in a text that goes into an FTP command would end the
// command early and smuggle another in.
bool has_control(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Percent-decoding of a URL path ("+" stays: it is a plain character here).
std::string path_decode(const char *path) {
    std::string out;
    for (const char *p = path; *p != '\0'; p++) {
        if (*p == '%' && isxdigit((unsigned char)p[1]) && isxdigit((unsigned char)p[2])) {
            char hex[3] = {p[1], p[2], '\0'};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

// When a wait for a reply gives up: its lines, however many, come within
// the FTP time-out, as a whole reply does.  Lines each within the time-out
// alone would let a server hold the worker for as long as it trickles them.
int64_t reply_deadline() { return now_ms() + (int64_t)ftp_timeout() * 1000; }

// One reply line by the deadline; GetLine's result, -1 once it has passed.
int reply_line(Socket *control, char *line, int size, int64_t deadline) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    return control->GetLine(line, size, (int)((left + 999) / 1000));
}

// A command goes whole: cut, it would lose its line end, and the server
// would wait for the rest or read the next command as part of it.
int send_command(CONNECTION_T *conn, const char *format, ...) __attribute__((format(printf, 2, 3)));
int send_command(CONNECTION_T *conn, const char *format, ...) {
    if (conn->server == nullptr) return -1;
    va_list ap;
    va_start(ap, format);
    const std::string line = string_vprintf(format, ap);
    va_end(ap);
    if (conn->server->Write(line.data(), (int)line.size()) < 0) return -1;
    return conn->server->Flush();
}

// How a step of the handler leaves the request.
enum FtpEnd {
    FTP_GO_ON,  // not an end: the next step follows
    FTP_EARLY,  // ended early: no access-log line, the control connection not pooled
    FTP_SERVED, // served to its end: both access-log lines
};

// The one end of the handler: the response freed, the log lines of a
// served request, the control connection let go after an early end.
int finish(CONNECTION_T *conn, FtpEnd end) {
    // FTP_GO_ON is not an end: a step that returns it to the end is broken.
    VK_ASSERT(end != FTP_GO_ON);
    if (end == FTP_SERVED && conn->response != nullptr) {
        conn->log.status = 200;
        conn->log.mime = "text/plain";
    }
    http_header_free(conn->response);
    conn->response = nullptr;
    if (end == FTP_EARLY) {
        conn->keepalive_server = 0;
        return 255;
    }
    conn->log.Write();
    conn->log.apache_Write();
    return 1;
}

// A page answers instead of the server: an early end.
FtpEnd fail(CONNECTION_T *conn, const char *page, int status) {
    request_send_page(conn, page, status);
    return FTP_EARLY;
}

// The response header alone; the client connection goes when it could
// not take it.
FtpEnd send_header_only(CONNECTION_T *conn) {
    if (header_send(conn->response, conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 1)
        connection_close_client(conn);
    return FTP_SERVED;
}

// A new response of status code for the file or directory served.
HEADER *new_response(CONNECTION_T *conn, int code) {
    HEADER *resp = header_new();
    conn->response = resp;
    resp->type = HEADER_RESPONSE;
    resp->version = 2;
    resp->code = code;
    return resp;
}

// The response header and a whole body; the body counted for the log.
// false when the client could not take them.
bool send_whole(CONNECTION_T *conn, HEADER *resp, const Filebuf *body) {
    if (header_send(resp, conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 1) return false;
    AccessBodyCount count(&conn->client, &conn->log, false);
    return net_filebuf_send(body, conn, NET_CLIENT) != -1;
}

void drop_cache_object(CONNECTION_T *conn) {
    if (conn->cachemap == nullptr || cache_section == nullptr) return;
    cache_section->invalidate(conn->cachemap);
    conn->cachemap = nullptr;
}

// The data socket stands in for the server socket while it is read.
class DataStandIn {
public:
    DataStandIn(CONNECTION_T *conn, Socket *data) : conn_(conn), saved_(conn->server) {
        conn->server = data;
    }
    ~DataStandIn() { conn_->server = saved_; }
    DataStandIn(const DataStandIn &) = delete;
    DataStandIn &operator=(const DataStandIn &) = delete;

private:
    CONNECTION_T *conn_;
    Socket *saved_;
};

using SocketPtr = std::unique_ptr<Socket>;

Socket *passive_setup(CONNECTION_T *conn, const char *command) {
    LOG_DEBUGF("ftp: setting up a PASV connection mode %s %s", method_of(conn), url_of(conn));
    if (send_command(conn, "PASV\r\n") < 0) return nullptr;
    char line[1024];
    const char *open = nullptr;
    const int64_t deadline = reply_deadline();
    for (int i = 0; i < FTP_REPLY_LINES_MAX; i++) {
        int n = reply_line(conn->server, line, sizeof(line), deadline);
        if (n <= 0) return nullptr;
        if (strncmp(line, "227", 3) == 0) {
            open = strchr(line, '(');
            break;
        }
    }
    if (open == nullptr) return nullptr;
    std::string numbers(open + 1);
    size_t close = numbers.find(')');
    if (close != std::string::npos) numbers.resize(close);
    std::unique_ptr<struct sockaddr_in, XFree> address(ftpport_parse(numbers.c_str()));
    if (address == nullptr) return nullptr;
    // The data connection goes to the control connection's peer: a server
    // naming another address would have the proxy connect wherever it
    // likes, inside the network too.
    struct sockaddr_in peer {};
    socklen_t peer_len = sizeof(peer);
    if (getpeername(conn->server->fd, (struct sockaddr *)&peer, &peer_len) == 0 &&
        peer.sin_family == AF_INET && peer.sin_addr.s_addr != address->sin_addr.s_addr) {
        char named[INET_ADDRSTRLEN], real[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address->sin_addr, named, sizeof(named));
        inet_ntop(AF_INET, &peer.sin_addr, real, sizeof(real));
        putlog(LOG_WARNING, "ftp: passive address %s replaced by the server's %s for %s", named, real,
               url_of(conn));
        address->sin_addr = peer.sin_addr;
    }
    if (send_command(conn, "%s", command) < 0) return nullptr;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address->sin_addr, host, sizeof(host));
    int fd = net_connect(host, ntohs(address->sin_port));
    if (fd < 0) return nullptr;
    return new Socket(fd);
}

// Whether the control connection holds a whole reply line refusing the
// command (4xx or 5xx), left in its input for the caller to read.
bool holds_refusal(const Socket *control) {
    const char *p = control->in_buf;
    const char *end = p != nullptr ? p + control->in_len : p;
    while (p != nullptr && p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        if (nl == nullptr) break;
        if (nl - p >= 4 && (p[0] == '4' || p[0] == '5') && isdigit((unsigned char)p[1]) &&
            isdigit((unsigned char)p[2]) && (p[3] == ' ' || p[3] == '-'))
            return true;
        p = nl + 1;
    }
    return false;
}

// Waits up to the FTP time-out for the server to connect to listener.  A
// server that refuses the command (a missing file, say) never connects:
// its refusal ends the wait (*refused set), as does the end of the control
// connection.  Only the control connection's peer is taken: anyone else
// who reached the port first would have the client given their bytes as
// the file.  The accepted descriptor, or -1.
int accept_data(CONNECTION_T *conn, int listener, bool *refused) {
    Socket *control = conn->server;
    struct sockaddr_in server {};
    socklen_t server_len = sizeof(server);
    const bool known = getpeername(control->fd, (struct sockaddr *)&server, &server_len) == 0 &&
                       server.sin_family == AF_INET;
    const int64_t deadline = now_ms() + (int64_t)ftp_timeout() * 1000;
    for (int round = 0; round < FTP_ACCEPT_ROUNDS_MAX; round++) {
        if (holds_refusal(control)) {
            *refused = true;
            return -1;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0) return -1;
        struct pollfd p[2] = {{listener, POLLIN, 0}, {control->fd, POLLIN, 0}};
        int ready = poll(p, 2, (int)left);
        if (ready == -1 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        if (p[0].revents & POLLIN) {
            struct sockaddr_in from {};
            socklen_t from_len = sizeof(from);
            int fd = accept4(listener, (struct sockaddr *)&from, &from_len, SOCK_CLOEXEC);
            if (fd == -1 || !known || (from.sin_family == AF_INET &&
                                       from.sin_addr.s_addr == server.sin_addr.s_addr))
                return fd;
            char intruder[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, intruder, sizeof(intruder));
            putlog(LOG_WARNING, "ftp: data connection from %s refused: not the server of %s", intruder,
                   url_of(conn));
            close(fd);
            continue;
        }
        // Replies are kept in the control connection's input; a control
        // connection that ended, failed or floods its input is given up.
        if (p[1].revents != 0 && ((p[1].revents & POLLIN) == 0 || control->Read(nullptr, -1) <= 0))
            return -1;
    }
    return -1;
}

Socket *active_setup(CONNECTION_T *conn, const char *command, bool *refused) {
    struct sockaddr_in local {};
    socklen_t len = sizeof(local);
    if (getsockname(conn->server->fd, (struct sockaddr *)&local, &len) != 0) return nullptr;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return nullptr;
    local.sin_port = 0;
    len = sizeof(local);
    if (bind(listener, (struct sockaddr *)&local, sizeof(local)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&local, &len) != 0) {
        close(listener);
        return nullptr;
    }
    std::unique_ptr<char, XFree> port(ftpport_create(&local));
    if (send_command(conn, "PORT %s\r\n", port.get()) < 0 || ftp_code_wait(conn, 200, 0) == -1 ||
        send_command(conn, "%s", command) < 0) {
        close(listener);
        return nullptr;
    }
    int fd = accept_data(conn, listener, refused);
    close(listener);
    if (fd < 0) return nullptr;
    return new Socket(fd);
}

// A data connection for command, in the section's mode; null when none
// came, with *refused set when the server refused the command instead.
Socket *data_setup(CONNECTION_T *conn, const char *command, bool *refused) {
    *refused = false;
    if (conn->server == nullptr) return nullptr;
    int passive = ftp_section != nullptr ? ftp_section->passive_get() : 1;
    return passive == 1 ? passive_setup(conn, command) : active_setup(conn, command, refused);
}

// How far a listing is read.  One byte more is read to tell a listing that
// ends at the limit from one that goes on.
unsigned listing_limit(CONNECTION_T *conn) {
    unsigned limit = general_section != nullptr ? general_section->maxdbuffer_get(conn) : 0;
    if (limit < FTP_LISTING_FLOOR) limit = FTP_LISTING_FLOOR;
    if (limit > (unsigned)FILEBUF_MAX - 1) limit = (unsigned)FILEBUF_MAX - 1;
    return limit;
}

// How the reading of a listing ended.
enum ListingEnd {
    LISTING_WHOLE,        // the server ended it (or stopped sending: what came is used)
    LISTING_CUT,          // it went past the limit and was cut there
    LISTING_CLIENT_GONE,  // the client left: nothing more is done for it
};

// Reads a listing from data into text (empty), up to the limit, while the
// client is watched.  A client whose connection ends is taken as gone: a browser
// that leaves closes its connection, and before anything is written to it
// the end of its input is all that shows it; a listing is made for that
// one reader.  Each block waits at most the connect time-out, as any body.
ListingEnd read_listing(CONNECTION_T *conn, Socket *data, Filebuf *text) {
    const unsigned limit = listing_limit(conn);
    int wait_s = general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT);
    const int64_t wait_ms = (int64_t)(wait_s < 1 ? 1 : wait_s) * 1000;
    Socket *client = (conn->flags & CONN_NO_CLIENT) != 0 ? nullptr : conn->client;
    ScratchBlock block = scratch_block(BLOCKSIZE);
    // Collected where it grows in proportion, not block by block: a
    // listing of megabytes would be copied over and over.
    std::string got_text;
    int64_t deadline = now_ms() + wait_ms;
    ListingEnd end = LISTING_WHOLE;
    bool failed = false;  // timed out or broken: what came is shown, as a cut body is
    // Each round reads listing bytes (at most limit + 1 of them), keeps
    // client input (bounded by its buffer, past which it is not asked
    // for), or ends; the wait is measured from the last listing bytes.
    for (;;) {
        if (got_text.size() > limit) {
            end = LISTING_CUT;
            break;
        }
        const bool buffered = data->Buffered() > 0;
        int64_t left = deadline - now_ms();
        if (!buffered && left <= 0) {
            failed = true;
            break;
        }
        struct pollfd p[2] = {{data->fd, POLLIN, 0}, {-1, 0, 0}};
        if (client != nullptr)
            p[1] = {client->fd, (short)(client->in_len < SOCKET_INPUT_MAX ? POLLIN : 0), 0};
        int ready = poll(p, 2, buffered ? 0 : (int)left);
        if (ready == -1) {
            if (errno == EINTR) continue;
            LOG_SYSCALL("poll", "reading an FTP listing");
            failed = true;
            break;
        }
        if (client != nullptr && p[1].revents != 0 &&
            ((p[1].revents & POLLIN) == 0 || client->Read(nullptr, -1) <= 0))
            return LISTING_CLIENT_GONE;
        if (!buffered && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        size_t want = (size_t)BLOCKSIZE;
        if (limit + 1 - got_text.size() < want) want = limit + 1 - got_text.size();
        // Buffered input is taken alone: asking for more would block.
        if (data->in_len > 0 && data->in_len < want) want = data->in_len;
        int got = data->Read(block.get(), (int)want);
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        got_text.append(block.get(), (size_t)got);
        deadline = now_ms() + wait_ms;
    }
    if (!got_text.empty() && text->Add(got_text.data(), (int)got_text.size()) != 1) failed = true;
    if (failed) conn->flags |= CONN_TRANSFER_FAILED;
    if (end == LISTING_CUT) dir_list_cut(text, limit);
    return end;
}

// LIST of the current directory, read as read_listing says (*end); the
// data connection is closed on return, so a server still sending stops.
// Null when no data connection could be had.
std::unique_ptr<Filebuf> list_directory(CONNECTION_T *conn, ListingEnd *end) {
    SocketPtr data(ftp_transfer_setup(conn, "LIST\r\n"));
    if (data == nullptr) return nullptr;
    auto text = std::make_unique<Filebuf>();
    *end = read_listing(conn, data.get(), text.get());
    if (*end == LISTING_CUT)
        putlog(LOG_WARNING, "ftp: listing of %s %s cut at the download buffer limit of %u bytes",
               method_of(conn), url_of(conn), listing_limit(conn));
    return text;
}

// The client left while its listing was read: no page, and the control
// connection, with the listing's reply still coming, is not pooled.
FtpEnd client_gone(CONNECTION_T *conn) {
    LOG_DEBUGF("ftp: client gone while listing %s %s", method_of(conn), url_of(conn));
    connection_close_client(conn);
    return FTP_EARLY;
}

// Reads reply lines until the last line of a completion or a refusal (a
// code from 2xx to 5xx and no "-" after it); its code, or -1 when none
// arrives within the FTP time-out (for all the lines).  A listing cut
// short may be answered with 426 where a whole one gets 226.
int final_reply_wait(CONNECTION_T *conn) {
    if (conn->server == nullptr) return -1;
    char line[128];
    const int64_t deadline = reply_deadline();
    for (int i = 0; i < FTP_REPLY_LINES_MAX; i++) {
        if (reply_line(conn->server, line, sizeof(line), deadline) <= 0) return -1;
        if (line[0] >= '2' && line[0] <= '5' && isdigit((unsigned char)line[1]) &&
            isdigit((unsigned char)line[2]) && line[3] != '-')
            return atoi(line);
    }
    return -1;
}

// Sets the order of a listing: the form's order and field when both are
// known, else the section's defaults.
dir_t *sort_listing(dir_t *list, const CGIMap &args) {
    int order = -1, field = -1;
    auto o = args.find("order");
    auto f = args.find("field");
    if (o != args.end()) order = o->second == "ascending" ? 0 : o->second == "descending" ? 1 : -1;
    if (f != args.end())
        field = f->second == "name" ? 1 : f->second == "size" ? 2 : f->second == "date" ? 3 : -1;
    if (order < 0 || field < 0) {
        order = ftp_section != nullptr ? ftp_section->sortorder_get() : 0;
        field = ftp_section != nullptr ? ftp_section->sortfield_get() : 0;
    }
    return dir_list_sort(list, order, field);
}

std::string arg(const CGIMap &args, const char *name) {
    auto it = args.find(name);
    return it != args.end() ? it->second : std::string();
}

// A directory named without its final slash is sent there, so that the
// listing's relative links work.
FtpEnd redirect_to_directory(CONNECTION_T *conn) {
    HEADER *resp = new_response(conn, 302);
    resp->flags |= HEADER_HAS_LENGTH;
    resp->content_length = 0;
    std::string location = std::string(conn->request->path != nullptr ? conn->request->path : "/");
    size_t query = location.find('?');
    if (query != std::string::npos) location.resize(query);
    location += '/';
    header_set(&resp->location, location.c_str());
    return send_header_only(conn);
}

// The file operations of the listing's form, each one command.
void run_form_action(CONNECTION_T *conn, const CGIMap &args) {
    std::string action = arg(args, "action"), argument = arg(args, "argument");
    std::string filename = arg(args, "filename");
    if (action.empty()) return;
    if (!argument.empty()) {
        if (action == "mkdir") send_command(conn, "MKD %s\r\n", argument.c_str());
        if (action == "raw") send_command(conn, "%s\r\n", argument.c_str());
    }
    if (action == "delete") send_command(conn, "DELE %s\r\n", filename.c_str());
    if (action == "rmdir") send_command(conn, "RMD %s\r\n", filename.c_str());
    if (action == "rename" && !argument.empty()) {
        send_command(conn, "RNFR %s\r\n", filename.c_str());
        send_command(conn, "RNTO %s\r\n", argument.c_str());
    }
}

FtpEnd serve_directory(CONNECTION_T *conn, const std::string &path, const CGIMap &args) {
    drop_cache_object(conn);
    if (path.empty() || path.back() != '/') return redirect_to_directory(conn);
    run_form_action(conn, args);
    ListingEnd end = LISTING_WHOLE;
    std::unique_ptr<Filebuf> listing = list_directory(conn, &end);
    if (listing == nullptr) {
        putlog(LOG_ERROR, "ftp: failed to LIST %s %s", method_of(conn), url_of(conn));
        return fail(conn, "noconnect", 404);
    }
    if (end == LISTING_CLIENT_GONE) return client_gone(conn);
    if (url_command_find(conn->commands, "raw") != nullptr && show_filebuf(conn, listing.get()))
        return FTP_SERVED;
    dir_t *list = dir_list_parse(listing.get());
    std::string action = arg(args, "action"), argument = arg(args, "argument");
    if (action == "rematch" && !argument.empty()) list = dir_list_filter(list, argument.c_str());
    list = sort_listing(list, args);
    show_dirlist(conn, list);
    dir_list_free(list);
    return FTP_SERVED;
}

// A whole body collected for the checks: the hooks and response checks,
// then the header with its length and the body.
FtpEnd send_checked(CONNECTION_T *conn, Filebuf *body) {
    if (hooks.Execute(HOOK_BEFORE_FILTER, conn, body) == 1) return FTP_EARLY;
    if (!process_response(conn, body)) return FTP_SERVED;
    if (hooks.Execute(HOOK_AFTER_FILTER, conn, body) != 0) return FTP_EARLY;
    HEADER *resp = conn->response;
    resp->flags |= HEADER_HAS_LENGTH;
    resp->content_length = body->size;
    if (!send_whole(conn, resp, body)) connection_close_client(conn);
    return FTP_SERVED;
}

// A held object whose time matches the listing: served from the cache.
FtpEnd serve_cached(CONNECTION_T *conn) {
    CACHEMAP *object = conn->cachemap;
    putlog(LOG_CACHE, "ftp: validated: %s", object->key);
    statincr_cacherefreshhit(conn);
    conn->log.set_cachecode(CACHE_CODE_TCP_REFRESH_HIT);
    conn->flags &= ~CONN_REVALIDATE;
    conn->flags |= CONN_VALIDATED;
    cache_section->validated(object);
    http_header_free(conn->response);
    conn->response = http_header_dup(object->header);
    if (conn->response == nullptr) return fail(conn, "badresponse", 404);
    HEADER *resp = conn->response;
    char age[32];
    snprintf(age, sizeof(age), "%ld", (long)(utc_time() - object->mtime));
    header_set(&resp->age, age);
    if (transfer_limit_check(conn) == 0) return FTP_SERVED;
    header_set(&resp->x_cache, nullptr);
    xcache_header_update(conn, HEADER_XCACHE_HIT);
    if (conn->flags & CONN_BUFFERING) {
        std::unique_ptr<Filebuf> body(cache_section->read_filebuf(object));
        if (body == nullptr) body = std::make_unique<Filebuf>();
        return send_checked(conn, body.get());
    }
    if (header_send(resp, conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 1) {
        connection_close_client(conn);
        return FTP_SERVED;
    }
    AccessBodyCount count(&conn->client, &conn->log, false);
    if (cache_section->send(object, conn, NET_CLIENT) == -1) connection_close_client(conn);
    return FTP_SERVED;
}

// Changes to the directory of the file; the server's answer says whether
// the file's directory is there.
FtpEnd enter_directory(CONNECTION_T *conn, const std::string &dir) {
    if (send_command(conn, "CWD %s\r\n", dir.c_str()) < 0) return FTP_EARLY;
    char line[128];
    if (conn->server->GetLine(line, sizeof(line), ftp_timeout()) <= 0) return FTP_EARLY;
    int code = atoi(line);
    if (code == 550) {
        putlog(LOG_ERROR, "ftp: file not found %s %s", method_of(conn), url_of(conn));
        return fail(conn, "nofile", 404);
    }
    if (code != 250) {
        putlog(LOG_ERROR, "ftp: Bad response from FTP server for %s %s", method_of(conn), url_of(conn));
        return fail(conn, "badresponse", 404);
    }
    return FTP_GO_ON;
}

// What the directory listing says of the file.
struct FileEntry {
    bool found = false;
    time_t time = 0;  // the listing's time read as GMT, as the stored Last-Modified is
    std::string date;
    int64_t size = 0;
    bool sized = false;  // the size is known: the listing's largest size stands for any above
};

// Lists the file's directory and finds the file in it.  A listing cut at
// the limit leaves the file unknown: its entry may be missing, or stated
// again further on.
FtpEnd find_file(CONNECTION_T *conn, const std::string &file, FileEntry *entry) {
    ListingEnd end = LISTING_WHOLE;
    std::unique_ptr<Filebuf> listing = list_directory(conn, &end);
    if (listing == nullptr) {
        putlog(LOG_ERROR, "ftp: failed to LIST %s %s", method_of(conn), url_of(conn));
        return fail(conn, "noconnect", 404);
    }
    if (end == LISTING_CLIENT_GONE) return client_gone(conn);
    // The listing's closing reply comes before the reply to RETR, which
    // tells whether the file is there at all.
    final_reply_wait(conn);
    if (end == LISTING_CUT) return FTP_GO_ON;
    dir_t *list = dir_list_parse(listing.get());
    for (const dir_t *e = list; e != nullptr; e = e->next) {
        if (file != e->name) continue;
        char date[64];
        strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &e->tm);
        struct tm stated = e->tm;
        *entry = FileEntry{true, timegm(&stated), date, e->size, e->size != UINT_MAX};
    }
    dir_list_free(list);
    return FTP_GO_ON;
}

// The file's response header: its date and length when the listing had
// it.  Without a length the body can only end with the connection.
void describe_file(CONNECTION_T *conn, const FileEntry &entry) {
    HEADER *resp = new_response(conn, 200);
    if (entry.found) {
        header_set(&resp->last_modified, entry.date.c_str());
        if (!entry.sized) {
            connection_close_client(conn);
            return;
        }
        resp->flags |= HEADER_HAS_LENGTH;
        resp->content_length = entry.size;
        return;
    }
    connection_close_client(conn);
    putlog(LOG_WARNING, "ftp: failed to retrieve FTP file information %s %s", method_of(conn),
           url_of(conn));
    if (conn->cachemap != nullptr) {
        cache_section->cache_close(conn->cachemap, false);
        conn->cachemap = nullptr;
    }
}

// A new object for an anonymous download of a file the listing knows.
void create_file_object(CONNECTION_T *conn, const FileEntry &entry, const std::string &user) {
    // cacheable also holds the cache's pauses and leaves out all but GET.
    if (!entry.found || !entry.sized || strcasecmp(user.c_str(), "anonymous") != 0 ||
        !cacheable(conn->request) || !cache_section->enabled_now())
        return;
    Filebuf text;
    if (header_send_filebuf(&text, conn->response, conn, HEADER_KIND_RESPONSE) != 1 ||
        !text.Add("", 1))
        return;
    int create = (conn->flags & CONN_PREFETCH) ? (CACHE_WRITING | CACHE_PREFETCHED) : CACHE_WRITING;
    conn->cachemap = cache_section->cache_open(conn, url_of(conn), text.data, create);
    if (conn->cachemap == nullptr) return;
    putlog(LOG_CACHE, "ftp: create: %s", url_of(conn));
    conn->flags |= CONN_CACHING;
}

// The data tap on the data socket for the time of a retrieval: it feeds
// the object and spends the allowance.
class DataTap {
public:
    DataTap(Socket *data, CONNECTION_T *conn)
        : data_(data), id_(data->CallBackAdd(protocol_ftp_read_callback, conn, SOCKET_EVENT_READ)) {}
    ~DataTap() { data_->CallBackRemove(id_); }
    DataTap(const DataTap &) = delete;
    DataTap &operator=(const DataTap &) = delete;

private:
    Socket *data_;
    int id_;
};

// Whether the data connection goes on past the length the listing gave,
// rather than closing there: it is waited on as long as any block of a
// body.  One that neither closes nor sends has not ended the file either.
bool goes_past_length(CONNECTION_T *conn, const Socket *data) {
    if (data->Buffered() > 0) return true;
    int wait_s = general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT);
    const int64_t deadline = now_ms() + (int64_t)(wait_s < 1 ? 1 : wait_s) * 1000;
    for (int round = 0; round < FTP_END_ROUNDS_MAX; round++) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return true;
        struct pollfd p = {data->fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready == -1 && errno == EINTR) continue;
        if (ready <= 0) return true;
        char byte;
        ssize_t n = recv(data->fd, &byte, 1, MSG_PEEK);
        if (n == -1 && errno == EINTR) continue;
        return n != 0;
    }
    return true;
}

// How a file collected for the checks was read.
enum FileRead {
    FILE_WHOLE,   // the server closed the data connection: all of it
    FILE_OVER,    // it went past the limit: the rest is still to come
    FILE_FAILED,  // an error, a time-out or a stop of the tap (CONN_TRANSFER_FAILED)
};

// How much of a file is collected for the checks: the download buffer
// limit, or with the "process" command what a request may hold in memory.
int64_t collect_limit(CONNECTION_T *conn) {
    if (general_section == nullptr) return 0;
    if (url_command_find(conn->commands, "process") != nullptr)
        return general_section->maxmemory_get(conn);
    return general_section->maxdbuffer_get(conn);
}

// Reads the file from data into body until the server closes it, or until
// body holds more than max bytes.  Without a bound a server could make one
// request hold as much memory as it sends.
FileRead collect_file(CONNECTION_T *conn, Socket *data, Filebuf *body, int64_t max) {
    int wait = general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT);
    ScratchBlock block = scratch_block(BLOCKSIZE);
    // Each round adds at least one byte or ends, and the buffer stops at
    // FILEBUF_MAX.
    for (int64_t rounds = 0; rounds <= (int64_t)FILEBUF_MAX; rounds++) {
        int n = data->Read(block.get(), BLOCKSIZE, data->Buffered() > 0 ? -1 : wait);
        if (n == 0) return FILE_WHOLE;
        if (n < 0 || body->Add(block.get(), n) != 1) break;
        if (body->size > max) return FILE_OVER;
    }
    conn->flags |= CONN_TRANSFER_FAILED;
    return FILE_FAILED;
}

// Sends what was collected of a file of unknown length that outgrew the
// limit, then relays the rest unchecked until the server closes; the end
// of the connection ends the body (a reset, when the file broke off).
FtpEnd send_rest(CONNECTION_T *conn, Socket *data, const Filebuf *start) {
    conn->flags &= ~CONN_BUFFERING;
    if (!(conn->flags & CONN_PREFETCH) && processors.Execute(STAGE_BUFFER_DECIDE, conn, nullptr) != 0)
        putlog(LOG_WARNING, "warn: %s (over %u bytes) above the download buffer limit passed unscanned",
               url_of(conn), (unsigned)collect_limit(conn));
    connection_close_client(conn);
    if (header_send(conn->response, conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 1) return FTP_SERVED;
    AccessBodyCount count(&conn->client, &conn->log, false);
    if (net_filebuf_send(start, conn, NET_CLIENT) == -1) return FTP_SERVED;
    ftp_transfer(conn, NET_SERVER, data, -1);
    if (conn->flags & CONN_TRANSFER_FAILED) connection_close_client(conn, CONN_CLIENT_CUT);
    return FTP_SERVED;
}

// The body through the data connection, collected for the checks (the
// data connection closed before they run) or relayed as it comes.
// The client has been told the listing's length when there was one: a
// relayed body stops there, as its response does, and one that ends short
// of it or goes past it has failed; more would be read by the client as
// the answer to its next request.  Without a length the connection's end
// ends the body, with a reset when it broke off: an orderly close would
// make the part look whole.
FtpEnd transfer_file(CONNECTION_T *conn, std::unique_ptr<Socket> data) {
    if (conn->flags & CONN_BUFFERING) {
        auto body = std::make_unique<Filebuf>();
        FileRead got;
        {
            DataTap tap(data.get(), conn);
            buffertimeout_set(conn);
            got = collect_file(conn, data.get(), body.get(), collect_limit(conn));
            // Past the limit, a file of unknown length goes on unchecked.
            // One longer than its listing entry, or one the "process"
            // command wants checked whole, fails.
            if (got == FILE_OVER && !(conn->response->flags & HEADER_HAS_LENGTH) &&
                url_command_find(conn->commands, "process") == nullptr)
                return send_rest(conn, data.get(), body.get());
        }
        data.reset();
        if (got != FILE_WHOLE) {
            if (got == FILE_OVER)
                putlog(LOG_WARNING, "ftp: refused %s %s: past %" PRId64 " bytes", method_of(conn),
                       url_of(conn), collect_limit(conn));
            conn->flags |= CONN_TRANSFER_FAILED;
            conn->keepalive_server = 0;
            request_send_page(conn, conn->download_limit == 0 ? "downloadlimit" : "badresponse",
                              conn->download_limit == 0 ? 200 : 502);
            return FTP_SERVED;
        }
        if (conn->flags & CONN_NO_CLIENT) return FTP_SERVED;
        return send_checked(conn, body.get());
    }
    DataTap tap(data.get(), conn);
    if (header_send(conn->response, conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 1) {
        connection_close_client(conn);
        return FTP_SERVED;
    }
    AccessBodyCount count(&conn->client, &conn->log, false);
    const HEADER *resp = conn->response;
    const int64_t length = (resp->flags & HEADER_HAS_LENGTH) ? resp->content_length : -1;
    if (ftp_transfer(conn, NET_SERVER, data.get(), length) == -1 ||
        (conn->flags & CONN_TRANSFER_FAILED))
        connection_close_client(conn, length < 0 ? (uint32_t)CONN_CLIENT_CUT : 0u);
    else if (length >= 0 && goes_past_length(conn, data.get())) {
        putlog(LOG_ERROR, "ftp: file longer than its listing entry of %" PRId64 " bytes %s %s",
               length, method_of(conn), url_of(conn));
        conn->flags |= CONN_TRANSFER_FAILED;
        connection_close_client(conn);
    }
    return FTP_SERVED;
}

// Asks for the file and sends it.  A file the server cannot send is
// refused on the control connection while the data connection just
// closes (passive) or never comes (active): without the check a missing
// file would go out as an empty 200.
FtpEnd retrieve_file(CONNECTION_T *conn, const std::string &file) {
    const std::string command = "RETR " + file + "\r\n";
    bool refused = false;
    std::unique_ptr<Socket> data(data_setup(conn, command.c_str(), &refused));
    char line[128];
    if (data == nullptr || conn->server->GetLine(line, sizeof(line), ftp_timeout()) <= 0 ||
        line[0] != '1') {
        drop_cache_object(conn);
        if (data == nullptr && !refused)
            putlog(LOG_ERROR, "ftp: failed to retrieve FTP file %s %s", method_of(conn),
                   url_of(conn));
        else
            putlog(LOG_ERROR, "ftp: file not found %s %s", method_of(conn), url_of(conn));
        return fail(conn, "nofile", 404);
    }
    return transfer_file(conn, std::move(data));
}

FtpEnd serve_file(CONNECTION_T *conn, const std::string &path, const std::string &user) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    FileEntry entry;
    FtpEnd end = enter_directory(conn, dir);
    if (end == FTP_GO_ON) end = find_file(conn, file, &entry);
    if (end != FTP_GO_ON) return end;
    describe_file(conn, entry);
    if ((conn->flags & CONN_PROCESSING) && buffer_check(conn)) conn->flags |= CONN_BUFFERING;
    LOG_DEBUGF("buffering: %d processing: %d", (conn->flags & CONN_BUFFERING) ? 1 : 0,
               (conn->flags & CONN_PROCESSING) ? 1 : 0);
    if (conn->cachemap != nullptr) {
        if (entry.time == conn->cachemap->last_modified) return serve_cached(conn);
        statdecr_cachehit(conn);
        statincr_cachemiss(conn);
        statincr_cacherefreshmiss(conn);
        conn->log.set_cachecode(CACHE_CODE_TCP_REFRESH_MISS);
        putlog(LOG_CACHE, "ftp: validation failed: %s", conn->cachemap->key);
        drop_cache_object(conn);
    }
    create_file_object(conn, entry, user);
    if (transfer_limit_check(conn) == 0) {
        drop_cache_object(conn);
        return FTP_SERVED;
    }
    header_set(&conn->response->x_cache, nullptr);
    xcache_header_update(conn, HEADER_XCACHE_MISS);
    if (conn->flags & CONN_HEAD) return send_header_only(conn);
    return retrieve_file(conn, file);
}

// Reads reply lines until one whose number is among codes; that number, or
// -1 when none arrives within the FTP time-out (for all the lines).
int reply_wait(CONNECTION_T *conn, std::initializer_list<int> codes) {
    if (conn->server == nullptr) return -1;
    char line[128];
    const int64_t deadline = reply_deadline();
    for (int i = 0; i < FTP_REPLY_LINES_MAX; i++) {
        if (reply_line(conn->server, line, sizeof(line), deadline) <= 0) return -1;
        int code = atoi(line);
        for (int c : codes)
            if (c == code) return code;
    }
    return -1;
}

// Logs in on the control connection unless a pooled one is logged in
// already; a pooled one the server has dropped is replaced once.
FtpEnd login(CONNECTION_T *conn, const std::string &user, const std::string &password) {
    for (int round = 0; round < FTP_LOGIN_ROUNDS_MAX; round++) {
        if (conn->flags & CONN_POOLED_SERVER) return FTP_GO_ON;
        send_command(conn, "USER %s\r\n", user.c_str());
        // A server may complete the login at USER (an anonymous login that
        // asks no password answers 230): PASS is then neither asked for nor
        // sent, and waiting for 331 would only run into the time-out.
        int code = reply_wait(conn, {331, 530, 230});
        if (code == 530) {
            putlog(LOG_ERROR, "ftp: authentication failed for user: %s", user.c_str());
            return fail(conn, "badauth", 404);
        }
        if (code == -1) {
            if (conn->keepalive_server != 1) break;
            if (protocol_reconnect(conn) < 0) {
                putlog(LOG_ERROR, "ftp: connection failed again to %s %s", method_of(conn),
                       url_of(conn));
                return FTP_EARLY;
            }
            // The fresh connection is not logged in.
            conn->flags &= ~CONN_POOLED_SERVER;
            conn->keepalive_server = 0;
            continue;
        }
        // Both 230 and 202 (no password needed) after PASS complete it.
        if (code == 331) {
            send_command(conn, "PASS %s\r\n", password.c_str());
            char line[128];
            if (conn->server->GetLine(line, sizeof(line), ftp_timeout()) <= 0 ||
                strncmp(line, "530", 3) == 0) {
                putlog(LOG_ERROR, "ftp: authentication failed for user: %s, reason: invalid password",
                       user.c_str());
                return fail(conn, "badauth", 404);
            }
        }
        send_command(conn, "TYPE I\r\n");
        if (ftp_code_wait(conn, 200, 0) != 200) break;
        conn->flags |= CONN_POOLED_SERVER;
        conn->keepalive_server = 1;
        return FTP_GO_ON;
    }
    putlog(LOG_ERROR, "ftp: connection failed to %s %s", method_of(conn), url_of(conn));
    return fail(conn, "noconnect", 404);
}

// CWD path: its answer, 250 or 550, or -1 when none came.
int cwd(CONNECTION_T *conn, const std::string &path) {
    if (send_command(conn, "CWD %s\r\n", path.c_str()) < 0) return -1;
    return ftp_code_wait(conn, 250, 550);
}

// Changes to path, which tells a directory (250) from a file (550).  A
// pooled control connection the server has closed meanwhile gets one fresh
// connection and login before it gives up.  *code the answer, -1 none.
FtpEnd change_directory(CONNECTION_T *conn, const std::string &path, const std::string &user,
                        const std::string &password, int *code) {
    bool pooled = (conn->flags & CONN_POOLED_SERVER) != 0;
    *code = cwd(conn, path);
    if (*code == -1 && pooled) {
        if (protocol_reconnect(conn) < 0) {
            putlog(LOG_ERROR, "ftp: connection failed again to %s %s", method_of(conn), url_of(conn));
            return FTP_EARLY;
        }
        conn->flags &= ~CONN_POOLED_SERVER;
        conn->keepalive_server = 0;
        FtpEnd end = login(conn, user, password);
        if (end != FTP_GO_ON) return end;
        *code = cwd(conn, path);
    }
    if (*code == -1) {
        putlog(LOG_ERROR, "ftp: failed to change directory to %s", path.c_str());
        return fail(conn, "noconnect", 404);
    }
    return FTP_GO_ON;
}

// What the request asks of the server: the decoded path, the form's
// arguments, and the login (the URL's, else the section's).
struct FtpRequest {
    std::string path;
    CGIMap args;
    std::string user, password;
};

void read_request(CONNECTION_T *conn, FtpRequest *r) {
    const HEADER *req = conn->request;
    std::string raw_path = req->path != nullptr ? req->path : "/";
    size_t query = raw_path.find('?');
    if (query != std::string::npos) {
        r->args.parse(raw_path.c_str() + query + 1);
        raw_path.resize(query);
    }
    r->path = path_decode(raw_path.c_str());
    if (req->user != nullptr) {
        r->user = req->user;
        r->password = req->password != nullptr ? req->password : "";
    } else if (ftp_section != nullptr) {
        SectionReadGuard guard(*ftp_section);
        r->user = *ftp_section->user;
        r->password = *ftp_section->password;
    }
}

// The steps of one FTP request, up to its end.
FtpEnd serve(CONNECTION_T *conn) {
    FtpRequest r;
    read_request(conn, &r);
    bool unsafe = has_control(r.path) || has_control(r.user) || has_control(r.password);
    for (const auto &a : r.args) unsafe = unsafe || has_control(a.second);
    if (unsafe) {
        putlog(LOG_ERROR, "ftp: refused %s %s: control characters in a command", method_of(conn),
               url_of(conn));
        connection_close_client(conn);
        return fail(conn, "badrequest", 400);
    }
    int code = -1;
    FtpEnd end = login(conn, r.user, r.password);
    if (end == FTP_GO_ON) end = change_directory(conn, r.path, r.user, r.password, &code);
    if (end != FTP_GO_ON) return end;
    if (code == 250) return serve_directory(conn, r.path, r.args);
    return serve_file(conn, r.path, r.user);
}

}  // namespace

int ftp_code_wait(CONNECTION_T *conn, int a, int b) { return reply_wait(conn, {a, b}); }

Socket *ftp_transfer_setup(CONNECTION_T *conn, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string command = string_vprintf(format, ap);
    va_end(ap);
    bool refused = false;
    return data_setup(conn, command.c_str(), &refused);
}

Filebuf *ftp_transfer_filebuf(CONNECTION_T *conn, int from, Socket *data, int64_t n) {
    auto *fb = new Filebuf();
    DataStandIn stand_in(conn, data);
    (void)net_filebuf_read(fb, conn, from, n);
    return fb;
}

int64_t ftp_transfer(CONNECTION_T *conn, int from, Socket *data, int64_t n) {
    DataStandIn stand_in(conn, data);
    return net_transfer(conn, from, n);
}

int protocol_ftp_read_callback(void *data, int length, char *bytes) {
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(data);
    if (length <= 0) return 0;
    return tap_store_and_count(conn, bytes, length);
}

int protocol_ftp(CONNECTION_T *conn) {
    putlog((conn->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", method_of(conn),
           url_of(conn));
    statincr_ftprequests(conn);
    return finish(conn, serve(conn));
}
