#include "accesslog.h"

#include <cstddef>

int slogfd = -1;
int elogfd = -1;
volatile int slogflg = 0;
volatile int elogflg = 0;

const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
// The legend has never closed its last quote; files in use start with it.
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
    "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
    "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

namespace {
const char *const kCacheCodes[] = {
    "UNSPECIFIED",      "TCP_HIT",     "TCP_MISS",      "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",
    "TCP_IMS_MISS",     "TCP_DENIED",  "UDP_HIT",       "UDP_MISS",
    "UDP_HIT_OBJ",      "UDP_DENIED",  "UDP_INVALID",
};
const char *const kPeerCodes[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

template <size_t N>
const char *code_name(const char *const (&table)[N], int code) {
    if (code < 0 || (size_t)code >= N) return table[0];
    return table[code];
}
}  // namespace

const char *accesslog_cachecode_name(int code) { return code_name(kCacheCodes, code); }
const char *accesslog_peercode_name(int code) { return code_name(kPeerCodes, code); }

LogEntry::LogEntry() { Reset(); }

void LogEntry::Reset() {
    gettimeofday(&start, nullptr);
    cachecode_value = 0;
    peercode_value = 0;
    status = 0;
    size = 0;
    url = "-";
    peer = "-";
    mime = "-";
    filter = "-";
    reason = "-";
    profiles = "-";
}

const char *LogEntry::cachecode() const { return accesslog_cachecode_name(cachecode_value); }
const char *LogEntry::peercode() const { return accesslog_peercode_name(peercode_value); }
