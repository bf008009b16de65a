// The value converters and range lists of the configuration, fed the text
// of a stored or edited configuration field.
//
// Properties:
//  - a conversion gives a value or throws ConfigError, nothing else;
//  - a value written back as text converts to the same value;
//  - a size fits its width, and the 32-bit size is the 64-bit one when that
//    fits 32 bits;
//  - an address range holds its ends (when low <= high), and answers, for
//    any text, without throwing;
//  - port ranges hold ports of 1 to 65535 only.
#include <cstdint>
#include <cstdio>
#include <string>

#include "convert.h"
#include "fuzz_support.h"

namespace {

std::string dotted(uint32_t a) {
    char out[16];
    snprintf(out, sizeof out, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return out;
}

template <typename F>
bool converts(F f) {
    try {
        f();
        return true;
    } catch (const ConfigError &) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    const std::string in(reinterpret_cast<const char *>(data), size);

    int i = 0;
    if (converts([&] { i = string_to_int(in); }))
        FUZZ_CHECK(string_to_int(std::to_string(i)) == i, "int " + std::to_string(i));
    unsigned int u = 0;
    if (converts([&] { u = string_to_uint(in); }))
        FUZZ_CHECK(string_to_uint(std::to_string(u)) == u, "uint " + std::to_string(u));
    converts([&] { string_to_double(in); });

    uint32_t small = 0;
    uint64_t big = 0;
    bool small_ok = converts([&] { small = string_to_filesize(in, false); });
    bool big_ok = converts([&] { big = string_to_longfilesize(in, false); });
    FUZZ_CHECK(small_ok == big_ok,
               "the two sizes disagree on whether " + fuzz_show(in) + " is one");
    if (small_ok && in.find('-') == std::string::npos && big <= UINT32_MAX)
        FUZZ_CHECK(small == big, "sizes " + std::to_string(small) + " and " + std::to_string(big) +
                                     " of " + fuzz_show(in));
    if (small_ok)
        FUZZ_CHECK(string_to_filesize(std::to_string(small), false) == small, "size text");

    uint32_t address = 0;
    if (converts([&] { address = address_to_int(in); }))
        FUZZ_CHECK(address_to_int(dotted(address)) == address, "address " + dotted(address));

    IpRangeList ips;
    if (converts([&] { ips.parse(in); })) {
        for (const IpRange &r : ips.ranges) {
            if (r.low > r.high) continue;
            FUZZ_CHECK(r.has(dotted(r.low).c_str()) && r.has(dotted(r.high).c_str()),
                       "a range does not hold its ends: " + fuzz_show(in));
            FUZZ_CHECK(ips.has(dotted(r.low).c_str()), "the list does not hold a range's end");
        }
    }
    ips.has(in.c_str());  // any client text, an IPv6 address say: no throw

    PortRangeList ports;
    if (converts([&] { ports.parse(in); })) {
        for (const PortRange &r : ports.ranges)
            FUZZ_CHECK(r.low >= 1 && r.high <= 65535, "a port range beyond the ports");
        if (!ports.ranges.empty()) FUZZ_CHECK(!ports.has(0) && !ports.has(65536), "port 0 held");
    }
    return 0;
}
