// URLs as clients, peers and stored files give them: parsed, built into
// the text that keys the cache, and parsed again.
//
// Properties:
//  - a parsed URL holds a lower-case host and a path that begins with '/',
//    both without blanks, control bytes, bytes of 128 and more or a
//    fragment; a port of 0 to 65535; credentials within their limits;
//  - the built text parses again to the same URL, and builds the same text
//    (for a host that can be a host name: one without '@');
//  - stripping and path fixing are idempotent and leave no byte they remove.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "mem.h"
#include "url.h"

namespace {

using UrlPtr = std::unique_ptr<URL, void (*)(URL *)>;
using HeapText = std::unique_ptr<char, XFree>;

bool clean(const char *s) {
    for (const char *p = s; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < '!' || c >= 128) return false;
    }
    return true;
}

std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

void check_url(const URL *u, const std::string &in) {
    FUZZ_CHECK(u->protocol != nullptr && u->host != nullptr && u->path != nullptr,
               "a URL without scheme, host or path from " + fuzz_show(in));
    FUZZ_CHECK(clean(u->host), "host " + fuzz_show(u->host));
    for (const char *p = u->host; *p != '\0'; p++)
        FUZZ_CHECK(!(*p >= 'A' && *p <= 'Z'), "upper case in host " + fuzz_show(u->host));
    FUZZ_CHECK(u->path[0] == '/' && clean(u->path) && strchr(u->path, '#') == nullptr,
               "path " + fuzz_show(u->path));
    FUZZ_CHECK(u->port >= 0 && u->port <= 65535, "port " + std::to_string(u->port));
    FUZZ_CHECK((u->user == nullptr) == (u->password == nullptr), "half the credentials");
    if (u->user != nullptr)
        FUZZ_CHECK(strlen(u->user) >= 1 && strlen(u->user) <= 128 && strlen(u->password) >= 1 &&
                       strlen(u->password) <= 128,
                   "credentials out of their limits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    std::string in(reinterpret_cast<const char *>(data), size);
    in.resize(strnlen(in.c_str(), in.size()));

    HeapText fixed(url_path_fix(in.c_str()));
    FUZZ_CHECK(clean(fixed.get()) && strchr(fixed.get(), '#') == nullptr,
               "path fix left " + fuzz_show(fixed.get()));
    HeapText fixed_again(url_path_fix(fixed.get()));
    FUZZ_CHECK(strcmp(fixed.get(), fixed_again.get()) == 0, "path fix is not idempotent");

    UrlPtr u(url_parse(in.c_str()), url_free);
    if (u == nullptr) return 0;
    check_url(u.get(), in);
    FUZZ_CHECK(urlcmp(u.get(), u.get()), "a URL differs from itself");

    // A second '@' in the authority ends up in the host, where no host name
    // has one; the built text of such a URL reads as credentials.
    if (strchr(u->host, '@') != nullptr) return 0;
    HeapText key(url_create(u.get()));
    UrlPtr again(url_parse(key.get()), url_free);
    FUZZ_CHECK(again != nullptr,
               "the built text " + fuzz_show(key.get()) + " does not parse; from " + fuzz_show(in));
    check_url(again.get(), key.get());
    FUZZ_CHECK(
        urlcmp(u.get(), again.get()) && str(u->protocol) == str(again->protocol) &&
            str(u->host) == str(again->host),
        "the built text " + fuzz_show(key.get()) + " names another URL; from " + fuzz_show(in));
    HeapText key_again(url_create(again.get()));
    FUZZ_CHECK(strcmp(key.get(), key_again.get()) == 0,
               "built twice the text differs: " + fuzz_show(key_again.get()));
    return 0;
}
