/*
 * Unit tests for the proxy's access control: which allow, deny or default entry
 * AccessSection::check picks, and how access_auth turns that choice into rights, an identity, a
 * challenge or a refusal page on a connection. The AccessTest fixture loads the section
 * definitions, puts fresh general and access sections into the globals for each test, and restores
 * the old ones in TearDown. Each test reconfigures the same access_ object with configure() and
 * inspects it through chosen() or access_auth. Conn builds a bare connection with a request header
 * and a body buffer and frees them itself. next_request() clears only what a new request resets,
 * so auth_flags and userstats carry over between calls. Some tests also put their own template or
 * profile section into the globals, or use PAM's configuration directory, the shared password
 * cache and the statistics groups, which are created once and then reused.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "access.h"
#include "base64.h"
#include "cache.h"
#include "clamav.h"
#include "config_helpers.h"
#include "connection.h"
#include "cookies.h"
#include "dnsbl.h"
#include "prefetch.h"
#include "external.h"
#include "filebuf.h"
#include "ftpsettings.h"
#include "general.h"
#include "header.h"
#include "headerfilter.h"
#include "keyword.h"
#include "limits_section.h"
#include "mem.h"
#include "mime.h"
#include "network.h"
#include "pam.h"
#include "password_cache.h"
#include "processors.h"
#include "process.h"
#include "profiles.h"
#include "redirect.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "test_support.h"
#include "urlbl.h"
#include "urlcommand.h"
#include "urlfilter.h"
#include "vornics.h"

namespace {

// Builds a path into the source tree's conf directory; VELKARO_SOURCE_DIR must be defined as a
// macro at build time.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// An entry of list ("allow" or "deny") with the given fields; the switches
// that must be present follow them (the first element of a name counts).
std::string entry(const char *list, const std::string &fields) {
    // The switches are appended after the caller's fields, so a field the caller already gave,
    // such as <enabled>false</enabled> or <rights>proxy,bypass</rights>, comes first and takes
    // effect. Otherwise every entry is enabled, logs no profiles, uses no PAM and has only the
    // proxy right.
    return std::string("<") + list + ">" + fields +
           "<enabled>true</enabled><logprofiles>false</logprofiles><pam>false</pam>"
           "<rights>proxy</rights></" + list + ">";
}
std::string allow(const std::string &fields) { return entry("allow", fields); }
std::string deny(const std::string &fields) { return entry("deny", fields); }

// Builds a Basic credentials value from "user:password" text. The encoding must fit the 1024-byte
// buffer; a result of zero or less is recorded as a test failure.
std::string basic(const std::string &credentials) {
    char out[1024];
    EXPECT_GT(to64frombits(out, sizeof out, credentials.data(), credentials.size()), 0);
    return std::string("Basic ") + out;
}

// A connection from client to 10.1.1.1:3128 carrying a request of type.
struct Conn {
    // connection_new runs as the member's initializer, before the constructor body fills in the
    // addresses, the request and the body.
    CONNECTION_T *c = connection_new();
    Conn(const char *client, int type = HEADER_REQUEST, const char *xff = nullptr) {
        // Addresses are heap copies; ListeningPoints frees local_ip with free before putting
        // another copy in its place.
        c->client_ip = xstrdup(client);
        c->local_ip = xstrdup("10.1.1.1");
        c->local_port = 3128;
        c->request = header_new();
        c->request->type = type;
        if (xff != nullptr) header_set(&c->request->x_forwarded_for, xff);
        // The Filebuf is handed over as a raw pointer, and the destructor deletes it.
        c->body = std::make_unique<Filebuf>().release();
    }
    ~Conn() {
        // The wrapper frees request, response and body itself and nulls them before
        // connection_free, so that call finds null in those fields. Other fields a test sets, such
        // as client or commands, must be released by the test first, as
        // ChallengeSentWithoutTheRequestBody and BypassCommandOnAdmission do.
        http_header_free(c->request);
        http_header_free(c->response);
        delete c->body;
        c->request = c->response = nullptr;
        c->body = nullptr;
        connection_free(c);
    }
    // Copying is deleted because two copies would both free the same connection in their
    // destructors.
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    // Sets the credentials header the request type reads.
    void credentials(const std::string &value) {
        // A path-only request (HEADER_RELATIVE) carries credentials in Authorization and every
        // other type in Proxy-Authorization. This matches the 401 and 407 challenges the tests
        // expect for those types.
        header_set(c->request->type == HEADER_RELATIVE ? &c->request->authorization
                                                       : &c->request->proxy_authorization,
                   value.c_str());
    }
    // A new request on the same connection: what the worker resets.
    void next_request() {
        // auth_flags and userstats are left untouched. This lets
        // ChallengeLastsUntilCredentialsPass see a challenge persist, and lets
        // StatisticsFollowTheEntry compare the old stats pointer with the new one. Both credential
        // headers are cleared, so only the next credentials() call sets one.
        http_header_free(c->response);
        c->response = nullptr;
        c->rights = 0;
        c->bypass = 0;
        c->profiles.clear();
        c->keepalive_client = 0;
        header_set(&c->request->proxy_authorization, nullptr);
        header_set(&c->request->authorization, nullptr);
    }
};

class AccessTest : public testcfg::ConfigTest {
protected:
    // The order matters. The global must exist before its stats and password cache are touched.
    // section.xml must be loaded before the sections below are constructed, because constructing
    // AccessSection checks the fields it reads against that file (see
    // SectionFileMustHoldWhatTheCodeReads).
    void SetUp() override {
        ConfigTest::SetUp();
        test_global();
        // The statistics groups and the password cache are created only when absent, so later
        // tests reuse what the first one made.
        if (global->stats.find("ip addresses") == nullptr) globalstats_init();
        if (global->password_cache == nullptr) global->password_cache = password_cache_create(100);
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The globals are saved before they are replaced and restored in TearDown, so each test
        // starts and ends with the sections that were there before.
        saved_access_ = access_section;
        saved_general_ = general_section;
        saved_templates_ = template_section;
        saved_profiles_ = profile_section;
        general_ = std::make_unique<GeneralSection>();
        // The general section supplies the hostname "proxy.test", which every challenge carries as
        // its realm.
        general_->load(config_doc("<velkaro><general><hostname>proxy.test</hostname>"
                                  "</general></velkaro>"),
                       1);
        access_ = std::make_unique<AccessSection>();
        access_section = access_.get();
        general_section = general_.get();
        // With no template and no profile section, a refusal produces no page and an admission
        // runs no profile rules. Tests that need them put a local section into these globals.
        template_section = nullptr;
        profile_section = nullptr;
    }
    void TearDown() override {
        // Local sections that a test put into these globals go out of scope when the test ends, so
        // restoring here leaves no global pointing at them.
        access_section = saved_access_;
        general_section = saved_general_;
        template_section = saved_templates_;
        profile_section = saved_profiles_;
        ConfigTest::TearDown();
    }
    // Each call reloads the same AccessSection from a new document, replacing the policy and every
    // entry, so one case's entries never outlast the next configure.
    void configure(int policy, const std::string &entries) {
        access_->load(config_doc("<velkaro><access><policy>" + std::to_string(policy) +
                                 "</policy>" + entries + "</access></velkaro>"),
                      1);
    }
    // The comment of the entry check() chooses: "default", "refused" or the
    // configured entry's own.
    std::string chosen(const CONNECTION_T *c, const char *user, const char *password) {
        // The read guard is held for as long as the returned pointer is used, including the read
        // of its comment.
        SectionReadGuard g(*access_);
        const Access *a = access_->check(c, user, password);
        // check returns null for a refusal and the section's own default_entry when no list entry
        // decides, so pointer comparisons tell the three outcomes apart.
        if (a == nullptr) return "refused";
        if (a == &access_->default_entry) return "default";
        return a->comment;
    }
    std::unique_ptr<GeneralSection> general_;
    std::unique_ptr<AccessSection> access_;

private:
    AccessSection *saved_access_ = nullptr;
    GeneralSection *saved_general_ = nullptr;
    TemplateSection *saved_templates_ = nullptr;
    ProfileSection *saved_profiles_ = nullptr;
};

unsigned counter(const char *group, const char *name) {
    // Yields 0 when the group or the counter is missing as well as when the counter holds zero.
    StatGroup *g = global->stats.find(group);
    if (g == nullptr) return 0;
    for (const StatCounter &c : g->counters)
        if (c.name == name) return c.value;
    return 0;
}

const std::string kRange = "<ip>10.0.0.0-10.0.0.255</ip>";
// A password whose text encodes without padding, so that text put after
// it is decoded too.
const std::string kBob = "<username>bob</username><password>secret12</password>";

}  // namespace

TEST_F(AccessTest, ChoosesEntryByPolicyListsAndCredentials) {
    struct Case {
        const char *what;
        int policy;
        std::string entries;
        const char *client;
        const char *xff;
        const char *user;
        const char *password;
        const char *expect;
    };
    const std::string zero_lists = deny("<comment>D</comment>" + kRange) +
                                   allow("<comment>A</comment>" + kRange + kBob);
    const std::string one_lists = allow("<comment>A</comment>" + kRange + kBob) +
                                  deny("<comment>D</comment><ip>10.0.0.7</ip>");
    const Case cases[] = {
        {"policy 0, empty lists", 0, "", "10.0.0.5", nullptr, nullptr, nullptr, "default"},
        {"policy 1, empty lists", 1, "", "10.0.0.5", nullptr, nullptr, nullptr, "refused"},
        {"policy 0, denied range, no credentials", 0, zero_lists, "10.0.0.5", nullptr, nullptr,
         nullptr, "A"},
        {"policy 0, outside the denied range", 0, zero_lists, "10.0.1.5", nullptr, nullptr, nullptr,
         "default"},
        {"policy 0, right credentials", 0, zero_lists, "10.0.0.5", nullptr, "bob", "secret12", "A"},
        {"policy 0, wrong password is not the default entry", 0, zero_lists, "10.0.0.5", nullptr,
         "bob", "y", "refused"},
        {"policy 0, unknown user", 0, zero_lists, "10.0.0.5", nullptr, "eve", "x", "refused"},
        {"policy 0, credentials do not leave a deny entry", 0,
         deny("<comment>D</comment>" + kRange), "10.0.0.5", nullptr, "eve", "x", "refused"},
        {"policy 0, password of a deny entry does not decide", 0,
         deny("<comment>D</comment>" + kBob) + allow("<comment>A</comment>" + kBob), "10.0.0.5",
         nullptr, "bob", "y", "refused"},
        {"policy 0, deny entry of another user", 0,
         deny("<comment>D</comment><username>bob</username>"), "10.0.0.5", nullptr, "eve", "x",
         "default"},
        {"policy 1, allowed", 1, one_lists, "10.0.0.5", nullptr, "bob", "secret12", "A"},
        {"policy 1, allowed and denied", 1, one_lists, "10.0.0.7", nullptr, "bob", "secret12",
         "refused"},
        {"policy 1, no credentials pass the credential test", 1, one_lists, "10.0.0.5", nullptr,
         nullptr, nullptr, "A"},
        {"policy 1, anonymous entry and a user name", 1, allow("<comment>A</comment>" + kRange),
         "10.0.0.5", nullptr, "bob", "x", "refused"},
        {"user name without password", 1, allow("<comment>A</comment><username>bob</username>"),
         "10.0.0.5", nullptr, "bob", "anything", "A"},
        {"disabled entry", 1,
         allow("<enabled>false</enabled><comment>A</comment>") + allow("<comment>B</comment>"),
         "10.0.0.5", nullptr, nullptr, nullptr, "B"},
        {"forwarded address never widens an allow entry", 1, one_lists, "127.0.0.1", "10.0.0.5",
         nullptr, nullptr, "refused"},
        {"forwarded address outside: the peer counts", 1, one_lists, "10.0.0.5", "192.168.0.1",
         nullptr, nullptr, "A"},
        {"forwarded address in a deny entry", 1, allow("<comment>A</comment>") +
         deny("<ip>10.0.0.7</ip>"), "127.0.0.1", "10.0.0.7", nullptr, nullptr, "refused"},
        {"forwarded list with a denied address", 1, allow("<comment>A</comment>") +
         deny("<ip>10.0.0.7</ip>"), "127.0.0.1", "192.168.0.1, 10.0.0.7", nullptr, nullptr,
         "refused"},
        {"forwarded value that is no address", 1, allow("<comment>A</comment>") +
         deny("<ip>10.0.0.7</ip>"), "127.0.0.1", "unknown, ::1", nullptr, nullptr, "A"},
        {"policy 0, forwarded address in the deny range", 0, zero_lists, "127.0.0.1", "10.0.0.5",
         nullptr, nullptr, "refused"},
        {"PAM entry, name the pattern finds", 1,
         allow("<comment>P</comment><pam>true</pam><username>^staff</username>"), "10.0.0.5",
         nullptr, "STAFF1", "x", "P"},
        {"PAM entry, name the pattern misses", 1,
         allow("<comment>P</comment><pam>true</pam><username>^staff</username>"), "10.0.0.5",
         nullptr, "guest", "x", "refused"},
        {"PAM entry without pattern", 1, allow("<comment>P</comment><pam>true</pam>"), "10.0.0.5",
         nullptr, "anyone", "x", "P"},
    };
    // From the table: under policy 0, empty lists give the default entry, and a wrong password or
    // an unknown user is refused rather than given the default. Under policy 1, empty lists
    // refuse, and a client in both lists is refused. A forwarded address can put a request into a
    // deny entry but never into an allow entry. Forwarded values that are not addresses are
    // skipped. The pattern ^staff finds STAFF1, so PAM name matching ignores case.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.policy, tc.entries);
        // A new Conn per case means nothing from an earlier check stays on the connection.
        Conn conn(tc.client, HEADER_REQUEST, tc.xff);
        // Only check() runs here, not access_auth, so no response, identity or statistics are set
        // on the connection.
        EXPECT_EQ(tc.expect, chosen(conn.c, tc.user, tc.password));
    }
}

TEST_F(AccessTest, ListeningPoints) {
    struct Case {
        const char *interfaces;
        const char *local_ip;
        int local_port;
        bool matches;
    };
    // An interface is address:port, with * for any address. A bare port matches nothing, and a
    // comma-separated list matches when any element does. An address too long to be an IP address
    // matches nothing.
    const Case cases[] = {
        {"*:3128", "10.1.1.1", 3128, true},
        {"*:3128", "192.168.7.7", 3128, true},
        {"*:3128", "10.1.1.1", 8080, false},
        {"10.0.0.1:3128", "10.0.0.1", 3128, true},
        {"10.0.0.1:3128", "10.0.0.2", 3128, false},
        {"3128", "10.1.1.1", 3128, false},
        {"10.9.9.9:1,*:8080", "10.1.1.1", 8080, true},
        {"1234567890123456789:3128", "10.1.1.1", 3128, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.interfaces) + " / " + tc.local_ip);
        configure(1, allow(std::string("<comment>A</comment><interfaces>") + tc.interfaces +
                           "</interfaces>"));
        Conn conn("10.0.0.5");
        // local_ip came from xstrdup in Conn, so it is freed before the case's address replaces
        // it.
        free(conn.c->local_ip);
        conn.c->local_ip = xstrdup(tc.local_ip);
        conn.c->local_port = tc.local_port;
        // Policy 1 with one allow entry and no credentials gives "A" exactly when the interface
        // matches.
        EXPECT_EQ(tc.matches ? "A" : "refused", chosen(conn.c, nullptr, nullptr));
    }
}

// Without credentials: admitted with the entry's gifts, refused with the
// page and a log line, or challenged when the entry asks for credentials.
TEST_F(AccessTest, WithoutCredentials) {
    {
        // Policy 0 with no entries admits through the default entry. Its rights are -1, every bit
        // set, and the identity is "anonymous@" followed by the peer address.
        configure(0, "");
        Conn conn("10.0.0.5");
        EXPECT_EQ(0, access_auth(conn.c, nullptr));
        EXPECT_EQ(-1, conn.c->rights);
        EXPECT_STREQ("anonymous@10.0.0.5", conn.c->user);
        EXPECT_EQ(nullptr, conn.c->response);
        EXPECT_NE(nullptr, conn.c->userstats);
    }
    {
        // A refusal with no template section leaves status 200, empties the request body and sets
        // rights to 0. The log line names the peer and the listening port 3128.
        configure(1, "");
        Conn conn("10.0.0.5");
        LogRing log;
        ASSERT_TRUE(conn.c->body->Add("request body", 12));
        EXPECT_EQ(1, access_auth(conn.c, nullptr));
        ASSERT_NE(nullptr, conn.c->response);
        EXPECT_EQ(200, conn.c->response->code);
        EXPECT_EQ(0, conn.c->body->size);  // no page here, and never the request's body
        EXPECT_EQ(0, conn.c->rights);
        EXPECT_TRUE(log.has("access policy has refused connection from 10.0.0.5 on port 3128"));
    }
    {
        // The profile list "staff,,web" has an empty element, which adds nothing. web is already
        // on the connection, so only staff is appended after it and only staff is logged.
        configure(1, allow("<comment>A</comment><rights>proxy,connect</rights><bypass>17</bypass>"
                           "<interfaceuser>adm</interfaceuser><interfacepassword>pw"
                           "</interfacepassword><profiles>staff,,web</profiles>"
                           "<logprofiles>true</logprofiles>"));
        Conn conn("10.0.0.5", HEADER_REQUEST, "192.168.0.9");
        conn.c->profiles.push_back("web");
        conn.c->bypass = BYPASS_DNSBL;
        LogRing log;
        EXPECT_EQ(0, access_auth(conn.c, nullptr));
        EXPECT_EQ(RIGHT_PROXY | RIGHT_CONNECT, conn.c->rights);
        // The expected value includes BYPASS_DNSBL, which was set before the call, so the entry's
        // bypass adds to what the connection already held.
        EXPECT_EQ((uint32_t)(BYPASS_DNSBL | BYPASS_URL_FILTER | BYPASS_COOKIE_FILTER),
                  conn.c->bypass);
        EXPECT_EQ("adm", conn.c->login_user);
        EXPECT_EQ("pw", conn.c->login_password);
        EXPECT_EQ((std::list<std::string>{"web", "staff"}),
                  std::list<std::string>(conn.c->profiles.begin(), conn.c->profiles.end()));
        EXPECT_TRUE(log.has("Added Profile: staff"));
        EXPECT_FALSE(log.has("Added Profile: web"));
        EXPECT_STREQ("anonymous@192.168.0.9", conn.c->user);
    }
    {
        // A claimed address of any length makes an identity of at most 511 bytes.
        configure(1, allow("<comment>A</comment>"));
        // "anonymous@" is 10 bytes, so a 600-byte claim keeps its first 501: 10 + 501 = 511.
        const std::string claim(600, '7');
        Conn conn("10.0.0.5", HEADER_REQUEST, claim.c_str());
        EXPECT_EQ(0, access_auth(conn.c, nullptr));
        EXPECT_EQ("anonymous@" + claim.substr(0, 501), std::string(conn.c->user));
    }
}

TEST_F(AccessTest, ChallengeCarriesRealmAndNoBody) {
    configure(1, allow("<comment>A</comment>" + kBob));
    struct Case {
        int type;
        int code;
        int keepalive;  // as the request decided it
    };
    // The four cases check 401 versus 407 and a keep-alive of 1 or 0. The CONNECT request is
    // challenged with 407, like a proxy request.
    for (const Case &tc : {Case{HEADER_REQUEST, 407, 1}, Case{HEADER_RELATIVE, 401, 1},
                           Case{HEADER_CONNECT, 407, 0}, Case{HEADER_REQUEST, 407, 0}}) {
        SCOPED_TRACE(std::to_string(tc.code) + " keep-alive " + std::to_string(tc.keepalive));
        Conn conn("10.0.0.5", tc.type);
        conn.c->keepalive_client = tc.keepalive;
        // A body is added so that the challenge can be seen discarding it.
        ASSERT_TRUE(conn.c->body->Add("a=1&b=2", 7));
        EXPECT_EQ(1, access_auth(conn.c, nullptr));
        HEADER *r = conn.c->response;
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(tc.code, r->code);
        EXPECT_EQ(HEADER_RESPONSE, r->type);
        EXPECT_NE(0u, r->flags & HEADER_HAS_LENGTH);
        EXPECT_EQ(0, r->content_length);
        const char *realm = tc.code == 401 ? r->www_authenticate : r->proxy_authenticate;
        EXPECT_STREQ("Basic realm=\"proxy.test\"", realm);
        // Only the header that matches the status is set; the other stays null.
        EXPECT_EQ(nullptr, tc.code == 401 ? r->proxy_authenticate : r->www_authenticate);
        EXPECT_EQ(0, conn.c->body->size);
        // A challenge never reopens what the request closed.
        EXPECT_EQ(tc.keepalive, conn.c->keepalive_client);
        EXPECT_NE(0u, conn.c->auth_flags & CONN_AUTH_REQUIRED);
        EXPECT_STREQ("anonymous@10.0.0.5", conn.c->user);
    }
}

// What the client receives for a challenged POST: the challenge alone, with
// a Content-Length of 0, never the body it sent.
TEST_F(AccessTest, ChallengeSentWithoutTheRequestBody) {
    configure(1, allow("<comment>A</comment>" + kBob));
    int fds[2];
    // The code under test writes to fds[0]; the test reads fds[1] after process_request returns.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::string got;
    {
        Conn conn("10.0.0.5");
        conn.c->client = new Socket(fds[0]);
        ASSERT_TRUE(conn.c->body->Add("secret=form&data=1", 18));
        conn.c->request->flags |= HEADER_HAS_LENGTH;
        conn.c->request->content_length = 18;
        conn.c->keepalive_client = 1;  // as the request decided it
        // process_request returns 0 after sending the challenge, and keep-alive stays as the
        // request decided.
        EXPECT_EQ(0, process_request(conn.c, conn.c->body));
        EXPECT_EQ(1, conn.c->keepalive_client);
        // Conn's destructor does not free client, so the Socket is deleted here, before the other
        // end is read.
        delete conn.c->client;
        conn.c->client = nullptr;
    }
    char buf[4096];
    // Reading stops at end of stream or an error, after at most 100 reads of 4096 bytes.
    for (int i = 0; i < 100; i++) {
        ssize_t n = read(fds[1], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(fds[1]);
    EXPECT_EQ(0u, got.find("HTTP/1.1 407 ")) << got;
    EXPECT_NE(std::string::npos, got.find("\r\nProxy-Authenticate: Basic realm=\"proxy.test\"\r\n"))
        << got;
    EXPECT_NE(std::string::npos, got.find("\r\nContent-Length: 0\r\n")) << got;
    // The first blank line is the last four bytes of the output, so nothing, including the 18-byte
    // form body, follows the headers.
    EXPECT_EQ(got.size() - 4, got.find("\r\n\r\n")) << got;
}

TEST_F(AccessTest, CredentialsDecideIdentityAndChallenge) {
    // The deny entry covers the same range as entry A, which grants the proxy and bypass rights to
    // bob.
    const std::string entries =
        deny(kRange) +
        allow("<comment>A</comment>" + kRange + kBob + "<rights>proxy,bypass</rights>");
    struct Case {
        const char *what;
        int type;
        std::string header;
        int result;       // access_auth
        int code;         // challenge status, 0 for none
        const char *user; // identity
        int rights;
    };
    // basic() output begins with the six characters "Basic ", which substr(6) drops. The "!!!!"
    // after the unpadded encoding is text where decoding stops, and the row expects bob to be
    // admitted anyway.
    const std::string bad_tail = basic("bob:secret12").substr(6) + "!!!!";
    // Credentials that fail the check bring a challenge, 401 for a path-only request and 407
    // otherwise, and leave the identity anonymous. A value that never reaches the check, with no
    // blank after the scheme or a further colon in the password, admits anonymously with rights 0
    // and no response.
    const Case cases[] = {
        {"right credentials", HEADER_REQUEST, basic("bob:secret12"), 0, 0, "bob@10.0.0.5",
         RIGHT_PROXY | RIGHT_BYPASS},
        {"two colons count as one", HEADER_REQUEST, basic("bob::secret12"), 0, 0, "bob@10.0.0.5",
         RIGHT_PROXY | RIGHT_BYPASS},
        {"scheme word not examined", HEADER_REQUEST, "Digest " + basic("bob:secret12").substr(6),
         0, 0, "bob@10.0.0.5", RIGHT_PROXY | RIGHT_BYPASS},
        {"text that stops decoding", HEADER_REQUEST, "Basic " + bad_tail, 0, 0, "bob@10.0.0.5",
         RIGHT_PROXY | RIGHT_BYPASS},
        {"wrong password, proxy request", HEADER_REQUEST, basic("bob:wrongpw"), 1, 407,
         "anonymous@10.0.0.5", RIGHT_PROXY | RIGHT_BYPASS},
        {"wrong password, path-only request", HEADER_RELATIVE, basic("bob:wrongpw"), 1, 401,
         "anonymous@10.0.0.5", 0},
        {"unknown user", HEADER_REQUEST, basic("eve:wrongpw"), 1, 407, "anonymous@10.0.0.5",
         RIGHT_PROXY | RIGHT_BYPASS},
        {"colon in the password: no check", HEADER_REQUEST, basic("bob:wrongpw:y"), 0, 0,
         "anonymous@10.0.0.5", 0},
        {"no blank: no check", HEADER_REQUEST, "Basic", 0, 0, "anonymous@10.0.0.5", 0},
        {"oversized value", HEADER_RELATIVE, "Basic " + std::string(20000, 'A'), 1, 401,
         "anonymous@10.0.0.5", 0},
        {"control character in the user name", HEADER_RELATIVE, basic("bo\nb:wrongpw"), 1, 401,
         "anonymous@10.0.0.5", 0},
    };
    // Every case uses the same entries, so they are configured once. Each case gets its own Conn
    // and its own LogRing.
    configure(0, entries);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Conn conn("10.0.0.5", tc.type);
        conn.credentials(tc.header);
        LogRing log;
        EXPECT_EQ(tc.result, access_auth(conn.c, nullptr));
        EXPECT_STREQ(tc.user, conn.c->user);
        EXPECT_EQ(tc.rights, conn.c->rights);
        // Only verified credentials are kept from a parent.
        EXPECT_EQ(strncmp(tc.user, "bob@", 4) == 0,
                  (conn.c->flags & CONN_CREDENTIALS_CHECKED) != 0);
        if (tc.code == 0) {
            EXPECT_EQ(nullptr, conn.c->response);
        } else {
            ASSERT_NE(nullptr, conn.c->response);
            EXPECT_EQ(tc.code, conn.c->response->code);
            EXPECT_TRUE(log.has("security: authentication failed for "));
        }
        // Every row that fails with a password uses "wrongpw", so this checks that no logged
        // failure contains it.
        EXPECT_FALSE(log.has("wrongpw")) << "a password reached the log";
    }
}

// Once challenged, a connection is challenged again until its credentials
// pass; wrong ones falling back to an anonymous entry stay anonymous.
TEST_F(AccessTest, ChallengeLastsUntilCredentialsPass) {
    // Entry B admits the whole range anonymously and comes after bob's entry A.
    configure(1, allow("<comment>A</comment>" + kRange + kBob) +
                     allow("<comment>B</comment><ip>10.0.0.0-10.0.0.255</ip>"));
    Conn conn("10.0.0.5");
    // The flag is set by hand, as an earlier challenge would set it. With it set, wrong
    // credentials are challenged instead of falling through to B.
    conn.c->auth_flags |= CONN_AUTH_REQUIRED;
    conn.credentials(basic("bob:wrong"));
    EXPECT_EQ(1, access_auth(conn.c, nullptr));
    EXPECT_EQ(407, conn.c->response->code);

    conn.next_request();
    conn.credentials(basic("bob:secret12"));
    // Passing credentials clear CONN_AUTH_REQUIRED, so the next round starts without the flag.
    EXPECT_EQ(0, access_auth(conn.c, nullptr));
    EXPECT_EQ(0u, conn.c->auth_flags & CONN_AUTH_REQUIRED);
    EXPECT_STREQ("bob@10.0.0.5", conn.c->user);

    // An entry without credentials after an anonymous fallback.
    configure(1, allow("<comment>B</comment>" + kRange) +
                     allow("<comment>A</comment>" + kRange + kBob));
    // Now B comes first and the flag is clear. Wrong credentials therefore fall back to B, which
    // holds only the proxy right that entry() gives by default.
    conn.next_request();
    conn.credentials(basic("bob:wrong"));
    EXPECT_EQ(0, access_auth(conn.c, nullptr));
    EXPECT_EQ(nullptr, conn.c->response);
    EXPECT_STREQ("anonymous@10.0.0.5", conn.c->user);
    EXPECT_EQ(RIGHT_PROXY, conn.c->rights);

    // The default entry takes any name without checking it: admitted, the
    // request is nobody in particular.
    configure(0, "");
    conn.next_request();
    conn.credentials(basic("carol:z"));
    EXPECT_EQ(0, access_auth(conn.c, nullptr));
    EXPECT_STREQ("anonymous@10.0.0.5", conn.c->user);
}

// Only an admission by credentials applies the bypass command; an entry
// without the right to it ignores it.
TEST_F(AccessTest, BypassCommandOnAdmission) {
    struct Case {
        const char *rights;
        bool credentials;
        uint32_t bypass;
    };
    // Only the row with both credentials and the bypass right gains more bypass flags from the
    // command in the host name. The other two rows expect the same single flag, so that flag does
    // not depend on the command.
    const Case cases[] = {
        {"proxy,bypass", true, BYPASS_URL_FILTER | BYPASS_COOKIE_FILTER | BYPASS_DNSBL},
        {"proxy", true, BYPASS_COOKIE_FILTER},
        {"proxy,bypass", false, BYPASS_COOKIE_FILTER},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.rights) + (tc.credentials ? " with credentials" : ""));
        configure(1, allow(std::string("<comment>A</comment><username>bob</username>"
                                       "<bypass>16</bypass><rights>") + tc.rights + "</rights>"));
        Conn conn("10.0.0.5");
        // The host name carries the bypass command, which url_command_parse turns into
        // conn.c->commands.
        char host[] = "xx--bypass[+fd].example.org";
        conn.c->commands = url_command_parse(host);
        ASSERT_NE(nullptr, conn.c->commands);
        if (tc.credentials) conn.credentials(basic("bob:pw"));
        EXPECT_EQ(0, access_auth(conn.c, nullptr));
        EXPECT_EQ(tc.bypass, conn.c->bypass);
        // commands are freed and cleared here because Conn's destructor does not handle them.
        url_command_free(conn.c->commands);
        conn.c->commands = nullptr;
    }
}

// The refusal page is the template "noaccess", with its status (200 when
// the template names none), in place of any request body.
TEST_F(AccessTest, RefusalPageComesFromTheTemplates) {
    // A local TemplateSection is put into the global; TearDown restores the previous one. Each
    // case reloads this same object.
    TemplateSection templates;
    template_section = &templates;
    configure(1, "");
    struct Case {
        const char *config;
        int code;
    };
    // With no noaccess template configured, a page containing "Access denied" is still produced,
    // with status 200.
    const Case cases[] = {
        {"", 200},
        {"<template><enabled>true</enabled><name>noaccess</name><code>403</code><type>file</type>"
         "<parse>true</parse></template>",
         403},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.code);
        templates.load(config_doc(std::string("<velkaro><templates>") + tc.config +
                                  "</templates></velkaro>"),
                       1);
        Conn conn("10.0.0.5");
        ASSERT_TRUE(conn.c->body->Add("request body", 12));
        EXPECT_EQ(1, access_auth(conn.c, nullptr));
        ASSERT_NE(nullptr, conn.c->response);
        EXPECT_EQ(tc.code, conn.c->response->code);
        EXPECT_STREQ("text/html", conn.c->response->content_type);
        // The body now holds the page in place of the 12-byte request body.
        std::string page(conn.c->body->data, (size_t)conn.c->body->size);
        EXPECT_NE(std::string::npos, page.find("Access denied")) << page;
        EXPECT_EQ(std::string::npos, page.find("request body"));
    }
}

// Profile rules see what an admission by credentials gave the connection.
TEST_F(AccessTest, AdmissionByCredentialsRunsTheProfileRules) {
    ProfileSection profiles;
    profile_section = &profiles;
    // The rule adds the profile "checked" to a connection that holds "staff".
    profiles.load(config_doc("<velkaro><profiles><rule><profiles>staff</profiles>"
                             "<addprofiles>checked</addprofiles><enabled>true</enabled>"
                             "<log>false</log><timemode>true</timemode></rule>"
                             "</profiles></velkaro>"),
                  1);
    configure(1, allow("<comment>A</comment><username>bob</username><profiles>staff</profiles>"));
    // Without credentials the entry still gives staff, but the rule does not run, so "checked"
    // stays absent.
    for (bool credentials : {true, false}) {
        SCOPED_TRACE(credentials);
        Conn conn("10.0.0.5");
        if (credentials) conn.credentials(basic("bob:pw"));
        EXPECT_EQ(0, access_auth(conn.c, nullptr));
        EXPECT_TRUE(conn.c->profiles.has("staff"));
        EXPECT_EQ(credentials, conn.c->profiles.has("checked"));
    }
}

TEST_F(AccessTest, PamEntriesAndThePasswordCache) {
    configure(1, allow("<comment>P</comment><pam>true</pam><username>^staff</username>"));
    // A PAM configuration without the service, never the machine's.
    testcfg::TempDir pam_dir;
    // Points PAM at an empty temporary directory so the service has no configuration. The call
    // with nullptr at the end of the test undoes this.
    auth_pam_confdir_for_test(pam_dir.path().c_str());
    struct Case {
        const char *what;
        std::string credentials;
        int cached;  // outcome stored for the key beforehand, 0 none
        int result;
        const char *logs;
        const char *not_logs;
    };
    // "staff" plus 129 letters gives a 134-character user name, over the 128-character limit.
    const std::string long_name(129, 'a');
    // The first two rows use the same credentials. The second still reaches PAM and logs the PAM
    // failure line, because the first refusal was not stored, as the check after the loop
    // confirms.
    const Case cases[] = {
        {"PAM without the service", "staff1:pw1", 0, 1,
         "security: system: [pam: 26: PAM_ABORT] Critical error (?module fail now request) ",
         nullptr},
        {"refusal logged without the password", "staff1:pw1", 0, 1,
         "PAM authentication failed for staff1@10.0.0.5", "pw1"},
        {"accepted by the cache without PAM", "staff2:pw2", PASSWORD_CACHE_ACCEPTED, 0, nullptr,
         "PAM authentication"},
        {"refused by the cache", "staff3:pw3", PASSWORD_CACHE_REFUSED, 1,
         "security: authentication failed for staff3@10.0.0.5 by cache", "PAM authentication"},
        {"user name over 128 characters", "staff" + long_name + ":pw", 0, 1,
         "security: authentication failed either username or password is more than 128 "
         "characters",
         nullptr},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // The outcome is stored under the "user:password" text before the call, so access_auth
        // answers from the cache without PAM, which the not_logs check confirms.
        if (tc.cached != 0) update_password_cache(tc.credentials.c_str(), tc.cached);
        Conn conn("10.0.0.5");
        conn.credentials(basic(tc.credentials));
        LogRing log;
        EXPECT_EQ(tc.result, access_auth(conn.c, nullptr));
        if (tc.result == 1) {
            ASSERT_NE(nullptr, conn.c->response);
            EXPECT_EQ(407, conn.c->response->code);
            EXPECT_STREQ("anonymous@10.0.0.5", conn.c->user);
        } else {
            // An accepted login keeps the proxy right that entry() gives.
            EXPECT_EQ(RIGHT_PROXY, conn.c->rights);
        }
        if (tc.logs != nullptr) {
            EXPECT_TRUE(log.has(tc.logs));
        }
        if (tc.not_logs != nullptr) {
            EXPECT_FALSE(log.has(tc.not_logs));
        }
    }
    // A refusal for want of the service is not remembered: PAM is asked
    // again next time.
    EXPECT_EQ(0, check_password_cache("staff1:pw1"));
    auth_pam_confdir_for_test(nullptr);
}

TEST_F(AccessTest, PamResultTexts) {
    struct Case {
        int code;
        const char *text;
        int cached;
    };
    // Codes 7 and 10 store a refusal under the key, and the other codes store nothing. Code 40
    // logs only the prefix.
    const Case cases[] = {
        {7, "security: system: [pam: 7: PAM_AUTH_ERR] Authentication failure",
         PASSWORD_CACHE_REFUSED},
        {13, "security: system: [pam: 13: PAM_ACCT_EXPIRED] User account has expired", 0},
        {10, "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
         PASSWORD_CACHE_REFUSED},
        {26, "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ", 0},
        {40, "security: system: ", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.code);
        // The code is part of the key, for example "pamuser7:secret", so no two rows share a cache
        // entry.
        std::string key = "pamuser" + std::to_string(tc.code) + ":secret";
        LogRing log;
        AccessSection::display_pam_msg(tc.code, key.c_str());
        EXPECT_TRUE(log.has(tc.text));
        if (tc.code > 32) {
            EXPECT_FALSE(log.has("[pam:"));
        }
        EXPECT_EQ(tc.cached, check_password_cache(key.c_str()));
    }
}

// Connections keep the statistics of the entry that admitted them across a
// reload; an admitted client is counted by address.
TEST_F(AccessTest, StatisticsFollowTheEntry) {
    configure(1, allow("<comment>A</comment>"));
    Conn conn("10.0.0.77");
    ASSERT_EQ(0, access_auth(conn.c, nullptr));
    Stats *mine = conn.c->userstats;
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(2, mine->count);  // the entry's and the connection's
    // Reloading drops the old entry's hold, so the count falls to 1 while the connection still
    // holds its Stats.
    configure(1, allow("<comment>B</comment>"));
    EXPECT_EQ(1, mine->count);
    // Increment returns the counter's new value, which is 1 for a counter touched for the first
    // time.
    EXPECT_EQ(1u, mine->Increment("cache", "hit"));
    conn.next_request();
    // The admission after the reload links the connection to the new entry's Stats.
    ASSERT_EQ(0, access_auth(conn.c, nullptr));
    EXPECT_NE(mine, conn.c->userstats);
    EXPECT_EQ(2u, counter("ip addresses", "10.0.0.77"));
}

TEST_F(AccessTest, ReadsTheBundledConfigurationAndSavesItUnchanged) {
    // Every section of the bundled file, so that each is written as saving
    // writes it.
    std::unique_ptr<NetworkSection> network = std::make_unique<NetworkSection>();
    std::unique_ptr<TemplateSection> templates = std::make_unique<TemplateSection>();
    std::unique_ptr<ExternalSection> external = std::make_unique<ExternalSection>();
    std::unique_ptr<FtpSection> ftp = std::make_unique<FtpSection>();
    std::unique_ptr<ProfileSection> profiles = std::make_unique<ProfileSection>();
    std::unique_ptr<CookieSection> cookies = std::make_unique<CookieSection>();
    std::unique_ptr<VORNICS_Section> vornics = std::make_unique<VORNICS_Section>();
    std::unique_ptr<RedirectSection> redirects = std::make_unique<RedirectSection>();
    std::unique_ptr<FilterSection> urlfilter = std::make_unique<FilterSection>();
    std::unique_ptr<HeaderSection> headerfilter = std::make_unique<HeaderSection>();
    std::unique_ptr<MimeSection> mimefilter = std::make_unique<MimeSection>();
    std::unique_ptr<KeywordSection> keywords = std::make_unique<KeywordSection>();
    std::unique_ptr<LimitSection> limits = std::make_unique<LimitSection>();
    std::unique_ptr<ClamAVSection> clamav = std::make_unique<ClamAVSection>();
    std::unique_ptr<DnsblSection> dnsbl = std::make_unique<DnsblSection>();
    std::unique_ptr<URLBLSection> urlbl = std::make_unique<URLBLSection>();
    std::unique_ptr<CacheSection> cache = std::make_unique<CacheSection>();
    std::unique_ptr<PrefetchSection> prefetch = std::make_unique<PrefetchSection>();
    // The checks that follow read access_, the object SetUp put into the global access section.
    ASSERT_EQ(1, config_load(3, conf("velkaro.xml").c_str()));
    EXPECT_EQ(1, access_->policy_get());
    {
        Conn inside("127.0.0.1");
        Conn outside("10.0.0.5");
        // The bundled file admits the local host through its entry "This host" and refuses other
        // addresses.
        EXPECT_EQ("This host", chosen(inside.c, nullptr, nullptr));
        EXPECT_EQ("refused", chosen(outside.c, nullptr, nullptr));
        SectionReadGuard g(*access_);
        EXPECT_EQ(0x7f, access_->allow.front().rights);
    }
    testcfg::TempDir dir;
    std::string out = dir.file("out.xml");
    ASSERT_TRUE(config_save(out.c_str()));
    // The comparison is byte for byte, so saving must reproduce the file exactly, layout included.
    EXPECT_EQ(testcfg::read_file(conf("velkaro.xml")), testcfg::read_file(out));
}

TEST_F(AccessTest, SectionFileMustHoldWhatTheCodeReads) {
    std::string sections = testcfg::read_file(conf("section.xml"));
    std::string text = sections;
    // The searched text spans a newline and the file's indentation, so it must match section.xml
    // exactly; ASSERT_NE stops the test when it does not.
    std::string from = "<value>rights</value>\n                    <type>STRING_SELECT_MANY</type>";
    size_t at = text.find(from);
    ASSERT_NE(std::string::npos, at);
    // The edited definition puts an empty, plain STRING field where the rights field stood.
    // Constructing AccessSection against it must log a fatal error naming the subsection and the
    // field.
    use_sections(text.replace(at, from.size(), "<value></value><type>STRING</type>"));
    EXPECT_FATAL_LOGS(AccessSection(), "section access, subsection allow needs field 9");
}
