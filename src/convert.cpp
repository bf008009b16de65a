/*
 * Turns configuration text into values: signed, unsigned and floating numbers, byte sizes with an
 * optional k, m or g unit, dotted IPv4 addresses, and comma-separated lists of address and port
 * ranges. Malformed text throws ConfigError. Numbers must use the whole text, so trailing
 * characters fail rather than being ignored. The two size readers share scan_number and
 * unit_multiplier, and a size too large saturates to the type's maximum, with an optional warning,
 * instead of throwing. An empty range list admits every address or port, and IpAddress tries a
 * digits-and-dots reading before falling back to address_to_int.
 */
#include "convert.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"
#include "misc.h"

namespace {

// strtol over the whole text, as every signed field reads its value.
long whole_long(const std::string &text) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    // strtol skips leading blanks, but trailing text such as "12x" stops end short and throws; an
    // empty text leaves end at s, which is already its end, so it yields 0.
    if (end != s + text.size() || errno == ERANGE) throw ConfigError();
    return v;
}

// The number that starts a size: white space, an optional sign, digits.
// Returns the position after the digits; the magnitude saturates and
// *overflow tells.  No digit at all throws, as a scan that finds no number.
size_t scan_number(const std::string &text, bool *negative, uint64_t *magnitude, bool *overflow) {
    size_t i = 0;
    while (i < text.size() && isspace((unsigned char)text[i])) i++;
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) *negative = text[i++] == '-';
    // A sign without digits, or a unit alone such as "k", throws here.
    if (i >= text.size() || !isdigit((unsigned char)text[i])) throw ConfigError();
    *magnitude = 0;
    *overflow = false;
    for (; i < text.size() && isdigit((unsigned char)text[i]); i++) {
        uint64_t d = (uint64_t)(text[i] - '0');
        // Once the magnitude would pass UINT64_MAX it stops growing, but the loop still consumes
        // the remaining digits, so the returned position lands after all of them and the unit is
        // found.
        if (*magnitude > (UINT64_MAX - d) / 10) *overflow = true;
        else *magnitude = *magnitude * 10 + d;
    }
    return i;
}

// The multiplier of the unit word after the number: 1 when there is none.
uint64_t unit_multiplier(const std::string &text, size_t i) {
    while (i < text.size() && isspace((unsigned char)text[i])) i++;
    size_t start = i;
    while (i < text.size() && !isspace((unsigned char)text[i])) i++;
    // Only this one word is matched, so anything after it is not examined; "10 kb" and "10kb" both
    // give 10240.
    std::string word = text.substr(start, i - start);
    if (word.empty()) return 1;
    struct Unit { const char *name; uint64_t multiplier; };
    static const Unit units[] = {
        {"k", 1024ULL}, {"kb", 1024ULL}, {"kbit", 1024ULL},
        {"m", 1048576ULL}, {"mb", 1048576ULL}, {"mbit", 1048576ULL},
        {"g", 1073741824ULL}, {"gb", 1073741824ULL}, {"gbit", 1073741824ULL},
    };
    for (const Unit &u : units)
        if (strcasecmp(word.c_str(), u.name) == 0) return u.multiplier;
    throw ConfigError();
}

}  // namespace

int string_to_int(const std::string &text) {
    long v = whole_long(text);
    // long may be wider than int, so a value such as 3000000000 parses but is rejected here.
    if (v < INT_MIN || v > INT_MAX) throw ConfigError();
    return (int)v;
}

unsigned int string_to_uint(const std::string &text) {
    // Empty text gives 0 without throwing.
    if (text.empty()) return 0;
    const char *s = text.c_str();
    const char *p = s;
    while (isspace((unsigned char)*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit((unsigned char)*p)) throw ConfigError();
    char *end = nullptr;
    errno = 0;
    unsigned long long m = strtoull(p, &end, 10);
    if (end != s + text.size() || errno == ERANGE || m > UINT32_MAX) throw ConfigError();
    uint32_t v = (uint32_t)m;
    // A negative value wraps modulo 2^32: "-1" gives 4294967295.
    return negative ? 0u - v : v;
}

double string_to_double(const std::string &text) {
    const char *s = text.c_str();
    char *end = nullptr;
    double v = strtod(s, &end);
    // As in whole_long, an empty text passes and gives 0.
    if (end != s + text.size()) throw ConfigError();
    return v;
}

uint32_t string_to_filesize(const std::string &text, bool warn) {
    bool negative, overflow;
    uint64_t m;
    size_t i = scan_number(text, &negative, &m, &overflow);
    uint64_t mult = unit_multiplier(text, i);
    bool clamp = overflow || m > UINT32_MAX;
    // A negative size wraps in 32 bits before the unit applies: "-1" gives 4294967295, and "-1k"
    // then exceeds the limit and clamps.
    uint64_t v = negative ? (uint64_t)(uint32_t)(0u - (uint32_t)m) : m;
    // v is at most UINT32_MAX and mult at most 2^30, so this product cannot overflow 64 bits; "4k"
    // gives 4096, while "5g" is 5368709120 and clamps.
    if (!clamp && v * mult > UINT32_MAX) clamp = true;
    if (clamp) {
        if (warn)
            putlog(LOG_WARNING, "file size %s does not fit in %u bytes, using %u", text.c_str(),
               (unsigned)UINT32_MAX, (unsigned)UINT32_MAX);
        return UINT32_MAX;
    }
    return (uint32_t)(v * mult);
}

uint64_t string_to_longfilesize(const std::string &text, bool warn) {
    bool negative, overflow;
    uint64_t m;
    size_t i = scan_number(text, &negative, &m, &overflow);
    uint64_t mult = unit_multiplier(text, i);
    // A negative size wraps in 64 bits, so "-1" gives UINT64_MAX, and any unit on it then
    // overflows and also gives UINT64_MAX.
    uint64_t v = negative ? 0ULL - m : m;
    uint64_t r = 0;
    if (overflow || __builtin_mul_overflow(v, mult, &r)) {
        if (warn)
            putlog(LOG_WARNING, "file size %s does not fit in %llu bytes, using %llu", text.c_str(),
               (unsigned long long)UINT64_MAX, (unsigned long long)UINT64_MAX);
        return UINT64_MAX;
    }
    return r;
}

uint32_t address_to_int(const std::string &text) {
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) start++;
    StringList parts(text.substr(start), '.');
    if (parts.size() != 4) throw ConfigError();
    uint32_t v = 0;
    for (const std::string &p : parts) {
        long b = whole_long(p);
        if (b < 0 || b > 255) throw ConfigError();
        v = v * 256 + (uint32_t)b;
    }
    return v;
}

IpRange::IpRange(const std::string &text) {
    size_t dash = text.find('-');
    // Without a dash, empty text spans every address and a single address is both ends; with a
    // dash, an empty side defaults to the lowest or highest address.
    if (dash == std::string::npos) {
        if (text.empty()) {
            low_text = "0.0.0.0";
            high_text = "255.255.255.255";
        } else {
            low_text = text;
            high_text = text;
        }
    } else {
        low_text = text.substr(0, dash);
        high_text = text.substr(dash + 1);
        if (low_text.empty()) low_text = "0.0.0.0";
        if (high_text.empty()) high_text = "255.255.255.255";
    }
    low = address_to_int(low_text);
    high = address_to_int(high_text);
}

namespace {

// The common text, digits and dots only, read as address_to_int reads it
// but without building its parts.  False when the text holds anything else
// (blanks, signs, letters): the caller then takes address_to_int's word.
bool plain_address(const char *text, bool *valid, uint32_t *value) {
    uint32_t v = 0, part = 0;
    int parts = 0;
    bool open = false;  // a part has begun since the last dot
    bool big = false;   // some part is beyond 255
    const char *p = text;
    for (;; p++) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            part = part * 10 + (uint32_t)(c - '0');
            // Capping the part at 256 keeps a long run of digits from overflowing while still
            // marking it too big.
            if (part > 255) {
                big = true;
                part = 256;
            }
            open = true;
        } else if (c == '.' || c == '\0') {
            // A dot ends a part, empty ones too; the end ends only a part
            // that has begun, so one trailing dot adds none.
            if (c == '.' || open) {
                parts++;
                v = v * 256 + part;
            }
            part = 0;
            open = false;
            if (c == '\0') break;
        } else {
            return false;
        }
    }
    *valid = p != text && parts == 4 && !big;
    *value = *valid ? v : 0;
    // Empty text is rejected here (p equals text) and address_to_int is not consulted.
    return true;
}

}  // namespace

IpAddress::IpAddress(const char *text) {
    if (text == nullptr || plain_address(text, &valid, &value)) return;
    try {
        value = address_to_int(text);
        valid = true;
    } catch (const ConfigError &) {
        valid = false;
    }
}

bool IpRange::has(const char *address) const { return has(IpAddress(address)); }

IpRangeList::IpRangeList(const std::string &t) { parse(t); }

void IpRangeList::parse(const std::string &t) {
    text = t;
    for (const std::string &entry : StringList(t, ',')) ranges.emplace_back(entry);
}

bool IpRangeList::has(const char *address) const {
    // With no ranges, every address is admitted, even one that did not parse.
    if (ranges.empty()) return true;
    return has(IpAddress(address));
}

bool IpRangeList::has(const IpAddress &address) const {
    if (ranges.empty()) return true;
    for (const IpRange &r : ranges)
        if (r.has(address)) return true;
    return false;
}

namespace {
int port_number(const std::string &text) {
    long v = whole_long(text);
    // Port 0 and anything above 65535 throw.
    if (v < 1 || v > 65535) throw ConfigError();
    return (int)v;
}
}  // namespace

PortRange::PortRange(const std::string &text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        // A single port is a range of one: "8080" gives low and high both 8080.
        low = high = port_number(text);
    } else {
        low = port_number(text.substr(0, dash));
        high = port_number(text.substr(dash + 1));
    }
}

PortRangeList::PortRangeList(const std::string &text) { parse(text); }

void PortRangeList::parse(const std::string &text) {
    for (const std::string &entry : StringList(text, ',')) ranges.emplace_back(entry);
}

bool PortRangeList::has(int port) const {
    if (ranges.empty()) return true;
    for (const PortRange &r : ranges)
        if (r.low <= port && port <= r.high) return true;
    return false;
}
