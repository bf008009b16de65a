#include "dispatch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cache.h"
#include "compat.h"
#include "connect.h"
#include "connection.h"
#include "forward.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "prefetch.h"
#include "process.h"
#include "processors.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "protocol.h"
#include "request.h"
#include "stats.h"
#include "url.h"
#include "urlcommand.h"
#include "urlfilter.h"
#include "views.h"

namespace {

url_command_t *command(CONNECTION_T *conn, const char *name) {
    return url_command_find(conn->commands, name);
}

// A request whose body the client is still sending (streamed upstream by
// the HTTP handler) cannot be followed by another on the same connection
// once it ends without that handler.
void end_unread(CONNECTION_T *conn) {
    if (conn->flags & CONN_DIRECT_POST) connection_close_client(conn);
}

void page(CONNECTION_T *conn, const char *name, int status) {
    end_unread(conn);
    request_send_page(conn, name, status);
}

// A view answered the request by itself: the road ends.
bool answered(CONNECTION_T *conn) {
    end_unread(conn);
    return true;
}

// The page the "template" command names.
const char *template_name(url_command_t *tmpl) {
    return tmpl->options != nullptr && tmpl->options[0] != '\0' ? tmpl->options : "unknown";
}

// "prefetch": the URL goes to the prefetch queue with the request's lines
// and allowance, and the "template" page (or "unknown" 404) answers.  An
// unparsable URL gets no answer at all.
void queue_prefetch(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    URL *url = req->url != nullptr ? url_parse(req->url) : nullptr;
    if (url == nullptr) {
        end_unread(conn);
        connection_close_client(conn);  // nothing is sent: the client must not wait
        return;
    }
    if (prefetch_section != nullptr)
        prefetch_section->queue_add(url, &req->headers, conn->download_limit, 1);
    else
        url_free(url);
    url_command_t *tmpl = command(conn, "template");
    if (tmpl != nullptr)
        page(conn, template_name(tmpl), 200);
    else
        page(conn, "unknown", 404);
}

bool is_local_address(in_addr_t address, const char *local_ip) {
    if ((ntohl(address) >> 24) == 127) return true;
    struct in_addr local {};
    if (local_ip != nullptr && inet_pton(AF_INET, local_ip, &local) == 1 && local.s_addr == address)
        return true;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        found = ((const struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == address;
    }
    freeifaddrs(list);
    return found;
}

// An FTP request routed through a SOCKS server or a CONNECT tunnel: only
// its control connection could go through the peer.
bool ftp_behind_tunnel(const CONNECTION_T *conn) {
    const char *scheme = conn->request->protocol;
    return scheme != nullptr && strcasecmp(scheme, "ftp") == 0 &&
           (conn->forward_type == FORWARD_SOCKS4 || conn->forward_type == FORWARD_SOCKS5 ||
            conn->forward_type == FORWARD_CONNECT_PROXY);
}

// Obtains the server connection: forwarding chooses the way, then the
// connection is made.  Returns false when the request has been answered
// (with a page) and the road ends.
bool connect_server(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    // Each round either connects, ends, chooses again (once) or gives up
    // validation (once).
    bool chosen_again = false, choose = true;
    for (int round = 0; conn->server == nullptr && round < 3; round++) {
        if (connection_cached_copy(conn)) return true;
        conn->flags &= ~CONN_POOLED_SERVER;
        if (choose) {
            conn->forward_type = FORWARD_DIRECT;
            forward_section->forward_do(conn);
        }
        choose = true;
        if (ftp_behind_tunnel(conn)) {
            // Its data connection would leave directly, behind the peer's back.
            putlog(LOG_FORWARD, "error: FTP through %s:%d is not served", conn->proxy_host,
                   conn->proxy_port);
            page(conn, "noconnect", 503);
            return false;
        }
        if (conn->forward_type == FORWARD_DIRECT &&
            dispatch_is_self(req->host, req->port, conn->local_ip)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a request to website on %d",
                   conn->client_ip != nullptr ? conn->client_ip : "-", req->port);
            connection_close_client(conn);
            page(conn, "nofile", 404);
            return false;
        }
        int r = protocol_start(conn);
        if (r >= 0) return true;
        // A peer that could not be reached is left out and the way chosen
        // once more; one that answered, even with a refusal, is not.  The
        // new way is never a direct connection the rules did not give.
        if ((r == NET_ECONNECT || r == NET_ERESOLVE) && conn->forward_type != FORWARD_DIRECT) {
            std::string peer = std::string(conn->proxy_host != nullptr ? conn->proxy_host : "-") +
                               ":" + std::to_string(conn->proxy_port);
            int again = FORWARD_AGAIN_NONE;
            if (!chosen_again) again = forward_section->forward_again(conn);
            else forward_section->peer_failed(conn);
            chosen_again = true;
            if (again != FORWARD_AGAIN_NONE) {
                choose = false;
                continue;
            }
            putlog(LOG_FORWARD, "error: no way left to %s after peer %s failed",
                   req->host != nullptr ? req->host : "-", peer.c_str());
        }
        // No copy, or one the origin said must not be served stale without it.
        if (conn->cachemap == nullptr || cache_section->stale_forbidden(conn->cachemap)) {
            putlog(LOG_HEADER, "error: reading header from %s", req->host != nullptr ? req->host : "-");
            page(conn, error_to_template(r), 503);
            return false;
        }
        conn->flags &= ~CONN_REVALIDATE;
        putlog(LOG_WARNING, "cache: using unvalidated cache for failed connection");
    }
    return conn->server != nullptr || conn->cachemap != nullptr;
}

// The URL commands that answer by themselves.  true when one answered and
// the road ends; "offline" only marks the request.
bool answer_command(CONNECTION_T *conn) {
    if (command(conn, "prefetch") != nullptr) {
        queue_prefetch(conn);
        return true;
    }
    if (url_command_t *tmpl = command(conn, "template")) {
        page(conn, template_name(tmpl), 200);
        return true;
    }
    if (command(conn, "profiles") != nullptr && show_profiles(conn)) return answered(conn);
    if (command(conn, "offline") != nullptr) conn->flags |= CONN_OFFLINE;
    if (command(conn, "cache") != nullptr && cache_show(conn)) return answered(conn);
    if (command(conn, "filter") != nullptr && filter_section->check_show(conn))
        return answered(conn);
    return false;
}

// The request checks (URL filter, DNS and URL blacklists): true when one
// blocked the request and sent its page.
bool request_blocked(CONNECTION_T *conn) {
    if (processors.Execute(STAGE_REQUEST_CHECK, conn, nullptr) != 1) return false;
    end_unread(conn);
    conn->log.set_cachecode(CACHE_CODE_TCP_DENIED);
    conn->log.Write();
    conn->log.apache_Write();
    return true;
}

// A held object found for the request: a broken one or one still
// downloading into the cache answers at once (true, the road ends); else a
// hit, revalidated when the object or the request asks for it (judged:
// the lookup has judged it already).
bool take_hit(CONNECTION_T *conn, bool judged) {
    unsigned flags = cache_section->flag_get(conn->cachemap);
    if (flags & CACHE_INVALID) {
        putlog(LOG_ADVICE, "Please re-check rules in the Caching Section");
        page(conn, "error", 404);
        return true;
    }
    if (flags & CACHE_BUFFERWAIT) {
        end_unread(conn);
        cache_section->send_status(conn, conn->cachemap);
        return true;
    }
    putlog(LOG_CACHE, "hit: %s", conn->cachemap->key);
    if (!(conn->flags & CONN_OFFLINE)) {
        if (!judged) cache_section->check_object(conn->request, conn->cachemap);
        if (cache_section->flag_get(conn->cachemap) & CACHE_VALIDATE) {
            conn->flags |= CONN_REVALIDATE;
            conditional_header(conn->request, conn->cachemap);
        }
    }
    conn->log.set_cachecode(CACHE_CODE_TCP_HIT);
    statincr_cachehit(conn);
    return false;
}

// The cache lookup, unless "fresh" or the request is not cacheable.  true
// when the road ends here: the object answered at once, or "offline"
// found nothing to serve.
bool consult_cache(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    if (command(conn, "fresh") != nullptr || !cacheable(req)) {
        conn->log.set_cachecode(CACHE_CODE_TCP_MISS);
    } else {
        unsigned lookup = (conn->flags & CONN_OFFLINE) ? (unsigned)CACHE_OFFLINE : 0u;
        // Judged where it is found when it can be: one hold of the cache
        // mutex less per hit.
        bool judged = false;
        conn->cachemap = cache_section->open_judged(req, lookup, &judged);
        // Another user's variant is a plain miss: none of its validators go
        // upstream, and it is never the offline or failed-connection copy.
        if (conn->cachemap != nullptr && !cache_variant_matches(conn, conn->cachemap)) {
            cache_section->cache_close(conn->cachemap, false);
            conn->cachemap = nullptr;
        }
        if (conn->cachemap == nullptr) {
            conn->log.set_cachecode(CACHE_CODE_TCP_MISS);
            statincr_cachemiss(conn);
        } else if (take_hit(conn, judged)) {
            return true;
        }
    }
    if ((conn->flags & CONN_OFFLINE) && conn->cachemap == nullptr) {
        page(conn, "nocache", 404);
        return true;
    }
    return false;
}

// The content coding asked of the server: the proxy's own "gzip, deflate"
// when it decodes for a client that takes neither, the client's when it
// takes one, none when the rule says so.
void negotiate_coding(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    int compressin = general_section != nullptr ? general_section->compressin_get(conn) : 0;
    if (compressin != 1) {
        header_set(&req->accept_encoding, nullptr);
    } else if (!accepts_encoded_content(conn)) {
        conn->flags |= CONN_DECODE;
        header_set(&req->accept_encoding, "gzip, deflate");
        LOG_DEBUGF("request: asking server for encoded content");
    }
}

// Hands the request to the handler that serves it: the tunnel, a handler a
// plug-in registered for the scheme, FTP, or HTTP (through a parent, which
// speaks HTTP for every scheme, and for a cached copy whatever the scheme).
void hand_over(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    if (req->type == HEADER_CONNECT) {
        protocol_connect(conn);
        return;
    }
    if (command(conn, "proxytest") != nullptr && show_proxytest(conn)) {
        end_unread(conn);
        return;
    }
    bool by_scheme = conn->forward_type != FORWARD_HTTP_PROXY && !connection_cached_copy(conn);
    conn->flags |= CONN_PROCESSING;
    if (by_scheme) {
        const char *scheme = req->protocol != nullptr ? req->protocol : "";
        if (protocols.Execute(scheme, conn) != -1) return;
        if (strcasecmp(scheme, "ftp") == 0) {
            end_unread(conn);
            protocol_ftp(conn);
            return;
        }
        if (strcasecmp(scheme, "http") != 0) {
            connection_close_client(conn);
            page(conn, "badprotocol", 501);
            return;
        }
    }
    protocol_http(conn);
}

}  // namespace

bool dispatch_is_self(const char *host, int port, const char *local_ip) {
    if (host == nullptr || port <= 0) return false;
    bool port_ours = false;
    for (int i = 0; i < NET_LISTEN_MAX && socklist[i].in_use; i++)
        port_ours = port_ours || socklist[i].port == port;
    if (!port_ours) return false;
    std::unique_ptr<HOSTENT, decltype(&hostent_free)> resolved(net_dns(host), hostent_free);
    if (resolved == nullptr || resolved->address == nullptr) return false;
    in_addr_t address;
    memcpy(&address, resolved->address, sizeof address);
    for (int i = 0; i < NET_LISTEN_MAX && socklist[i].in_use; i++) {
        if (socklist[i].port != port) continue;
        struct in_addr bound {};
        const char *text = socklist[i].address;
        if (text == nullptr || text[0] == '\0' || inet_pton(AF_INET, text, &bound) != 1 ||
            bound.s_addr == htonl(INADDR_ANY)) {
            if (is_local_address(address, local_ip)) return true;
        } else if (bound.s_addr == address) {
            return true;
        }
    }
    return false;
}

void request_dispatch(CONNECTION_T *conn) {
    if (answer_command(conn) || request_blocked(conn) || consult_cache(conn)) return;
    negotiate_coding(conn);
    if (!connect_server(conn)) return;
    hand_over(conn);
}
