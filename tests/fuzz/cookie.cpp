// Cookie and Set-Cookie values: parsed, and the values the proxy builds
// itself (a rebuilt line, the interface's login cookie) parsed again.
//
// Properties:
//  - a built value holds no control byte;
//  - a built value within the parser's limit parses back to the same
//    record (pairs, flags, domain, path, version, expiry) and builds the
//    same text;
//  - the login cookie, built from its token and a time, gives back exactly
//    that token, the path "/" and that moment.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cookies.h"
#include "fuzz_support.h"
#include "mem.h"
#include "misc.h"

namespace {

// Minutes from 1970 to the year 10000, past which a year has five digits.
constexpr uint32_t kMinutesTo10000 = 4223371680u;

bool has_ctl(const std::string &s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

bool same_tm(const struct tm &a, const struct tm &b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
           a.tm_wday == b.tm_wday;
}

bool same_cookie(const CookieHeader &a, const CookieHeader &b) {
    return a.pairs == b.pairs && a.flags == b.flags && a.domain == b.domain && a.path == b.path &&
           a.version == b.version && a.has_expiry == b.has_expiry &&
           (!a.has_expiry || same_tm(a.expiry, b.expiry));
}

void check_built(const CookieHeader &c, const std::string &in) {
    const std::string built = c.Build();
    FUZZ_CHECK(!has_ctl(built), "a built value holds control bytes: " + fuzz_show(built));
    if (built.empty() || built.size() > COOKIE_VALUE_MAX) return;
    CookieHeader again(built);
    FUZZ_CHECK(same_cookie(c, again), "the built value " + fuzz_show(built) +
                                          " parses to another cookie; from " + fuzz_show(in));
    FUZZ_CHECK(again.Build() == built,
               "built twice the value differs: " + fuzz_show(again.Build()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    const std::string in(reinterpret_cast<const char *>(data), size);
    CookieHeader parsed(in);
    check_built(parsed, in);

    // The login cookie: an encoded token, the path and an expiry moment
    // between 1970 and 9999.
    if (size < 4) return 0;
    uint32_t seconds = 0;
    memcpy(&seconds, data, sizeof seconds);
    const time_t when = static_cast<time_t>(seconds % kMinutesTo10000) * 60;
    std::unique_ptr<char, XFree> token(url_encode(in.c_str() + 4, size - 4));
    if (token.get()[0] == '\0') return 0;  // a cipher text is never empty
    CookieHeader login;
    login.pairs.emplace_back("login", token.get());
    login.path = "/";
    FUZZ_CHECK(gmtime_r(&when, &login.expiry) != nullptr, "gmtime_r");
    login.has_expiry = true;
    check_built(login, in);
    const std::string built = login.Build();
    if (built.size() > COOKIE_VALUE_MAX) return 0;
    CookieHeader back(built);
    FUZZ_CHECK(back.pairs.size() == 1 && back.pairs.front().first == "login" &&
                   back.pairs.front().second == token.get() && back.path == "/" && back.has_expiry,
               "the login cookie reads back as " + fuzz_show(back.Build()));
    struct tm copy = back.expiry;
    FUZZ_CHECK(timegm(&copy) == when, "the login cookie's expiry moved: " + fuzz_show(built));
    return 0;
}
