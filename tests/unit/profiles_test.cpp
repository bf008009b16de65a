/*
 * Tests profile matching and the profiles section. profile_find decides a condition list against
 * the held profile names. The ProfileRules fixture loads rules into a fresh ProfileSection and
 * runs profiles_update on a connection with a parsed request. It then checks the held profiles,
 * the access-log profile text and the logged add and remove lines. Rules apply in order, and each
 * one sees the profiles that earlier rules added or removed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_helpers.h"
#include "connection.h"
#include "general.h"
#include "header.h"
#include "profiles.h"
#include "urlcommand.h"

namespace {

// Path of a file in the conf directory of the source tree.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The names a connection holds, a rule's profile condition, and profile_find's expected result.
struct FindCase {
    StringList held;
    StringList condition;
    int expected;
};

// The first condition entry whose name is held decides: a plain entry gives 1 and a negated one
// gives 0. With held {b} and condition {a, !b}, the result is 0; with held {a, b}, a comes first
// and the result is 1. When no entry's name is held, the result is 1 only if the list has a
// negated entry or is empty. Names compare exactly and case-sensitively.
TEST(Profiles, FindFirstHeldEntryDecides) {
    const FindCase cases[] = {
        {{}, {}, 1},
        {{"a"}, {}, 1},
        {{}, {"!a"}, 1},
        {{"a"}, {"!a"}, 0},
        {{"b"}, {"a", "!b"}, 0},
        {{"a", "b"}, {"a", "!b"}, 1},
        {{}, {"a", "!b"}, 1},
        {{"c"}, {"a", "!b"}, 1},
        {{}, {"a", "b"}, 0},
        {{"b"}, {"a", "b"}, 1},
        {{"Staff"}, {"staff"}, 0},
        {{"staff"}, {"!Staff"}, 1},
        {{"ab"}, {"a"}, 0},
        {{"a"}, {"!"}, 1},
    };
    for (const FindCase &tc : cases) {
        std::string trace;
        for (const std::string &s : tc.held) trace += s + " ";
        trace += "|";
        for (const std::string &s : tc.condition) trace += " " + s;
        SCOPED_TRACE(trace);
        EXPECT_EQ(tc.expected, profile_find(tc.held, tc.condition));
    }
}

// The bundled section file, the profiles and general sections built from
// it, and one connection with a parsed request.
class ProfileRules : public testcfg::ConfigTest {
protected:
    // general_section and profiles are allocated here and deleted in TearDown, and the previous
    // general section is restored there. proxyhost is cleared so that tests which set it do not
    // leak it into later tests. The request targets port 8080 with path /shop/cart.html.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_general_ = general_section;
        general_section = new GeneralSection;
        profiles = new ProfileSection;
        conn = connection_new();
        proxyhost[0] = '\0';
        request("GET http://www.example.com:8080/shop/cart.html HTTP/1.1\r\n"
                "Host: www.example.com:8080\r\nUser-Agent: Tester/1.0\r\n\r\n");
    }
    void TearDown() override {
        proxyhost[0] = '\0';
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        url_command_free(conn->commands);
        conn->commands = nullptr;
        connection_free(conn);
        delete profiles;
        delete general_section;
        general_section = saved_general_;
        ConfigTest::TearDown();
    }
    // Frees any earlier request before parsing; a parse failure fails the test through the
    // assertion.
    void request(const char *text) {
        http_header_free(conn->request);
        conn->request = http_header_parse_request(text);
        ASSERT_NE(nullptr, conn->request);
    }
    void response(const char *text) {
        http_header_free(conn->response);
        conn->response = http_header_parse_response(text);
        ASSERT_NE(nullptr, conn->response);
    }
    // Allocates one slot more than the names with calloc, so the list ends with a null entry.
    void commands(const std::vector<const char *> &names) {
        url_command_free(conn->commands);
        conn->commands = static_cast<url_command_t **>(calloc(names.size() + 1, sizeof(url_command_t *)));
        size_t i = 0;
        for (const char *n : names) {
            conn->commands[i] = static_cast<url_command_t *>(calloc(1, sizeof(url_command_t)));
            conn->commands[i++]->name = strdup(n);
        }
    }
    // Loads the rules into the section, each a run of field elements; the
    // first element of a name counts, so the flags after them only fill what
    // a rule leaves out (a missing flag does not fit).
    void rules(std::initializer_list<std::string> list) {
        std::string text = "<velkaro><profiles>";
        for (const std::string &r : list)
            text += "<rule>" + r + "<enabled>true</enabled><log>false</log><timemode>true</timemode></rule>";
        text += "</profiles></velkaro>";
        profiles->load(config_doc(text), 1);
    }
    // Joins the held profile names with commas and no trailing comma, giving "" when none are
    // held.
    std::string held() {
        std::string out;
        for (const std::string &p : conn->profiles) out += (out.empty() ? "" : ",") + p;
        return out;
    }
    ProfileSection *profiles = nullptr;
    CONNECTION_T *conn = nullptr;

private:
    GeneralSection *saved_general_ = nullptr;
};

// Each condition once holding and once failing on the same request.
struct ConditionCase {
    const char *what;
    const char *fields;  // a rule adding "x" when it holds
    bool holds;
};

// Port 8080 falls in the range 8000-8100. Host and request header patterns match regardless of
// case, and a host pattern may match anywhere in the host. A pattern that does not compile imposes
// no condition. Response-header, MIME-type and URL-command conditions fail when there is nothing
// to test. With the proxyhost option empty, the name checked comes from the general section.
// Reversed hour or day bounds make an empty window, and inactive windows are ignored.
const ConditionCase kConditions[] = {
    {"no condition", "", true},
    {"disabled", "<enabled>false</enabled>", false},
    {"profile held", "<profiles>base</profiles>", true},
    {"profile not held", "<profiles>staff</profiles>", false},
    {"profile absent", "<profiles>!staff</profiles>", true},
    {"port in range", "<ports>80,8000-8100</ports>", true},
    {"port outside", "<ports>80,443</ports>", false},
    {"protocol", "<protocol>^HTTP$</protocol>", true},
    {"other protocol", "<protocol>^ftp$</protocol>", false},
    {"host anywhere", "<host>EXAMPLE\\.com</host>", true},
    {"other host", "<host>example\\.org</host>", false},
    {"path", "<path>^/shop/</path>", true},
    {"other path", "<path>\\.exe$</path>", false},
    {"request header", "<requestheader>user-agent: tester</requestheader>", true},
    {"other request header", "<requestheader>Cookie:</requestheader>", false},
    {"unusable pattern is no condition", "<host>(unclosed</host>", true},
    {"mime type without response", "<mimetype>.</mimetype>", false},
    {"response header without response", "<responseheader>.</responseheader>", false},
    {"url command without commands", "<urlcommands>nofilter</urlcommands>", false},
    {"proxy host from general", "<proxyhost>^localhost$</proxyhost>", true},
    {"other proxy host", "<proxyhost>^gateway$</proxyhost>", false},
    {"recurring all day", "<hour active=\"true\">0,23</hour><minute active=\"true\">0,59</minute>", true},
    {"recurring empty window", "<hour active=\"true\">5,4</hour>", false},
    {"absolute whole year", "<timemode>false</timemode><month active=\"true\">0,11</month>", true},
    {"absolute empty window",
     "<timemode>false</timemode><month active=\"true\">5,5</month><day active=\"true\">3,2</day>", false},
    {"inactive window ignored", "<hour active=\"false\">5,4</hour>", true},
};

// The first rule always adds "base", so the "profile held" and "profile absent" cases see it.
// Profiles are cleared before each case, so only this pass's result counts.
TEST_F(ProfileRules, EachConditionAddsOnlyWhenItHolds) {
    for (const ConditionCase &tc : kConditions) {
        SCOPED_TRACE(tc.what);
        rules({"<addprofiles>base</addprofiles>", std::string(tc.fields) + "<addprofiles>x</addprofiles>"});
        conn->profiles.clear();
        profiles->profiles_update(conn);
        EXPECT_EQ(tc.holds ? "base,x" : "base", held());
    }
}

// Without a response, both rules fail and the log text is "-". Once the response is there, the
// MIME pattern matches "text/html; charset=utf-8" and the header pattern finds the Server line.
// With a different response, neither holds.
TEST_F(ProfileRules, ResponseConditionsHoldOnceTheResponseIsThere) {
    rules({"<mimetype>^text/html</mimetype><addprofiles>html</addprofiles>",
           "<responseheader>\\nServer: origin</responseheader>"
           "<addprofiles>origin</addprofiles>"});
    profiles->profiles_update(conn);
    EXPECT_EQ("", held());
    EXPECT_EQ("-", conn->log.profiles);
    response("HTTP/1.1 200 OK\r\nServer: origin/2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
    profiles->profiles_update(conn);
    EXPECT_EQ("html,origin", held());
    EXPECT_EQ("html,origin", conn->log.profiles);

    conn->profiles.clear();
    response("HTTP/1.1 200 OK\r\nServer: other\r\n\r\n");
    profiles->profiles_update(conn);
    EXPECT_EQ("", held());
}

// Any one of the listed command names is enough to match, and the comparison is case-sensitive, so
// "NOFILTER" does not count.
TEST_F(ProfileRules, UrlCommandsNeedOneOfTheNames) {
    rules({"<urlcommands>nofilter,raw</urlcommands><addprofiles>cmd</addprofiles>"});
    const struct {
        std::vector<const char *> carried;
        const char *expected;
    } cases[] = {{{"bypass"}, ""}, {{"bypass", "raw"}, "cmd"}, {{"NOFILTER"}, ""}, {{"nofilter"}, "cmd"}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.expected);
        commands(tc.carried);
        conn->profiles.clear();
        profiles->profiles_update(conn);
        EXPECT_EQ(tc.expected, held());
    }
}

// A non-empty proxyhost option replaces the general section's host name in the match.
TEST_F(ProfileRules, ProxyHostOptionWinsOverGeneralHostName) {
    rules({"<proxyhost>^gateway\\.lan$</proxyhost><addprofiles>gw</addprofiles>"});
    profiles->profiles_update(conn);
    EXPECT_EQ("", held());
    s_strncpy(proxyhost, "gateway.lan", sizeof proxyhost);
    profiles->profiles_update(conn);
    EXPECT_EQ("gw", held());
}

// Rule 1 adds a and b, with the duplicate a added once. Rule 2 sees a and adds c. Rule 3 sees c,
// adds late and d, then removes b, d and zz, leaving a,c,late. zz was never held, yet its removal
// is still logged.
TEST_F(ProfileRules, LaterRulesSeeEarlierChanges) {
    testcfg::log_reset();
    rules({"<profiles>!late</profiles><addprofiles>a,b,a</addprofiles>",
           "<profiles>a</profiles><addprofiles>c</addprofiles>",
           "<log>true</log><profiles>c</profiles>"
           "<addprofiles>late,d</addprofiles><removeprofiles>b,d,zz</removeprofiles>"});
    profiles->profiles_update(conn);
    // The first rule held before "late" came and keeps what it added.
    EXPECT_EQ("a,c,late", held());
    EXPECT_EQ("a,c,late", conn->log.profiles);
    const std::string log = testcfg::log_text();
    for (const char *line : {"Added Profile: late", "Added Profile: d", "Removed Profile: b",
                             "Removed Profile: d", "Removed Profile: zz"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    // Logging is the third rule's only; the first rule's names stay quiet.
    EXPECT_EQ(std::string::npos, log.find("Added Profile: a"));
    EXPECT_LT(log.find("Added Profile: d"), log.find("Removed Profile: d"));

    // A second walk adds nothing twice; the first rule no longer holds.
    testcfg::log_reset();
    // On the second walk, rule 1 fails because "late" is held, and the other rules' names are
    // already present, so nothing new is logged.
    profiles->profiles_update(conn);
    EXPECT_EQ("a,c,late", held());
    EXPECT_FALSE(testcfg::logged("Added Profile: late"));
}

// Every copy of a removed name goes, not just the first.
TEST_F(ProfileRules, RemoveTakesEveryOccurrence) {
    conn->profiles = {"x", "y", "x"};
    rules({"<removeprofiles>x</removeprofiles>"});
    profiles->profiles_update(conn);
    EXPECT_EQ("y", held());
}

// Each name in the log text is cut to PROFILE_LOG_NAME_MAX characters. With twenty 200-character
// names, the text stays within PROFILE_LOG_MAX, keeps whole names from the start, and does not end
// with a comma.
TEST_F(ProfileRules, AccessLogTextStaysBounded) {
    rules({});
    const std::string long_name(300, 'n');
    conn->profiles = {long_name, "b"};
    profiles->profiles_update(conn);
    EXPECT_EQ(long_name.substr(0, PROFILE_LOG_NAME_MAX) + ",b", conn->log.profiles);

    conn->profiles.clear();
    for (int i = 0; i < 20; i++) conn->profiles.push_back(std::string(200, (char)('a' + i)));
    profiles->profiles_update(conn);
    const std::string &text = conn->log.profiles;
    EXPECT_LE(text.size(), PROFILE_LOG_MAX);
    EXPECT_EQ(std::string(200, 'a') + "," + std::string(200, 'b'), text.substr(0, 401));
    EXPECT_NE(',', text.back());
}

// A general rule conditioned on profile "staff" applies only to a connection holding it. Otherwise
// the timeout falls back to 60, as it does for a null connection.
TEST_F(ProfileRules, GeneralRulesFollowConnectionProfiles) {
    general_section->load(config_doc("<velkaro><general>"
                                     "<rule><enabled>true</enabled><profiles>staff</profiles>"
                                     "<timeout>7</timeout><maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer>"
                                     "<compressout>false</compressout><compressin>false</compressin>"
                                     "<xforwardedfor>false</xforwardedfor><via>false</via></rule>"
                                     "</general></velkaro>"),
                          1);
    EXPECT_EQ(60, general_section->timeout_get(conn));
    conn->profiles = {"staff"};
    EXPECT_EQ(7, general_section->timeout_get(conn));
    EXPECT_EQ(60, general_section->timeout_get(nullptr));
}

}  // namespace
