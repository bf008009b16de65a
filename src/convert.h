#pragma once
// Text to numbers, byte sizes, IPv4 address ranges and port ranges for the
// configuration framework, and ConfigError, by which every conversion there
// reports text that does not fit.
#include <cstdint>
#include <list>
#include <string>

// Thrown by value, caught by reference, and only inside the configuration
// framework (load, reload, synchronisation, editor): request paths never
// see it.  Carries no message: the catcher knows what it was converting.
class ConfigError {};

// Decimal int; strtol must consume the whole text (leading white space and
// a sign are fine, a trailing blank is not); "" gives 0.  Text that does
// not fit an int throws ConfigError.
int string_to_int(const std::string &text);
// Decimal unsigned, same rule.  A minus sign wraps modulo 2^32 ("-1" gives
// 4294967295, which stored files use for "no limit"); a magnitude beyond
// 32 bits throws ConfigError.
unsigned int string_to_uint(const std::string &text);
// strtod, same rule.
double string_to_double(const std::string &text);
// A number with an optional unit word (k/kb/kbit = 1024, m/mb/mbit = 2^20,
// g/gb/gbit = 2^30, any case), optionally separated by blanks; what
// follows the word after more blanks is not examined.  Any other word, or
// text that does not begin with a number, throws ConfigError.  A result
// beyond 32 bits is clamped to 4294967295 and, when warn is set, logged
// as a warning (a check that converts again later passes false).
uint32_t string_to_filesize(const std::string &text, bool warn = true);
// The same in 64 bits; a result beyond 64 bits is clamped to the maximum.
uint64_t string_to_longfilesize(const std::string &text, bool warn = true);
// Dotted-quad IPv4 text (leading blanks dropped, exactly four parts of
// 0..255, an empty part counts as 0, one trailing dot allowed) to a
// host-order number; else ConfigError.
uint32_t address_to_int(const std::string &text);

// An address read once for any number of range checks: valid is false for
// text that address_to_int refuses (an IPv6 client, a name) and for null.
struct IpAddress {
    bool valid = false;
    uint32_t value = 0;
    explicit IpAddress(const char *text);
};

// Addresses low..high inclusive, compared as unsigned host-order numbers.
struct IpRange {
    std::string low_text;
    uint32_t low = 0;
    std::string high_text;
    uint32_t high = 0;

    // "a", "a-b", "-b", "a-" or "" (the whole space); ConfigError when a
    // side is no address.  A low above high holds nothing.
    explicit IpRange(const std::string &text);
    // Whether the range holds the dotted-quad address; false for text that
    // is no IPv4 address (such as an IPv6 client), so request threads never
    // see an exception.
    bool has(const char *address) const;
    bool has(const IpAddress &address) const {
        return address.valid && low <= address.value && address.value <= high;
    }
};

// Comma-separated ranges; an empty list holds every address.
struct IpRangeList {
    std::list<IpRange> ranges;
    std::string text;  // the text most recently parsed

    IpRangeList() = default;
    explicit IpRangeList(const std::string &text);
    // Stores text and appends one range per comma-separated entry (an empty
    // entry is the whole space).  Appends: a caller replacing a value
    // empties the list first.  A bad entry throws ConfigError with the
    // entries before it already appended.
    void parse(const std::string &text);
    // True for an empty list, else whether some range holds the address.
    bool has(const char *address) const;
    bool has(const IpAddress &address) const;
};

// Ports low..high inclusive, each 1..65535.
struct PortRange {
    int low = 0;
    int high = 0;
    // "p" or "a-b"; ConfigError for anything else or a port out of range.
    explicit PortRange(const std::string &text);
};

// Comma-separated port ranges; an empty list holds every port.
struct PortRangeList {
    std::list<PortRange> ranges;

    PortRangeList() = default;
    explicit PortRangeList(const std::string &text);
    // Appends one range per comma-separated entry; ConfigError is passed on.
    void parse(const std::string &text);
    // True for an empty list (any port, 0 too), else whether a range holds it.
    bool has(int port) const;
};
