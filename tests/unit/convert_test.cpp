/*
 * Table-driven unit tests of the configuration converters: integers, unsigned integers, doubles,
 * sizes with unit suffixes, dotted IPv4 addresses, and IP and port range lists. Each table row
 * pairs an input text with whether conversion must succeed and the value expected. A failing input
 * must throw ConfigError. SCOPED_TRACE labels every row, so a failed expectation names its input.
 * The size test also reads the config log through testcfg, resetting it before each conversion
 * whose warning it checks.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "config_helpers.h"
#include "convert.h"

namespace {

// One row of an integer table: the input, whether it must convert, and the value expected when it
// does. expect is long long so that INT_MIN and 4294967295 both fit.
struct IntCase {
    const char *text;
    bool ok;
    long long expect;
};

// Empty text reads as 0 and leading whitespace and a sign are allowed. Trailing whitespace, a 0x
// prefix, letters and a lone space throw. The exact int bounds convert.
TEST(Convert, StringToInt) {
    const IntCase cases[] = {
        {"", true, 0},           {" 12", true, 12},       {"-12", true, -12},
        {"+7", true, 7},         {"12 ", false, 0},       {"0x10", false, 0},
        {"abc", false, 0},       {" ", false, 0},         {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        // Beyond an int: refused, never wrapped into a small number.
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Only rows with ok set compare a value. The others must throw ConfigError instead of
        // returning anything.
        if (c.ok) EXPECT_EQ(c.expect, string_to_int(c.text));
        else EXPECT_THROW(string_to_int(c.text), ConfigError);
    }
}

// Negative text is accepted and wraps modulo 2^32, so -1 gives 4294967295 and -2 gives 4294967294.
// Positive text past the range, such as 4294967296, is refused.
TEST(Convert, StringToUint) {
    const IntCase cases[] = {
        {"", true, 0},
        {"12", true, 12},
        {"4294967295", true, 4294967295LL},
        // Stored files write -1 for "no limit".
        {"-1", true, 4294967295LL},
        {"-2", true, 4294967294LL},
        {"4294967296", false, 0},
        {"12 ", false, 0},
        {"-", false, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The cast narrows the long long expectation to the unsigned type returned; for example,
        // 4294967294LL becomes 0xFFFFFFFE.
        if (c.ok) EXPECT_EQ((unsigned)c.expect, string_to_uint(c.text));
        else EXPECT_THROW(string_to_uint(c.text), ConfigError);
    }
}

// Leading whitespace and an exponent are accepted and empty text gives 0. As with integers,
// trailing whitespace throws.
TEST(Convert, StringToDouble) {
    EXPECT_DOUBLE_EQ(2.5, string_to_double("2.5"));
    EXPECT_DOUBLE_EQ(0, string_to_double(""));
    EXPECT_DOUBLE_EQ(-1e3, string_to_double(" -1e3"));
    EXPECT_THROW(string_to_double("2.5 "), ConfigError);
    EXPECT_THROW(string_to_double("abc"), ConfigError);
}

// One size row: the input, whether it converts, the expected result of string_to_filesize and of
// string_to_longfilesize, and whether the 32-bit call logs a warning.
struct SizeCase {
    const char *text;
    bool ok;
    unsigned long long small;  // 32-bit result
    unsigned long long large;  // 64-bit result
    bool warns;                // the 32-bit form is clamped
};

// Units are powers of 1024 and are matched without regard to case. They may follow a space and may
// end in b or bit. A word after a space is ignored, but any other tail such as kilobytes or x
// throws. Example: 3gb is 3 * 1073741824 = 3221225472. -1 gives all ones at both widths with no
// warning.
TEST(Convert, FileSizes) {
    const SizeCase cases[] = {
        {"10", true, 10, 10, false},
        {"10K", true, 10240, 10240, false},
        {"10 kb", true, 10240, 10240, false},
        {"10kbit", true, 10240, 10240, false},
        {"1M", true, 1048576, 1048576, false},
        {"1mBiT", true, 1048576, 1048576, false},
        {"1G", true, 1073741824, 1073741824, false},
        {"3gb", true, 3221225472ULL, 3221225472ULL, false},
        {"10 k whatever", true, 10240, 10240, false},
        {" 10", true, 10, 10, false},
        // Too large for 32 bits: the largest value, not the wrapped one.
        {"4g", true, 4294967295ULL, 4294967296ULL, true},
        {"4294967296", true, 4294967295ULL, 4294967296ULL, true},
        {"-1", true, 4294967295ULL, 18446744073709551615ULL, false},
        {"10x", false, 0, 0, false},
        {"kb", false, 0, 0, false},
        {"", false, 0, 0, false},
        {"10kilobytes", false, 0, 0, false},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.text);
        testcfg::log_reset();
        // A refused input must throw from both converters. The value checks are then skipped.
        if (!c.ok) {
            EXPECT_THROW(string_to_filesize(c.text), ConfigError);
            EXPECT_THROW(string_to_longfilesize(c.text), ConfigError);
            continue;
        }
        // The log is read right after the 32-bit call and before the 64-bit one, and it was reset
        // at the start of the row, so only this row's 32-bit conversion can supply the warning.
        EXPECT_EQ(c.small, string_to_filesize(c.text));
        EXPECT_EQ(c.warns, testcfg::logged("does not fit"));
        EXPECT_EQ(c.large, string_to_longfilesize(c.text));
    }
    // With false as the second argument the value is still clamped to 4294967295, but no
    // does-not-fit warning is logged.
    testcfg::log_reset();
    EXPECT_EQ(4294967295u, string_to_filesize("5g", false));
    EXPECT_FALSE(testcfg::logged("does not fit"));
    // The 64-bit form saturates both for too many digits and when the unit multiplies past the
    // range: 17179869184 is 2^34, times 2^30 for g makes 2^64, one past UINT64_MAX.
    EXPECT_EQ(UINT64_MAX, string_to_longfilesize("99999999999999999999"));
    EXPECT_EQ(UINT64_MAX, string_to_longfilesize("17179869184g"));
}

TEST(Convert, AddressToInt) {
    const IntCase cases[] = {
        {"10.0.0.1", true, 167772161},
        {"  10.0.0.1", true, 167772161},
        {"10.0.0.1.", true, 167772161},
        {"255.255.255.255", true, 4294967295LL},
        {"10..0.1", true, 167772161},
        {"10.0.0", false, 0},
        {"10.0.0.256", false, 0},
        {"10.0.0.1 ", false, 0},
        {"10.0.0.1.2", false, 0},
        {"::1", false, 0},
        {"a.b.c.d", false, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) EXPECT_EQ((uint32_t)c.expect, address_to_int(c.text));
        else EXPECT_THROW(address_to_int(c.text), ConfigError);
    }
}

// An address read for range checks reads as address_to_int reads it.
TEST(Convert, IpAddressReadsAsAddressToInt) {
    // The inputs surround each accepted form with near misses: dots only, leading zeros, oversized
    // octets, signs, inner and trailing whitespace. IpAddress must agree with address_to_int on
    // every one of them.
    const char *const texts[] = {
        "10.0.0.1", "10.0.0.1.", "10.0.0.1..", "10..0.1", ".1.2.3", "....", "...", ".", "",
        "0001.002.3.4", "1.2.3.256", "1.2.3.99999999999999999999", "1.2.3", "1.2.3.4.5",
        "  10.0.0.1", "\t1.2.3.4", "+1.2.3.4", "-0.1.2.3", "1. 2.3.4", "1.2.3.4 ", "1.2.3.4\n",
        "::1", "a.b.c.d", "255.255.255.255",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        // valid is cleared only by the throw, and value stays 0 for refused text.
        bool valid = true;
        uint32_t value = 0;
        try {
            value = address_to_int(text);
        } catch (const ConfigError &) {
            valid = false;
        }
        // No try surrounds the construction, so IpAddress must not throw. It reports a refusal
        // through a.valid instead.
        const IpAddress a(text);
        EXPECT_EQ(valid, a.valid);
        if (valid) {
            EXPECT_EQ(value, a.value);
        }
        EXPECT_EQ(valid && value >= 0x01020304u, IpRangeList("1.2.3.4-").has(a));
        EXPECT_EQ(valid && value >= 0x01020304u, IpRangeList("1.2.3.4-").has(text));
    }
    // Null text gives an invalid address.
    EXPECT_FALSE(IpAddress(nullptr).valid);
    // An empty list holds any address, even one that is not valid IPv4. A non-empty list, by
    // contrast, refuses ::1 in the next table.
    EXPECT_TRUE(IpRangeList().has(IpAddress("::1")));
}

struct RangeCase {
    const char *list;
    const char *address;
    bool holds;
};

TEST(Convert, IpRangeListHas) {
    const RangeCase cases[] = {
        {"10.0.0.0-10.255.255.255", "10.20.30.40", true},
        {"10.0.0.0-10.255.255.255", "11.0.0.0", false},
        {"-10.0.0.5", "0.0.0.0", true},
        {"-10.0.0.5", "10.0.0.6", false},
        {"10.0.0.5-", "255.255.255.255", true},
        {"100.0.0.1-200.0.0.1", "150.0.0.1", true},
        {"100.0.0.1", "200.0.0.1", false},
        {"10.0.0.9-10.0.0.1", "10.0.0.5", false},
        {"", "1.2.3.4", true},
        {"1.1.1.1,,2.2.2.2", "9.9.9.9", true},
        {"1.1.1.1,2.2.2.2", "2.2.2.2", true},
        {"1.1.1.1,2.2.2.2", "3.3.3.3", false},
        // An address the list cannot read is not in it (a client over IPv6).
        {"10.0.0.0-10.255.255.255", "::1", false},
        {"10.0.0.0-10.255.255.255", "garbage", false},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.address);
        IpRangeList list(c.list);
        // The list keeps its source text exactly as given.
        EXPECT_EQ(std::string(c.list), list.text);
        EXPECT_EQ(c.holds, list.has(c.address));
    }
}

TEST(Convert, IpRangeParts) {
    IpRange r("-10.0.0.5");
    EXPECT_EQ("0.0.0.0", r.low_text);
    EXPECT_EQ(0u, r.low);
    EXPECT_EQ("10.0.0.5", r.high_text);
    IpRange all("");
    EXPECT_EQ("255.255.255.255", all.high_text);
    EXPECT_THROW(IpRange("10.0.0.1-10.0.0"), ConfigError);

    // A bad entry keeps the ones before it and is passed on.
    IpRangeList list;
    EXPECT_THROW(list.parse("1.1.1.1,bad,2.2.2.2"), ConfigError);
    EXPECT_EQ(1u, list.ranges.size());
    // A later parse adds to the ranges already held, taking the count from 1 to 2, while text
    // takes only the newest input.
    list.parse("3.3.3.3");
    EXPECT_EQ(2u, list.ranges.size());
    EXPECT_EQ("3.3.3.3", list.text);
}

struct PortCase {
    const char *list;
    bool ok;
    int port;
    bool holds;
};

// Ports run from 1 to 65535, and a reversed range holds nothing. A space after a comma is
// accepted, but a trailing space, an empty entry, an open range and a name all throw. An empty
// list holds every port, even 0.
TEST(Convert, PortRangeList) {
    const PortCase cases[] = {
        {"1-65535", true, 1, true},
        {"1-65535", true, 65535, true},
        {"443", true, 443, true},
        {"443", true, 444, false},
        {"9000-8000", true, 8500, false},
        {"80, 443", true, 443, true},
        {"80, 443", true, 80, true},
        {"", true, 0, true},
        {"0", false, 0, false},
        {"65536", false, 0, false},
        {"80 ", false, 0, false},
        {"80,,443", false, 0, false},
        {"80-", false, 0, false},
        {"http", false, 0, false},
    };
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.list);
        if (!c.ok) {
            // Only construction is tested for refused rows, since no list exists to query.
            EXPECT_THROW(PortRangeList{c.list}, ConfigError);
            continue;
        }
        EXPECT_EQ(c.holds, PortRangeList(c.list).has(c.port));
    }
}

}  // namespace
