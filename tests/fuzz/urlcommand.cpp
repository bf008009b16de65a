// URL commands: labels taken from the host, the Host value, the first path
// segment or the Referer of a request, and the redirect that carries a
// Referer's commands.
//
// Properties:
//  - labels built from a parsed list parse back to the same list;
//  - extraction answers only with a redirect, and only when it says so;
//  - the redirect is one well-formed response: status 302, no body, no
//    line beyond the proxy's own, and a Location that names the request's
//    host and port, with exactly the Referer's commands in front of the
//    host;
//  - commands that go on hold no control bytes, the host they leave is a
//    host name, and a rebuilt URL is the request's URL;
//  - the rewritten Referer holds no control bytes.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "fuzz_support.h"
#include "header.h"
#include "mem.h"
#include "url.h"
#include "urlcommand.h"

namespace {

using HeapText = std::unique_ptr<char, XFree>;
struct CommandsFree {
    void operator()(url_command_t **l) const { url_command_free(l); }
};
using CommandsPtr = std::unique_ptr<url_command_t *, CommandsFree>;
using HeaderPtr = std::unique_ptr<HEADER, void (*)(HEADER *)>;
using UrlPtr = std::unique_ptr<URL, void (*)(URL *)>;

std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

bool has_ctl(const char *s, bool tab_allowed = false) {
    for (const char *p = s; p != nullptr && *p != '\0'; p++) {
        if (*p == '\t' && tab_allowed) continue;
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
    }
    return false;
}

std::string labels_of(url_command_t **list) {
    HeapText t(url_command_create(list));
    return t.get();
}

size_t count(url_command_t **list) {
    size_t n = 0;
    for (url_command_t **c = list; c != nullptr && *c != nullptr; c++) n++;
    return n;
}

// Hosts are read in lower case: so are labels that went through one.
bool same_list(url_command_t **a, url_command_t **b, bool any_case = false) {
    auto same = [any_case](const char *x, const char *y) {
        return any_case ? strcasecmp(str(x).c_str(), str(y).c_str()) == 0 : str(x) == str(y);
    };
    if (count(a) != count(b)) return false;
    for (size_t i = 0; i < count(a); i++)
        if (!same(a[i]->name, b[i]->name) || !same(a[i]->options, b[i]->options)) return false;
    return true;
}

// Labels parsed from text, built, and parsed again.
void check_labels(const std::string &text) {
    std::string copy = text;
    CommandsPtr list(url_command_parse(&copy[0]));
    if (list == nullptr) return;
    for (url_command_t **c = list.get(); *c != nullptr; c++) {
        FUZZ_CHECK(strchr((*c)->name, '.') == nullptr && strchr((*c)->name, '[') == nullptr,
                   "a name holds a label's syntax: " + fuzz_show((*c)->name));
        FUZZ_CHECK((*c)->options == nullptr || strchr((*c)->options, '.') == nullptr,
                   "options hold a dot: " + fuzz_show((*c)->options));
    }
    std::string built = labels_of(list.get());
    CommandsPtr again(url_command_parse(&built[0]));
    FUZZ_CHECK(same_list(list.get(), again.get()) && built[0] == '\0',
               "the labels of " + fuzz_show(text) + " do not parse back");
}

void check_redirect(const std::string &sent, const HEADER *req, url_command_t **carried,
                    const std::string &in) {
    HeaderPtr resp(http_header_parse_response(sent.c_str()), http_header_free);
    FUZZ_CHECK(resp != nullptr && resp->code == 302, "the redirect is no 302: " + fuzz_show(sent));
    FUZZ_CHECK(resp->raw != nullptr && strlen(resp->raw) == sent.size(),
               "bytes after the redirect's header: " + fuzz_show(sent));
    FUZZ_CHECK((resp->flags & HEADER_HAS_LENGTH) && resp->content_length == 0,
               "the redirect has a body");
    for (const HTTP_HEADER &line : resp->headers) {
        bool own = strcasecmp(line.name.c_str(), "location") == 0 ||
                   strcasecmp(line.name.c_str(), "content-length") == 0 ||
                   strcasecmp(line.name.c_str(), "connection") == 0 ||
                   strcasecmp(line.name.c_str(), "proxy-connection") == 0;
        FUZZ_CHECK(own, "the redirect holds the line " + fuzz_show(line.name) + ": " +
                            fuzz_show(sent) + " from " + fuzz_show(in));
    }
    FUZZ_CHECK(resp->location != nullptr, "a redirect without Location: " + fuzz_show(sent));
    UrlPtr to(url_parse(resp->location), url_free);
    FUZZ_CHECK(to != nullptr, "the Location does not parse: " + fuzz_show(resp->location));
    std::string host = to->host;
    CommandsPtr labels(url_command_parse(&host[0]));
    host.resize(strlen(host.c_str()));
    FUZZ_CHECK(same_list(labels.get(), carried, true),
               "the Location " + fuzz_show(resp->location) + " carries other commands than " +
                   fuzz_show(labels_of(carried)) + "; from " + fuzz_show(in));
    std::string want = req->host != nullptr ? req->host : req->host_header;
    want = want.substr(0, want.find(':'));
    for (char &c : want) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(host == want, "the Location " + fuzz_show(resp->location) + " names the host " +
                                 fuzz_show(host) + " for " + fuzz_show(want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    std::string in(reinterpret_cast<const char *>(data), size);
    in.resize(strnlen(in.c_str(), in.size()));
    check_labels(in);

    HeaderPtr parsed(http_header_parse_request(in.c_str()), http_header_free);
    if (parsed == nullptr) return 0;
    // What the Referer carries, read as extraction reads it.
    CommandsPtr carried(nullptr);
    if (parsed->referer != nullptr) {
        const char *scheme_end = strstr(parsed->referer, "://");
        const char *rest = scheme_end != nullptr ? scheme_end + 3 : parsed->referer;
        HeapText decoded(url_decode(rest, strlen(rest)));
        carried.reset(url_command_parse(decoded.get()));
    }

    FuzzWire w;
    w.conn->request = http_header_parse_request(in.c_str());
    HEADER *req = w.conn->request;
    int rc = url_command_extract(w.conn);
    const std::string sent = w.got(0);
    FUZZ_CHECK(rc == URL_COMMAND_ANSWERED || rc == URL_COMMAND_GO_ON || rc == URL_COMMAND_REFUSED,
               "extraction returned " + std::to_string(rc));
    FUZZ_CHECK((rc == URL_COMMAND_ANSWERED) == !sent.empty(),
               "extraction returned " + std::to_string(rc) + " and sent " + fuzz_show(sent));
    FUZZ_CHECK(!has_ctl(req->referer, true), "the Referer became " + fuzz_show(str(req->referer)));
    if (rc == URL_COMMAND_ANSWERED) check_redirect(sent, req, carried.get(), in);
    if (rc == URL_COMMAND_GO_ON) {
        for (url_command_t **c = w.conn->commands; c != nullptr && *c != nullptr; c++)
            FUZZ_CHECK(!has_ctl((*c)->name) && !has_ctl((*c)->options),
                       "a command with control bytes goes on");
        if (req->type != HEADER_RELATIVE) {
            FUZZ_CHECK(header_host_check(req->host),
                       "the host left is " + fuzz_show(str(req->host)));
            if (w.conn->commands != nullptr && count(carried.get()) == 0) {
                std::string url = str(req->protocol) + "://" + str(req->host) + ":" +
                                  std::to_string(req->port) + str(req->path);
                FUZZ_CHECK(str(req->url) == url, "the rebuilt URL is " + fuzz_show(str(req->url)));
            }
        }
    }
    url_command_free(w.conn->commands);
    w.conn->commands = nullptr;
    http_header_free(w.conn->request);
    w.conn->request = nullptr;
    return 0;
}
