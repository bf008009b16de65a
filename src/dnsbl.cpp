/*
 * Implements the "dnsbl" section's request check. check_and_block copies the zone, the listed
 * ranges and the page name under the section's read lock. It then builds the query name from
 * dnsbl_domain of the request host followed by the zone, and resolves it through the test override
 * or net_dns. A four-byte answer is turned into dotted text and tested against the copied ranges.
 * A match blocks the request with the template page.
 */
#include "dnsbl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "compat.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "processors.h"
#include "templates.h"

DnsblSection *dnsbl_section = nullptr;

namespace {

// Worker threads read this on every lookup, so a test may swap it at any time; null means net_dns.
std::atomic<dnsbl_resolver_t> resolver_override{nullptr};

HOSTENT *resolve(const char *name) {
    dnsbl_resolver_t r = resolver_override.load();
    return r != nullptr ? r(name) : net_dns(name);
}

struct HostentFree {
    void operator()(HOSTENT *h) const { hostent_free(h); }
};

}  // namespace

std::string dnsbl_domain(const char *host) {
    if (host == nullptr) return std::string();
    const std::string text(host);
    size_t last = text.rfind('.');
    if (last == std::string::npos || last == 0) return text;
    size_t second = text.rfind('.', last - 1);
    return second == std::string::npos ? text : text.substr(second + 1);
}

void dnsbl_resolver_set_for_test(dnsbl_resolver_t resolver) { resolver_override.store(resolver); }

DnsblSection::DnsblSection() : Section("dnsbl", 0) {
    require_global(DNSBL_ENABLED, {FIELD_INT});
    require_global(DNSBL_TEMPLATE, {FIELD_STRING});
    require_global(DNSBL_ZONE, {FIELD_STRING});
    require_global(DNSBL_LISTED, {FIELD_IP_RANGE_LIST});
    enabled = &globals[DNSBL_ENABLED].value;
    template_name = &globals[DNSBL_TEMPLATE].text;
    zone = &globals[DNSBL_ZONE].text;
    listed = &globals[DNSBL_LISTED].ranges;
    processors.Add(dnsbl_reqcheck, STAGE_REQUEST_CHECK);
}

void DnsblSection::update() {}

int DnsblSection::check_and_block(CONNECTION_T *conn) const {
    if (conn->request == nullptr) return 0;
    // Copied out: the look-up and the page must not hold up an edit of the
    // section, nor an edit change them half-way.
    std::string zone_copy, page;
    IpRangeList ranges;
    {
        // The guard ends with this block, so the lock is held only for the early exits and the
        // copies below.
        SectionReadGuard g(*this);
        if (*enabled != 1 || (conn->bypass & BYPASS_DNSBL) != 0 || zone->empty() ||
            listed->ranges.empty())
            return 0;
        zone_copy = *zone;
        ranges = *listed;
        page = template_choose("", *template_name, "blocked");
    }

    const char *host = conn->request->host;
    const std::string domain = dnsbl_domain(host);
    char query[DNSBL_QUERY_SIZE];
    int n = snprintf(query, sizeof query, "%s.%s", domain.c_str(), zone_copy.c_str());
    if (n < 0 || (size_t)n >= sizeof query) {
        LOG_DEBUGF("dnsbl: query name for %s too long, not asked", host != nullptr ? host : "");
        return 0;
    }
    std::unique_ptr<HOSTENT, HostentFree> answer(resolve(query));
    // Only a four-byte (IPv4) answer is compared; any other answer lets the request pass.
    if (answer == nullptr || answer->address == nullptr || answer->length != 4) return 0;

    char address[INET_ADDRSTRLEN];
    struct in_addr a;
    memcpy(&a, answer->address, sizeof a);
    if (inet_ntop(AF_INET, &a, address, sizeof address) == nullptr) return 0;
    // Freed before the template is sent, since sending may block on the client.
    answer.reset();
    if (!ranges.has(address)) return 0;

    conn->variables["DNSBL_IP"] = address;
    template_block(conn, page, 404, "URL BlackList", "dnsbl", address);
    putlog(LOG_DNSBL, "domain %s is blacklisted", host != nullptr ? host : "");
    return 1;
}

int dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *) {
    return dnsbl_section != nullptr ? dnsbl_section->check_and_block(conn) : 0;
}
