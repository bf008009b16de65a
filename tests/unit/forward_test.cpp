/*
 * Tests how the forward section picks an upstream peer for a connection. The fixture turns Rule
 * records into an XML forward section, loads it into a fresh ForwardSection, calls forward_do, and
 * reads the result from the connection's forward type, proxy host and port. The cases cover the
 * ordered rule walk and its filters, the CARP hash and how it spreads URLs, failure marks and
 * their back-off, choosing again after a failure, credentials taken from the chosen rule, and the
 * Proxy-Authorization line. A final case loads and saves the stored section to check it
 * round-trips. Every configure call replaces the whole rule set and, as the back-off test shows,
 * clears failure marks as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config_helpers.h"
#include "connection.h"
#include "forward.h"
#include "filebuf.h"
#include "ftpsettings.h"
#include "general.h"
#include "header.h"
#include "sync.h"

namespace {

// Paths are built from the compile-time source directory, so the bundled files are read from the
// source tree, not from the build directory.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// One configured rule; every field is written, as saving writes them.
struct Rule {
    // host has no default, so every Rule must name one. Aggregate initialisation fills the fields
    // in order: {"on.test", 1, 1080} sets the type to 1 and the port to 1080 and leaves the rest
    // at their defaults.
    const char *host;
    int type = 0;
    // -1 takes the type's default port. In these cases that is 3128 for types 0 and 2 and 443 for
    // type 3, while 70000 makes the rule be left out.
    int port = -1;
    // Protocol bits as the cases use them: 1 serves HTTP, 2 serves FTP and 4 serves CONNECT. The
    // round trip reads 5 as HTTP plus CONNECT.
    int protocols = 7;
    // 0 means no ICP relation. The round trip reads 1 as FORWARD_ICP_PARENT.
    int relation = 0;
    const char *user = "";
    const char *password = "";
    const char *domain = "";
    bool enabled = true;
};

// Every element is written, including an empty comment, empty profiles and a fixed icpport, so
// each rule parses as a complete record. Field values are pasted in without escaping.
std::string rule_xml(const Rule &r) {
    return std::string("<rule><enabled>") + (r.enabled ? "true" : "false") +
           "</enabled><comment></comment><profiles></profiles><host>" + r.host + "</host><user>" +
           r.user + "</user><password>" + r.password + "</password><domain>" + r.domain +
           "</domain><port>" + std::to_string(r.port) + "</port><icprelation>" +
           std::to_string(r.relation) + "</icprelation><icpport>3130</icpport><type>" +
           std::to_string(r.type) + "</type><protocols>" + std::to_string(r.protocols) +
           "</protocols></rule>";
}

// A request record as the road hands it on: scheme, host, port and URL.
HEADER *request(const char *scheme, const char *url, int type = HEADER_REQUEST) {
    // The host and port are always origin.test and 80, whatever the URL says. Only the scheme, the
    // URL and the header type vary from case to case.
    HEADER *h = header_new();
    h->type = type;
    header_set(&h->protocol, scheme);
    header_set(&h->url, url);
    header_set(&h->host, "origin.test");
    h->port = 80;
    return h;
}

// The bundled section file with the general and forward sections built
// from it; each test loads its own forwarding configuration.
class ForwardTest : public testcfg::ConfigTest {
protected:
    // The section file has to be loaded before any section is built. The global general_section is
    // swapped for a fresh one, so the proxy's own name comes from this fixture's general settings.
    // The forward section is called directly and is not installed globally.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_general_ = general_section;
        general = new GeneralSection;
        general_section = general;
        forward = new ForwardSection;
        conn = connection_new();
        // An empty start option makes the own name fall back to the general section's host name.
        proxyhost[0] = '\0';
    }
    // Restores the saved general section and clears proxyhost, so no later test inherits a start
    // option set here.
    void TearDown() override {
        http_header_free(conn->request);
        conn->request = nullptr;
        connection_free(conn);
        general_section = saved_general_;
        proxyhost[0] = '\0';
        ConfigTest::TearDown();
    }
    // Loads the forward section: enabled, the mode, the modulus and rules.
    void configure(bool carp, unsigned modulus, std::initializer_list<Rule> rules,
                   bool enabled = true) {
        // Builds a whole forward document. Loading it replaces every rule, the CARP mode and the
        // modulus at once.
        std::string text = std::string("<velkaro><forward><enabled>") +
                           (enabled ? "true" : "false") + "</enabled><carp>" +
                           (carp ? "true" : "false") + "</carp><carpmodulus>" +
                           std::to_string(modulus) + "</carpmodulus>";
        for (const Rule &r : rules) text += rule_xml(r);
        text += "</forward></velkaro>";
        // Loading also resets peer failure marks: FailedPeerIsLeftOutForThirtySeconds picks a
        // failed peer again right after reconfiguring.
        forward->load(config_doc(text), 1);
    }
    // Takes ownership of h and frees the previous request. Passing nullptr leaves the connection
    // with no request.
    void set_request(HEADER *h) {
        http_header_free(conn->request);
        conn->request = h;
    }
    // The peer chosen for the current request, "direct" when none.
    std::string choose() {
        // forward_do is expected to return 0 in every case here, including the ones that go
        // direct.
        EXPECT_EQ(0, forward->forward_do(conn));
        if (conn->forward_type == FORWARD_DIRECT) {
            // A direct result must also leave no proxy host behind from an earlier choice.
            EXPECT_EQ(nullptr, conn->proxy_host);
            return "direct";
        }
        return std::string(conn->proxy_host) + ":" + std::to_string(conn->proxy_port);
    }

    GeneralSection *general = nullptr;
    ForwardSection *forward = nullptr;
    CONNECTION_T *conn = nullptr;

private:
    GeneralSection *saved_general_ = nullptr;
};

// Checks carp_hash against fixed vectors. The URL and member strings are hashed exactly as given.
TEST_F(ForwardTest, CarpHashVectors) {
    struct Case {
        const char *url;
        const char *member;
        unsigned modulus;
        uint32_t hash;
    };
    // Worked out by hand from the CARP 1.0 hash functions.
    const Case cases[] = {
        {"", "", 0, 0u},
        {"http://a.example:80/", "", 0, 3650720452u},
        {"http://a.example:80/", "127.0.0.2", 0, 2925474914u},
        {"http://a.example:80/", "127.0.0.3", 0, 2089730349u},
        {"http://www.example.com:80/index.html", "proxy1.example", 0, 440542540u},
        {"http://www.example.com:80/index.html", "proxy2.example", 0, 2861400559u},
        // Bytes of 128 and more count as negative.
        {"http://h\xe9.example:80/\xff", "127.0.0.2", 0, 4266835260u},
        {"http://a.example:80/", "127.0.0.2", 2, 0u},
        {"http://a.example:80/", "127.0.0.3", 1000, 349u},
    };
    // Each case reconfigures, because the modulus belongs to the section's configuration, not to
    // the call. When the modulus is nonzero it reduces the raw hash: with modulus 1000, 2089730349
    // gives 349.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " / " + c.member + " % " + std::to_string(c.modulus));
        configure(true, c.modulus, {});
        SectionReadGuard g(*forward);
        // carp_hash is called under a read guard, the same lock the section's readers take.
        EXPECT_EQ(c.hash, forward->carp_hash(c.url, c.member));
    }
}

// Walks the rules in order. The first rule that passes every filter decides the outcome, and a
// rule with an empty host means go direct.
TEST_F(ForwardTest, RuleWalkChoosesThePeer) {
    struct Case {
        const char *what;
        std::initializer_list<Rule> rules;
        const char *scheme;
        int type;
        uint32_t flags;
        const char *expect;
        int forward_type;
    };
    // Worked example: with CONN_HTTPS set, the type 0 parent is skipped and the SOCKS5 rule wins.
    // In the last case both peers have a relation, so with no ICP peer left to draw, the request
    // goes direct.
    const Case cases[] = {
        {"first match has an empty host", {{"", 0}, {"parent.test", 0}}, "http", HEADER_REQUEST, 0,
         "direct", FORWARD_DIRECT},
        {"a peer before the direct rule", {{"parent.test", 0}, {"", 0}, {"other.test", 0}},
         "http", HEADER_REQUEST, 0, "parent.test:3128", FORWARD_HTTP_PROXY},
        {"rule naming this proxy, any case", {{"LocalHost", 0}, {"parent.test", 0, 8080}}, "http",
         HEADER_REQUEST, 0, "parent.test:8080", FORWARD_HTTP_PROXY},
        {"disabled rule", {{"off.test", 0, -1, 7, 0, "", "", "", false}, {"on.test", 1, 1080}},
         "http", HEADER_REQUEST, 0, "on.test:1080", FORWARD_SOCKS4},
        {"rule with a type out of range", {{"bad.test", 9}, {"good.test", 2, 1080}}, "http",
         HEADER_REQUEST, 0, "good.test:1080", FORWARD_SOCKS5},
        {"rule with a port out of range", {{"bad.test", 0, 70000}}, "http", HEADER_REQUEST, 0,
         "direct", FORWARD_DIRECT},
        {"CONNECT needs its bit", {{"http-only.test", 0, -1, 1}, {"tunnel.test", 3}}, "connect",
         HEADER_CONNECT, 0, "tunnel.test:443", FORWARD_CONNECT_PROXY},
        {"FTP needs its bit", {{"http-only.test", 0, -1, 1}, {"ftp.test", 2, 1080, 2}}, "ftp",
         HEADER_REQUEST, 0, "ftp.test:1080", FORWARD_SOCKS5},
        {"scheme compared ignoring case", {{"ftp-only.test", 0, -1, 2}}, "HTTP", HEADER_REQUEST, 0,
         "direct", FORWARD_DIRECT},
        {"other schemes always pass", {{"none.test", 0, -1, 0}}, "gopher", HEADER_REQUEST, 0,
         "none.test:3128", FORWARD_HTTP_PROXY},
        {"https command keeps HTTP parents out", {{"parent.test", 0}, {"socks.test", 2, 1080}},
         "http", HEADER_REQUEST, CONN_HTTPS, "socks.test:1080", FORWARD_SOCKS5},
        {"revalidation keeps ICP parents out", {{"icp.test", 0, -1, 7, 1}, {"plain.test", 0}},
         "http", HEADER_REQUEST, CONN_REVALIDATE, "plain.test:3128", FORWARD_HTTP_PROXY},
        {"ICP peers score 0 until ICP exists", {{"icp.test", 0, -1, 7, 1}, {"sib.test", 2, 1080, 7, 2}},
         "http", HEADER_REQUEST, 0, "direct", FORWARD_DIRECT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        configure(false, 0, c.rules);
        // A CONNECT request gets no URL. Every other case uses the same origin URL.
        set_request(request(c.scheme, c.type == HEADER_CONNECT ? nullptr : "http://origin.test:80/",
                            c.type));
        // Flags are assigned, not OR-ed in, so CONN_HTTPS or CONN_REVALIDATE from one case never
        // affects the next.
        conn->flags = c.flags;
        EXPECT_EQ(c.expect, choose());
        EXPECT_EQ(c.forward_type, conn->forward_type);
        if (c.forward_type != FORWARD_DIRECT) {
            // Outside CARP mode, any peer chosen is logged with the default-parent code.
            EXPECT_EQ(PEER_CODE_DEFAULT_PARENT, conn->log.peercode_value);
        }
    }
    // Log lines build up across the cases. bad.test is the host of both rules that are left out
    // for an out-of-range type or port.
    EXPECT_TRUE(testcfg::logged("forwarding: rule for bad.test left out"));
    EXPECT_TRUE(testcfg::logged("forwarding: forwarding to parent.test:3128"));
}

// Covers three ways to get no peer: the section is disabled, the connection bypasses forwarding,
// or there is no request.
TEST_F(ForwardTest, NothingChosenWhenOffOrBypassedOrWithoutRequest) {
    configure(false, 0, {{"parent.test", 0}}, false);
    set_request(request("http", "http://origin.test:80/"));
    EXPECT_EQ("direct", choose());

    configure(false, 0, {{"parent.test", 0}});
    // Bypass forces direct without any reconfiguring. Clearing it brings the same rule back into
    // play.
    conn->bypass = BYPASS_FORWARD;
    EXPECT_EQ("direct", choose());
    conn->bypass = 0;
    EXPECT_EQ("parent.test:3128", choose());

    // A prefetch or revalidation record has no client; one without a
    // request has nothing to forward.
    EXPECT_EQ(nullptr, conn->client);
    // With no request there is nothing to forward, so the result is direct.
    set_request(nullptr);
    EXPECT_EQ("direct", choose());
}

// The rule whose host matches the proxy's own name, ignoring case, is skipped. With no start
// option the own name comes from the general host name.
TEST_F(ForwardTest, OwnNameIsTheStartOptionElseTheHostName) {
    configure(false, 0, {{"proxy.test", 0}, {"localhost", 0, 8080}});
    set_request(request("http", "http://origin.test:80/"));
    // Here proxy.test is not the own name, so the first rule wins.
    EXPECT_EQ("proxy.test:3128", choose());
    s_strncpy(proxyhost, "PROXY.test", sizeof proxyhost);
    // Once the start option is PROXY.test, the proxy.test rule is this proxy itself, and the walk
    // moves on to localhost.
    EXPECT_EQ("localhost:8080", choose());

    // With no name at all an empty host still means direct, and every
    // named peer is a candidate.
    proxyhost[0] = '\0';
    // A lone rule with an empty host, with the general host name emptied below, so no own name
    // exists at all.
    forward->load(config_doc("<velkaro><forward><enabled>true</enabled><carp>false</carp>"
                             "<carpmodulus>0</carpmodulus>" + rule_xml({""}) +
                             "</forward></velkaro>"), 1);
    general->load(config_doc("<velkaro><general><hostname></hostname><tempdir>/tmp</tempdir>"
                             "<linelength>80</linelength><poolsize>1</poolsize>"
                             "<pooltimeout>1</pooltimeout></general></velkaro>"), 1);
    EXPECT_EQ("direct", choose());
}

// Every earlier credential is freed or replaced by the chosen rule's values. An empty rule
// password leaves the connection's password null, not an empty string.
TEST_F(ForwardTest, CredentialsComeOnlyFromTheChosenRule) {
    configure(false, 0, {{"a.test", 0, 8080, 1, 0, "alice", "", "CORP"}});
    set_request(request("http", "http://origin.test:80/"));
    // Values from an earlier choice, which forward_do must not carry over.
    conn->proxy_user = strdup("earlier");
    conn->proxy_password = strdup("earlier-secret");
    conn->proxy_domain = strdup("EARLIER");
    conn->proxy_host = strdup("earlier.test");
    EXPECT_EQ("a.test:8080", choose());
    EXPECT_STREQ("alice", conn->proxy_user);
    EXPECT_EQ(nullptr, conn->proxy_password);
    EXPECT_STREQ("CORP", conn->proxy_domain);

    // The next request goes direct (FTP is not served): nothing is left.
    set_request(request("ftp", "ftp://origin.test:21/"));
    // The rule serves only HTTP (bit 1), so the FTP request goes direct. That clears the user,
    // password, domain and port.
    EXPECT_EQ("direct", choose());
    EXPECT_EQ(nullptr, conn->proxy_user);
    EXPECT_EQ(nullptr, conn->proxy_password);
    EXPECT_EQ(nullptr, conn->proxy_domain);
    EXPECT_EQ(0, conn->proxy_port);
}

// Outside CARP mode the draw is made only among peers with relation 0, so icp.test is never
// picked.
TEST_F(ForwardTest, IcpModeDrawsUniformlyAmongPeersWithoutRelation) {
    configure(false, 0, {{"a.test", 0}, {"b.test", 0}, {"icp.test", 0, -1, 7, 1}});
    set_request(request("http", "http://origin.test:80/"));
    int a = 0, b = 0;
    for (int i = 0; i < 1000; i++) {
        std::string got = choose();
        if (got == "a.test:3128") {
            a++;
        } else if (got == "b.test:3128") {
            b++;
        } else {
            ADD_FAILURE() << got;
        }
        EXPECT_EQ(PEER_CODE_DEFAULT_PARENT, conn->log.peercode_value);
    }
    // Each far from the share of a biased draw; chance failure is negligible.
    EXPECT_GT(a, 380);
    EXPECT_GT(b, 380);
}

TEST_F(ForwardTest, CarpSpreadsUrlsOverMembersAndThisProxy) {
    struct Case {
        const char *url;
        unsigned modulus;
        const char *expect;
    };
    // Hashes of own name "localhost" and the two members, from the vectors'
    // arithmetic: file0 is 127.0.0.2's, file15 127.0.0.3's, file2 ours.
    // Modulo 2 file0 ties at 1 with us, file1 falls to .2, file9 ties all.
    const Case cases[] = {
        {"http://origin.test:80/file0", 0, "127.0.0.2:3128"},
        {"http://origin.test:80/file15", 0, "127.0.0.3:3128"},
        {"http://origin.test:80/file2", 0, "direct"},
        {"http://origin.test:80/file0", 2, "direct"},
        {"http://origin.test:80/file1", 2, "127.0.0.2:3128"},
        {"http://origin.test:80/file15", 2, "127.0.0.3:3128"},
        {"http://origin.test:80/file9", 2, "direct"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " % " + std::to_string(c.modulus));
        // The members are reconfigured for each case because the modulus changes. Own name
        // "localhost" competes with both members.
        configure(true, c.modulus, {{"127.0.0.2", 0}, {"127.0.0.3", 0}});
        set_request(request("http", c.url));
        // The flags and peer code are reset so that the CARP flag and code checked below come from
        // this choice alone.
        conn->flags = 0;
        conn->log.set_peercode(0);
        std::string got = choose();
        EXPECT_EQ(c.expect, got);
        bool peer = got != "direct";
        // CONN_CARP_PEER and PEER_CODE_CARP are set only when a member wins. When this proxy
        // scores highest, or ties, the request goes direct with neither set.
        EXPECT_EQ(peer, (conn->flags & CONN_CARP_PEER) != 0);
        EXPECT_EQ(peer ? PEER_CODE_CARP : 0, conn->log.peercode_value);
    }
    // A CONNECT is never scored, so in CARP mode it goes direct.
    set_request(request("connect", nullptr, HEADER_CONNECT));
    // This CONNECT request has no URL.
    EXPECT_EQ("direct", choose());
}

TEST_F(ForwardTest, FailedPeerIsLeftOutForThirtySeconds) {
    configure(true, 0, {{"127.0.0.2", 0}, {"127.0.0.3", 0}});
    set_request(request("http", "http://origin.test:80/file0"));
    ASSERT_EQ("127.0.0.2:3128", choose());
    // peer_failed returns 1 when it marks the connection's current peer as unreachable.
    EXPECT_EQ(1, forward->peer_failed(conn));
    EXPECT_TRUE(testcfg::logged("forwarding: error: peer 127.0.0.2:3128 failed"));
    // Chosen again: .2's URLs go to the best remaining member, or here.
    EXPECT_EQ("127.0.0.3:3128", choose());
    // Once .2 is left out, file6 scores highest for this proxy, so it goes direct.
    set_request(request("http", "http://origin.test:80/file6"));
    EXPECT_EQ("direct", choose());
    EXPECT_EQ(0u, conn->flags & CONN_CARP_PEER);
    // A direct connection has no peer, so nothing is marked and peer_failed returns 0.
    EXPECT_EQ(0, forward->peer_failed(conn));

    {
        SectionReadGuard g(*forward);
        const Forward &first = forward->rules.front();
        // The mark set above is still fresh, so the first rule counts as unreachable.
        EXPECT_TRUE(forward->peer_unreachable(&first));
        // Sets the mark's age by hand. 1000 short of FORWARD_PEER_BACKOFF_MS still counts as
        // unreachable, and exactly the back-off counts as expired.
        forward->set_unreachable_for_test(&first, FORWARD_PEER_BACKOFF_MS - 1000);
        EXPECT_TRUE(forward->peer_unreachable(&first));
        forward->set_unreachable_for_test(&first, FORWARD_PEER_BACKOFF_MS);
        EXPECT_FALSE(forward->peer_unreachable(&first));
    }
    set_request(request("http", "http://origin.test:80/file0"));
    EXPECT_EQ("127.0.0.2:3128", choose());

    // A rebuild brings every peer up.
    EXPECT_EQ(1, forward->peer_failed(conn));
    configure(true, 0, {{"127.0.0.2", 0}, {"127.0.0.3", 0}});
    EXPECT_EQ("127.0.0.2:3128", choose());
}

// The three rules differ by host case, by port and by type.
TEST_F(ForwardTest, FailedPeerMarkMatchesHostPortAndType) {
    configure(false, 0, {{"Peer.test", 0, 3128}, {"peer.test", 0, 8080}, {"peer.test", 2, 3128}});
    set_request(request("http", "http://origin.test:80/"));
    conn->forward_type = FORWARD_HTTP_PROXY;
    conn->proxy_host = strdup("PEER.TEST");
    conn->proxy_port = 3128;
    // The failed connection, PEER.TEST:3128 as an HTTP proxy, marks only the rule that matches all
    // three. The host is matched ignoring case, so the 8080 rule and the type 2 rule stay
    // reachable.
    EXPECT_EQ(1, forward->peer_failed(conn));
    SectionReadGuard g(*forward);
    auto it = forward->rules.begin();
    EXPECT_TRUE(forward->peer_unreachable(&*it++));
    EXPECT_FALSE(forward->peer_unreachable(&*it++));
    EXPECT_FALSE(forward->peer_unreachable(&*it));
}

// Outside CARP mode a peer that cannot be reached never gives way to a
// direct connection: the request is chosen again among its other peers, and
// fails when none is left; later requests leave the peer out only while
// another remains.  A matching rule without a host still means direct.
TEST_F(ForwardTest, UnreachablePeerIsNeverReplacedByDirect) {
    // A lone peer fails: forward_again finds no other peer, returns NONE and leaves the connection
    // direct, which the request must not use. The next request still gets a.test, because no other
    // peer remains.
    configure(false, 0, {{"a.test", 2}});
    set_request(request("http", "http://origin.test:80/"));
    ASSERT_EQ("a.test:3128", choose());
    EXPECT_EQ(FORWARD_AGAIN_NONE, forward->forward_again(conn));
    EXPECT_EQ(FORWARD_DIRECT, conn->forward_type);
    EXPECT_EQ("a.test:3128", choose());

    // Whichever of two peers is drawn first and fails, the other takes the
    // request and the ones after it.
    configure(false, 0, {{"a.test", 2}, {"b.test", 0}});
    // Outside CARP mode the first pick between the two is random, so the expected other peer is
    // worked out from whichever came first.
    const std::string first = choose();
    const std::string other = first == "a.test:3128" ? "b.test:3128" : "a.test:3128";
    // Choosing again moves the connection to the remaining peer. The failed one is then left out
    // of the next 20 choices.
    EXPECT_EQ(FORWARD_AGAIN_PEER, forward->forward_again(conn));
    EXPECT_EQ(other, std::string(conn->proxy_host) + ":" + std::to_string(conn->proxy_port));
    for (int i = 0; i < 20; i++) EXPECT_EQ(other, choose());

    // The rules end at a direct rule: it is no peer to choose again.
    configure(false, 0, {{"a.test", 2}, {""}});
    ASSERT_EQ("a.test:3128", choose());
    EXPECT_EQ(FORWARD_AGAIN_NONE, forward->forward_again(conn));
    // A direct rule listed first still matches before a.test.
    configure(false, 0, {{"", 2}, {"a.test", 2}});
    EXPECT_EQ("direct", choose());
}

// Returns the text from the indented opening tag up to, but not including, the closing tag. The
// result is empty if either tag is missing, and the match depends on the exact indentation and the
// newline after the tag.
std::string forward_part(const std::string &text) {
    size_t a = text.find("    <forward>"), b = text.find("</forward>\n");
    return a == std::string::npos || b == std::string::npos ? "" : text.substr(a, b - a);
}

TEST_F(ForwardTest, StoredConfigurationsRoundTrip) {
    FtpSection *ftp = new FtpSection;
    (void)ftp;
    testcfg::TempDir dir;
    // The bundled file, and one with rules of every kind.
    std::string bundled = testcfg::read_file(conf("velkaro.xml"));
    // A second text that is the bundled file with one full rule inserted after the carpmodulus
    // line.
    std::string rules = bundled;
    std::string with =
        "        <carpmodulus>0</carpmodulus>\n"
        "        <rule>\n            <enabled>true</enabled>\n            <comment>Office parent</comment>\n"
        "            <profiles>staff,!guests</profiles>\n            <host>parent.test</host>\n"
        "            <user>alice</user>\n            <password>s3cret</password>\n"
        "            <domain>CORP</domain>\n            <port>8080</port>\n"
        "            <icprelation>1</icprelation>\n            <icpport>3130</icpport>\n"
        "            <type>0</type>\n            <protocols>5</protocols>\n        </rule>\n";
    size_t at = rules.find("        <carpmodulus>0</carpmodulus>\n");
    ASSERT_NE(std::string::npos, at);
    rules.replace(at, strlen("        <carpmodulus>0</carpmodulus>\n"), with);
    // Both texts are loaded and saved again. Only the forward part is compared, since that part is
    // written by the section and not copied from the parsed input.
    for (const std::string &text : {bundled, rules}) {
        std::string in = dir.file("in.xml"), out = dir.file("out.xml");
        testcfg::write_file(in, text);
        ASSERT_EQ(1, config_load(3, in.c_str()));
        ASSERT_TRUE(config_save(out.c_str()));
        // Sections this test does not build are written back as parsed;
        // the forward part is written by the section itself.
        ASSERT_NE("", forward_part(text));
        EXPECT_EQ(forward_part(text), forward_part(testcfg::read_file(out)));
    }
    // These checks read what the last load left in place: the text with the rule. Protocols 5
    // reads back as HTTP plus CONNECT, and the profile list "staff,!guests" as two entries.
    SectionReadGuard g(*forward);
    ASSERT_EQ(1u, forward->rules.size());
    const Forward &f = forward->rules.front();
    EXPECT_EQ("parent.test", f.host);
    EXPECT_EQ(8080, f.port);
    EXPECT_EQ(FORWARD_ICP_PARENT, f.icp_relation);
    EXPECT_EQ(FORWARD_PROTO_HTTP | FORWARD_PROTO_CONNECT, f.protocols);
    EXPECT_EQ(2u, f.profiles.size());
}

}  // namespace

namespace {

// Each case builds a full request carrying the client's own Proxy-Authorization header and sends
// it once to a proxy (last argument 1) and once to an origin (0).
TEST(ForwardCredentials, ClientsOwnProxyAuthorizationLeavesOnlyUnchecked) {
    struct Case {
        uint32_t flags;
        const char *ours;     // conn->proxy_authorization
        const char *expect;   // the Proxy-Authorization line sent, "" for none
    };
    // Unchecked client credentials are passed on. Once they have been checked they are dropped. A
    // connection value of its own replaces the client's whatever the flags say.
    const Case cases[] = {
        {0, nullptr, "Proxy-Authorization: Basic Y2xpZW50OnB3\r\n"},
        {CONN_CREDENTIALS_CHECKED, nullptr, ""},
        {CONN_CREDENTIALS_CHECKED, "Basic cGFyZW50OnB3", "Proxy-Authorization: Basic cGFyZW50OnB3\r\n"},
        {0, "Basic cGFyZW50OnB3", "Proxy-Authorization: Basic cGFyZW50OnB3\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        CONNECTION_T *conn = connection_new();
        HEADER *h = header_new();
        h->type = HEADER_REQUEST;
        h->port = 80;
        header_set(&h->method, "GET");
        header_set(&h->protocol, "http");
        header_set(&h->host, "origin.test");
        header_set(&h->path, "/");
        header_set(&h->url, "http://origin.test:80/");
        header_set(&h->proxy_authorization, "Basic Y2xpZW50OnB3");
        conn->flags = c.flags;
        if (c.ours != nullptr) conn->proxy_authorization = strdup(c.ours);
        Filebuf buf;
        ASSERT_EQ(1, header_send_filebuf(&buf, h, conn, 1));
        std::string text(buf.data, buf.size);
        size_t at = text.find("Proxy-Authorization:");
        // Cuts out the single header line together with its CRLF, so the expected text carries the
        // line ending too.
        std::string line = at == std::string::npos ? "" : text.substr(at, text.find("\r\n", at) + 2 - at);
        EXPECT_EQ(c.expect, line) << text;
        // A request to an origin server never carries one.
        Filebuf origin;
        ASSERT_EQ(1, header_send_filebuf(&origin, h, conn, 0));
        EXPECT_EQ(std::string::npos, std::string(origin.data, origin.size).find("Proxy-Authorization"));
        http_header_free(h);
        connection_free(conn);
    }
}

}  // namespace

namespace {

// credentials_ahead is true when a candidate rule for the request is an HTTP or CONNECT parent
// with a user or a password. SOCKS5 rules do not count. The walk stops at a direct rule and skips
// rules that do not serve HTTP.
TEST_F(ForwardTest, CredentialsAheadForParentsThatChallenge) {
    struct Case {
        const char *what;
        std::initializer_list<Rule> rules;
        bool expect;
    };
    const Case cases[] = {
        {"HTTP parent with a user", {{"p.test", 0, -1, 7, 0, "alice"}}, true},
        {"CONNECT parent with a password", {{"p.test", 3, -1, 7, 0, "", "pw"}}, true},
        {"SOCKS5 sends its credentials first", {{"s.test", 2, -1, 7, 0, "alice", "pw"}}, false},
        {"parent without credentials", {{"p.test", 0}}, false},
        {"behind a direct rule", {{"", 0}, {"p.test", 0, -1, 7, 0, "alice", "pw"}}, false},
        {"a later candidate counts", {{"a.test", 0}, {"b.test", 0, -1, 7, 0, "alice", "pw"}}, true},
        {"not serving HTTP", {{"p.test", 0, -1, 2, 0, "alice", "pw"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        configure(false, 0, c.rules);
        set_request(request("http", "http://origin.test:80/"));
        EXPECT_EQ(c.expect, forward->credentials_ahead(conn));
    }
    // The disabled section is checked against the request left over from the last case, and gives
    // false.
    configure(false, 0, {{"p.test", 0, -1, 7, 0, "alice", "pw"}}, false);
    EXPECT_FALSE(forward->credentials_ahead(conn));
}

}  // namespace
