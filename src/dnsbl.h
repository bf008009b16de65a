#pragma once
// The DNS blacklist section "dnsbl": a request is refused when the
// blacklist zone, asked through the ordinary name resolution for the
// request's domain under the zone, answers with an address in the ranges
// that mean "listed".  The check runs as the stage-0 callback
// dnsbl_reqcheck, after the URL filter and before the URL blacklist.
#include <string>

#include "convert.h"
#include "section.h"

struct CONNECTION_T;
struct HOSTENT;
class Filebuf;

// Global field positions.
enum DnsblGlobal {
    DNSBL_ENABLED = 0,   // the check runs only when it is exactly 1
    DNSBL_TEMPLATE = 1,  // block template; empty: "blocked"
    DNSBL_ZONE = 2,      // appended to the domain; empty: no check
    DNSBL_LISTED = 3,    // answers that mean "listed"; empty: no check
};

// Room for a query name, terminator included.  A name that does not fit is
// not asked at all: a cut name would lie outside the zone.
constexpr size_t DNSBL_QUERY_SIZE = 1024;

// How a query name is resolved: a new HOSTENT (freed by the caller with
// hostent_free) or null for no answer.
typedef HOSTENT *(*dnsbl_resolver_t)(const char *name);

class DnsblSection : public Section {
public:
    int *enabled = nullptr;             // value of global field 0
    std::string *template_name = nullptr;  // text of global field 1
    std::string *zone = nullptr;        // text of global field 2
    IpRangeList *listed = nullptr;      // ranges of global field 3

    // Builds "dnsbl" (lock mode 0) from the section file and registers
    // dnsbl_reqcheck at stage 0.  Ends the start when the section file lacks
    // a field this section reads.
    DnsblSection();
    // Nothing to rebuild: the fields are read at every check.
    void update() override;

    // Refuses the request when its domain is listed: sets the variables
    // FILTER and DNSBL_IP, sends the section's template (else "blocked")
    // with status 404, logs the host and names "dnsbl" and the answer in the
    // access-log record.  1 when refused (even when no page could be sent),
    // else 0; no answer lets the request pass.  The read lock covers copying
    // the settings only: the look-up and the page run with no lock held.
    // Blocks in the name resolution and while the client takes the page.
    int check_and_block(CONNECTION_T *conn) const;
};

// The stage-0 callback: check_and_block of dnsbl_section.
int dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *buffer);

// The domain a host is looked up by: its last two labels (the text after
// the second dot from the end), or the whole host with fewer dots.
std::string dnsbl_domain(const char *host);

// Replaces the resolver (net_dns by default); null restores it.  For tests,
// which must never reach the machine's resolver.
void dnsbl_resolver_set_for_test(dnsbl_resolver_t resolver);

// Created by config at start-up, between the general and network sections.
extern DnsblSection *dnsbl_section;
