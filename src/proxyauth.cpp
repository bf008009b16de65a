#include "proxyauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ntlm.h>
#include <strings.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base64.h"
#include "connection.h"
#include "general.h"
#include "header.h"
#include "lock.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "proto_http.h"
#include "socket.h"

namespace {

// libntlm works in static buffers: one call at a time, process-wide.
pthread_mutex_t ntlm_lock = PTHREAD_MUTEX_INITIALIZER;

// Seconds an NTLM parent has to send its challenge.
constexpr int NTLM_CHALLENGE_WAIT = 1;
// The wire part of libntlm's challenge record: its fixed fields and its
// buffer.  A longer challenge would overrun the record, a shorter one
// leaves fields unset.
constexpr size_t NTLM_CHALLENGE_FIXED = offsetof(tSmbNtlmAuthChallenge, buffer);
constexpr size_t NTLM_CHALLENGE_MAX = NTLM_CHALLENGE_FIXED + NTLM_MSG_BUFSIZE;
// User, domain and password, and the challenge's domain (in bytes of its
// UTF-16 form), are held to sizes whose messages fit libntlm's buffers of
// NTLM_MSG_BUFSIZE bytes with room to spare.
constexpr size_t NTLM_FIELD_MAX = 128;
constexpr uint32_t NTLM_CHALLENGE_DOMAIN_MAX = 2 * NTLM_FIELD_MAX;

using HeaderPtr = std::unique_ptr<HEADER, decltype(&http_header_free)>;

void free_authorization(CONNECTION_T *conn) {
    free(conn->proxy_authorization);
    conn->proxy_authorization = nullptr;
}

// "<scheme> <base64 of bytes>", or "" when the value would pass
// PROXYAUTH_VALUE_MAX.
std::string credentials_value(const char *scheme, const void *bytes, size_t length) {
    size_t size = base64_encoded_size(length);
    if (size > PROXYAUTH_VALUE_MAX) return "";
    std::string text(size, '\0');
    int n = to64frombits(&text[0], size, bytes, length);
    if (n < 0) return "";
    text.resize(static_cast<size_t>(n));
    std::string value = std::string(scheme) + " " + text;
    return value.size() <= static_cast<size_t>(PROXYAUTH_VALUE_MAX) ? value : "";
}

// Whether the parent ends the connection after this answer: it says so,
// speaks HTTP/1.0 without keep-alive, or ends the body by closing.
bool parent_closes(const HEADER *answer) {
    if (answer->keep_alive == 0 || answer->proxy_keep_alive == 0) return true;
    if (answer->version < 2 && answer->keep_alive != 1 && answer->proxy_keep_alive != 1) return true;
    if (answer->flags & HEADER_UNTIL_CLOSE) return true;
    return !(answer->flags & HEADER_HAS_LENGTH) && !answer->chunked;
}

// A new TCP connection to the parent in place of the one it closed.  A 407
// comes from an HTTP parent, or from a CONNECT parent before its tunnel
// opens: either way the TCP connection is all there is to redo.
bool reopen_parent(CONNECTION_T *conn) {
    delete conn->server;
    conn->server = nullptr;
    conn->keepalive_server = 0;
    struct in_addr local {};
    local.s_addr = htonl(INADDR_ANY);
    if (network_section != nullptr) local = network_section->interface_select(conn);
    int ctimeout = general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT);
    int fd = net_connect(conn->proxy_host, conn->proxy_port, local, ctimeout);
    if (fd < 0) {
        putlog(LOG_ERROR, "network: connection to proxy server failed");
        return false;
    }
    conn->server = std::make_unique<Socket>(fd).release();
    conn->server->SetWriteTimeout(general_timeout_get(conn, GENERAL_TIMEOUT_IO));
    return true;
}

// Whether the request carries a body: a parent may have answered before it
// had all of it, so the connection it went on cannot take another request.
bool request_has_body(const HEADER *request) {
    return request->chunked != 0 ||
           ((request->flags & HEADER_HAS_LENGTH) && request->content_length > 0);
}

// Reads and drops the body of the answer in conn->response; afterwards the
// parent connection is ready for the next request, reopened when the
// parent closes it or the request's body may not all have gone up.  A cut
// answer body concerns the answer alone, not the request.
bool consume_answer(CONNECTION_T *conn) {
    const uint32_t failed_before = conn->flags & CONN_TRANSFER_FAILED;
    bool closes = parent_closes(conn->response) || request_has_body(conn->request);
    int whole = conn->server != nullptr ? http_transfer_discard(conn, NET_SERVER) : 0;
    conn->flags = (conn->flags & ~static_cast<uint32_t>(CONN_TRANSFER_FAILED)) | failed_before;
    if (closes || whole == 0 || conn->server == nullptr) return reopen_parent(conn);
    return true;
}

// One parsed answer from the parent within seconds; null when none came or
// it does not parse.  *quick tells whether the wait ended well before its
// time (the parent closed rather than kept silent).
HEADER *read_answer(CONNECTION_T *conn, int seconds, bool *quick) {
    auto start = std::chrono::steady_clock::now();
    int outcome = HEADER_GET_NONE;
    std::unique_ptr<char, XFree> text(header_get(conn, NET_SERVER, seconds, &outcome));
    auto waited = std::chrono::steady_clock::now() - start;
    *quick = waited < std::chrono::milliseconds(seconds * 1000 / 2);
    return text != nullptr ? http_header_parse_response(text.get()) : nullptr;
}

// Decodes the challenge of an answer into libntlm's record: a 407 whose
// Proxy-Authenticate is "NTLM " and a message the record can hold.  libntlm
// reads the domain where the message says it is; a domain field that
// points outside the message (some parents send garbage there) is replaced
// by the configured domain.
bool challenge_of(const HEADER *answer, const char *domain, tSmbNtlmAuthChallenge *challenge) {
    if (answer->code != 407 || answer->proxy_authenticate == nullptr ||
        strncasecmp(answer->proxy_authenticate, "NTLM ", 5) != 0)
        return false;
    memset(challenge, 0, sizeof *challenge);
    static_assert(NTLM_CHALLENGE_MAX <= sizeof(tSmbNtlmAuthChallenge), "decoding stays in the record");
    int n = from64tobits(reinterpret_cast<char *>(challenge), NTLM_CHALLENGE_MAX,
                         answer->proxy_authenticate + 5);
    if (n < 0) {
        putlog(LOG_ERROR, "request: NTLM challenge refused: no base64 text of at most %zu bytes",
               NTLM_CHALLENGE_MAX);
        return false;
    }
    if (static_cast<size_t>(n) < NTLM_CHALLENGE_FIXED) {
        putlog(LOG_ERROR, "request: NTLM challenge refused: %d bytes, shorter than its fixed part",
               n);
        return false;
    }
    uint32_t offset = challenge->uDomain.offset, length = challenge->uDomain.len;
    challenge->bufIndex = static_cast<uint32>(static_cast<size_t>(n) - NTLM_CHALLENGE_FIXED);
    if (offset <= static_cast<uint32_t>(n) && length <= static_cast<uint32_t>(n) - offset &&
        length <= NTLM_CHALLENGE_DOMAIN_MAX)
        return true;
    LOG_DEBUGF("request: NTLM challenge domain unusable, sending %s", domain);
    // UTF-16LE, as the challenge would carry it; the configured domain is
    // at most NTLM_FIELD_MAX characters, so it fits the buffer.
    size_t chars = strlen(domain);
    memset(challenge->buffer, 0, sizeof challenge->buffer);
    for (size_t i = 0; i < chars; i++) challenge->buffer[2 * i] = static_cast<uint8>(domain[i]);
    challenge->uDomain.len = challenge->uDomain.maxlen = static_cast<uint16>(2 * chars);
    challenge->uDomain.offset = static_cast<uint32>(NTLM_CHALLENGE_FIXED);
    challenge->bufIndex = static_cast<uint32>(2 * chars);
    return true;
}

// The request as the client sent it, put back whatever the negotiation did.
// The negotiation requests carry no body, so they expect no 100 Continue.
class SavedRequest {
public:
    explicit SavedRequest(CONNECTION_T *conn)
        : conn_(conn), keepalive_server_(conn->keepalive_server),
          method_(conn->request->method != nullptr ? conn->request->method : ""),
          content_length_(conn->request->content_length), flags_(conn->request->flags) {
        const char *expect = header_line_get(conn->request, "Expect");
        if (expect != nullptr) {
            expect_ = expect;
            header_line_remove(conn->request, "Expect");
        }
    }
    ~SavedRequest() {
        HEADER *req = conn_->request;
        header_set(&req->method, method_.empty() ? nullptr : method_.c_str());
        req->content_length = content_length_;
        req->flags = flags_;
        if (!expect_.empty()) header_line_set(req, "Expect", expect_.c_str());
    }
    int keepalive_server() const { return keepalive_server_; }
    SavedRequest(const SavedRequest &) = delete;
    SavedRequest &operator=(const SavedRequest &) = delete;

private:
    CONNECTION_T *conn_;
    int keepalive_server_;
    std::string method_;
    int64_t content_length_;
    uint32_t flags_;
    std::string expect_;
};

bool too_long(const char *text) { return text != nullptr && strlen(text) > NTLM_FIELD_MAX; }

// Sends the request header with value as its Proxy-Authorization, which
// stays on the connection for a send again (the caller frees it).
int send_with(CONNECTION_T *conn, const std::string &value) {
    free_authorization(conn);
    conn->proxy_authorization = xstrdup(value.c_str());
    return header_send(conn->request, conn, NET_SERVER, HEADER_KIND_PARENT);
}

// Makes the record the caller holds as conn->response describe answer, so
// that the caller goes on with the answer whose body is still to come.
void take_answer(CONNECTION_T *conn, HEADER *answer) {
    HEADER *held = conn->response;
    std::swap(*held, *answer);
    // What the road set on the first answer for its pages and logs.
    header_set(&held->host, answer->host);
    header_set(&held->path, answer->path);
}

}  // namespace

int send_basic_response(CONNECTION_T *conn) {
    // Without credentials of its own this proxy has nothing to offer: the
    // parent's 407 is the client's to answer.
    if (conn->proxy_user == nullptr && conn->proxy_password == nullptr) return 0;
    std::string plain = std::string(conn->proxy_user != nullptr ? conn->proxy_user : "") + ":" +
                        (conn->proxy_password != nullptr ? conn->proxy_password : "");
    std::string value = credentials_value("Basic", plain.data(), plain.size());
    if (value.empty()) {
        putlog(LOG_ERROR, "request: credentials for %s too long to send", conn->proxy_host);
        return 0;
    }
    if (!consume_answer(conn) || send_with(conn, value) != 1) {
        free_authorization(conn);
        conn->keepalive_server = 0;
        return PROXYAUTH_FAILED;
    }
    return 1;
}

int send_ntlm_response(CONNECTION_T *conn) {
    if (conn->proxy_user == nullptr) return 0;
    if (too_long(conn->proxy_user) || too_long(conn->proxy_password) ||
        too_long(conn->proxy_domain)) {
        putlog(LOG_ERROR, "request: credentials for %s too long for NTLM", conn->proxy_host);
        return 0;
    }
    tSmbNtlmAuthRequest negotiate;
    {
        MutexGuard g(ntlm_lock, LK_LEAF);
        buildSmbNtlmAuthRequest(&negotiate, conn->proxy_user,
                                conn->proxy_domain != nullptr ? conn->proxy_domain : "");
    }
    std::string value = credentials_value("NTLM", &negotiate, SmbLength(&negotiate));
    if (value.empty()) return 0;

    HeaderPtr answer(nullptr, http_header_free);
    {
        SavedRequest saved(conn);
        if (!consume_answer(conn)) {
            conn->keepalive_server = 0;
            return PROXYAUTH_FAILED;
        }
        // The negotiation requests carry no body.
        header_set(&conn->request->method, "GET");
        conn->request->flags &= ~static_cast<uint32_t>(HEADER_HAS_LENGTH);
        // A connection that the parent dropped after its challenge gets the
        // negotiation once more on a new one.
        for (int attempt = 0; attempt < 2 && answer == nullptr; attempt++) {
            if (attempt == 1 && !reopen_parent(conn)) break;
            bool quick = true;
            if (send_with(conn, value) == 1)
                answer.reset(read_answer(conn, NTLM_CHALLENGE_WAIT, &quick));
            if (!quick) break;
        }
        free_authorization(conn);
        conn->keepalive_server = saved.keepalive_server();
    }
    if (answer == nullptr) {
        putlog(LOG_ERROR, "request: no NTLM challenge from %s", conn->proxy_host);
        conn->keepalive_server = 0;
        return PROXYAUTH_FAILED;
    }

    tSmbNtlmAuthChallenge challenge;
    if (!challenge_of(answer.get(), conn->proxy_domain != nullptr ? conn->proxy_domain : "",
                      &challenge)) {
        // Only a 407 can go on to the client, its body still to come; any
        // other answer belongs to the negotiation, not to the request.
        conn->keepalive_server = 0;
        if (answer->code != 407) return PROXYAUTH_FAILED;
        take_answer(conn, answer.get());
        return 0;
    }
    HEADER *held = conn->response;
    conn->response = answer.get();
    bool ready = consume_answer(conn);
    conn->response = held;
    if (!ready) {
        conn->keepalive_server = 0;
        return PROXYAUTH_FAILED;
    }
    tSmbNtlmAuthResponse authenticate;
    {
        MutexGuard g(ntlm_lock, LK_LEAF);
        buildSmbNtlmAuthResponse(&challenge, &authenticate, conn->proxy_user,
                                 conn->proxy_password != nullptr ? conn->proxy_password : "");
    }
    value = credentials_value("NTLM", &authenticate, SmbLength(&authenticate));
    if (value.empty() || send_with(conn, value) != 1) {
        free_authorization(conn);
        conn->keepalive_server = 0;
        return PROXYAUTH_FAILED;
    }
    return 1;
}
