#include "cookies.h"

namespace {
CookieSection the_section;
}  // namespace

CookieSection *cookie_section = &the_section;

void CookieHeader::Parse(const std::string &value) {
    (void)value;
    version = 0;
    has_expiry = false;
}

std::string CookieHeader::Build() const { return std::string(); }

int CookieSection::check(int direction, CONNECTION_T *conn, CookieHeader &cookie) {
    (void)direction;
    (void)conn;
    (void)cookie;
    return 1;
}

int interface_cookies_show(CONNECTION_T *) { return 0; }
