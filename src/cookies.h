#pragma once
// Stand-in for the cookie-filtering section, until that section is built.
// CookieHeader::Parse finds no pairs and CookieSection::check keeps every
// line, so the header serialiser writes every cookie line as it was
// received.  Nothing is filtered, rebuilt or logged here.
#include <ctime>
#include <list>
#include <string>
#include <utility>

struct CONNECTION_T;

// One Cookie or Set-Cookie value.
class CookieHeader {
public:
    bool has_expiry = false;
    int version = 0;
    std::list<std::pair<std::string, std::string>> pairs;
    std::string domain;
    std::string path;
    struct tm expiry {};

    CookieHeader() = default;
    explicit CookieHeader(const std::string &value) { Parse(value); }
    // Stand-in: resets version and expiry and finds nothing in value.
    void Parse(const std::string &value);
    // Stand-in: the empty text (there are never pairs to rebuild).
    std::string Build() const;
};

class CookieSection {
public:
    // 1 keeps the line, 0 removes it; direction 0 a Set-Cookie line of a
    // response, 1 a Cookie line of a request.  Stand-in: always 1.
    int check(int direction, CONNECTION_T *conn, CookieHeader &cookie);
};

// The "cookies" URL command's page: the cookies of the response, shown
// instead of it.  1 when it was sent, 0 when nothing was.  (Stand-in: 0;
// the request is served as if the command were not given.)
int interface_cookies_show(CONNECTION_T *conn);

// The one cookie section; never null, never deleted.
extern CookieSection *cookie_section;
