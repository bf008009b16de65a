#include "misc.h"

#include <cstring>

char *s_strncpy(char *dst, const char *src, size_t size) {
    if (size == 0) return dst;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char *s_strncat(char *dst, const char *src, size_t size) {
    if (size == 0) return dst;
    size_t have = strnlen(dst, size - 1);
    s_strncpy(dst + have, src, size - have);
    return dst;
}

#include "convert.h"

StringList::StringList(const std::string &text, char sep) { parse(text, sep); }

void StringList::parse(const std::string &text, char sep) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool StringList::has(const std::string &text) const {
    for (const std::string &s : *this)
        if (s == text) return true;
    return false;
}

Couple::Couple(const std::string &text) : StringList(text, ',') {
    if (size() != 2) throw ConfigError();
}
