/*
 * Runs the header-filtering section against one fixed request and one fixed response. The fixture
 * installs a fresh HeaderSection as the global header_section, and configure() builds an XML
 * config with a policy and allow, deny and add rules, then loads it. Each test calls filter() with
 * 1 for the request side and 2 for the response side. It then checks each HEADER's filtered list,
 * its HEADER_FILTERED flag, the log or the serialised output, while the received headers list is
 * expected to stay as parsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filebuf.h"
#include "filters_helpers.h"
#include "headerfilter.h"

namespace {

// Four header lines on each side; later tests expect headers.size() to stay 4 after filtering.
const char kRequest[] =
    "GET http://www.example.com/index.html HTTP/1.1\r\nHost: www.example.com\r\n"
    "Cookie: session=1\r\nX-Trace: abc\r\nAccept: text/html\r\n\r\n";
const char kResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: id=2\r\nX-Trace: def\r\n"
    "Server: origin\r\n\r\n";

class HeaderFilter : public testfilters::FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        request(kRequest);
        response(kResponse);
        // The global is saved before being replaced, so code that reads header_section sees this
        // test's rules; TearDown deletes the section first, then restores the saved one.
        saved_ = header_section;
        section = header_section = new HeaderSection;
    }
    void TearDown() override {
        delete section;
        header_section = saved_;
        FilterTest::TearDown();
    }
    // Each rule is a run of field elements; the flags after it only fill
    // what the rule leaves out (the first element of a name counts).
    void configure(int policy, const std::vector<std::string> &allow,
                   const std::vector<std::string> &deny, const std::vector<std::string> &add = {},
                   bool enabled = true) {
        const std::string fill = "<enabled>true</enabled><direction>request,response</direction>";
        std::string text = "<velkaro><header-filtering><enabled>" +
                           std::string(enabled ? "true" : "false") + "</enabled><policy>" +
                           std::to_string(policy) + "</policy>";
        // Each rule's own elements come before fill, so a rule that gives enabled or direction
        // overrides the defaults appended after it.
        for (const std::string &r : allow) text += "<allow>" + r + fill + "</allow>";
        for (const std::string &r : deny) text += "<deny>" + r + fill + "</deny>";
        for (const std::string &r : add) text += "<add>" + r + fill + "</add>";
        text += "</header-filtering></velkaro>";
        // The table test and the first test call this more than once on the same section.
        section->load(config_doc(text), 1);
    }
    // The filtered lines as "Name: value" joined by "|".
    static std::string lines(const HEADER *h) {
        std::string out;
        // A separator goes only between entries, so an empty filtered list gives "", which the
        // table uses for "every line removed".
        for (const HTTP_HEADER &l : h->filtered) out += (out.empty() ? "" : "|") + l.name + ": " + l.value;
        return out;
    }
    HeaderSection *section = nullptr;

private:
    HeaderSection *saved_ = nullptr;
};

TEST_F(HeaderFilter, DisabledOrBypassedLeavesHeaderAlone) {
    // Policy 1 with no rules removes every line when active, so any filtering here would show up
    // in the log and in filtered.
    configure(1, {}, {}, {}, false);
    section->filter(conn, 1);
    configure(1, {}, {});
    // The bypass applies only to the response call; the loop below therefore checks that the
    // disabled config spared the request and the bypass spared the response.
    conn->bypass = BYPASS_HEADER_FILTER;
    section->filter(conn, 2);
    for (const HEADER *h : {conn->request, conn->response}) {
        EXPECT_EQ(0u, h->flags & HEADER_FILTERED);
        EXPECT_TRUE(h->filtered.empty());
    }
    EXPECT_FALSE(testcfg::logged("removed:"));
}

struct FilterCase {
    const char *what;
    int policy;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> add;
    const char *request;   // filtered request lines
    const char *response;  // filtered response lines
};

// Policy 0 keeps lines no rule matches and lets allow beat deny; policy 1 drops unmatched lines
// and lets deny win. Name patterns are unanchored and ignore case ("cookie" hits Set-Cookie).
// Example, deny-policy case: Host is only allowed and stays; X-Trace is allowed and denied, so it
// goes; Cookie and Accept match nothing, so they go. Added lines skip the deny rules and keep
// regex characters literally. An add needs a name and a non-empty value, and it is held back by
// direction, enabled and profiles.
const FilterCase kCases[] = {
    {"no rules keep everything", 0, {}, {}, {},
     "Host: www.example.com|Cookie: session=1|X-Trace: abc|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|X-Trace: def|Server: origin"},
    {"deny policy without rules removes everything", 1, {}, {}, {}, "", ""},
    {"lower-case cookie finds both cookie lines", 0, {}, {"<name>cookie</name>"}, {},
     "Host: www.example.com|X-Trace: abc|Accept: text/html",
     "Content-Length: 0|X-Trace: def|Server: origin"},
    {"empty patterns match every line", 0, {}, {"<comment>all</comment>"}, {}, "", ""},
    {"value pattern", 0, {}, {"<value>^ab</value>"}, {},
     "Host: www.example.com|Cookie: session=1|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|X-Trace: def|Server: origin"},
    {"name and value must both match", 0, {}, {"<name>trace</name><value>def</value>"}, {},
     "Host: www.example.com|Cookie: session=1|X-Trace: abc|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|Server: origin"},
    {"request-only rule spares the response", 0, {}, {"<name>trace</name><direction>request</direction>"},
     {}, "Host: www.example.com|Cookie: session=1|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|X-Trace: def|Server: origin"},
    {"response-only rule spares the request", 0, {},
     {"<name>trace</name><direction>response</direction>"}, {},
     "Host: www.example.com|Cookie: session=1|X-Trace: abc|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|Server: origin"},
    {"allow policy: deny and allow both match, line stays", 0, {"<name>x-trace</name>"},
     {"<name>trace</name>"}, {},
     "Host: www.example.com|Cookie: session=1|X-Trace: abc|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|X-Trace: def|Server: origin"},
    {"deny policy: allow and deny both match, line goes", 1, {"<name>^(host|x-trace|server)$</name>"},
     {"<name>trace</name>"}, {}, "Host: www.example.com", "Server: origin"},
    {"disabled deny rule", 0, {}, {"<enabled>false</enabled>"}, {},
     "Host: www.example.com|Cookie: session=1|X-Trace: abc|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|X-Trace: def|Server: origin"},
    {"profile condition not held", 0, {}, {"<profiles>staff</profiles>"}, {},
     "Host: www.example.com|Cookie: session=1|X-Trace: abc|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|X-Trace: def|Server: origin"},
    {"broken pattern counts as absent", 0, {}, {"<name>[</name><value>abc</value>"}, {},
     "Host: www.example.com|Cookie: session=1|Accept: text/html",
     "Content-Length: 0|Set-Cookie: id=2|X-Trace: def|Server: origin"},
    {"add rules append, even a name already there", 1, {"<name>^host$</name>"}, {},
     {"<name>X-Trace</name><value>new</value>", "<name>X-Empty</name><value></value>",
      "<name></name><value>nameless</value>", "<name>X-Req</name><value>1</value><direction>request</direction>",
      "<name>X-Off</name><value>1</value><enabled>false</enabled>",
      "<name>X-Staff</name><value>1</value><profiles>staff</profiles>"},
     "Host: www.example.com|X-Trace: new|X-Req: 1", "X-Trace: new"},
    {"add rules take names and values literally", 0, {"<name>^$</name>"}, {"<comment>all</comment>"},
     {"<name>X-A.*</name><value>(1)</value>"}, "X-A.*: (1)", "X-A.*: (1)"},
};

TEST_F(HeaderFilter, RulesDecideBothDirections) {
    for (const FilterCase &tc : kCases) {
        SCOPED_TRACE(tc.what);
        // Both messages are reparsed before each case, so one case's result cannot leak into the
        // next.
        request(kRequest);
        response(kResponse);
        configure(tc.policy, tc.allow, tc.deny, tc.add);
        section->filter(conn, 1);
        section->filter(conn, 2);
        EXPECT_EQ(tc.request, lines(conn->request));
        EXPECT_EQ(tc.response, lines(conn->response));
        // The flag is set even when nothing changes, as in the first case.
        EXPECT_NE(0u, conn->request->flags & HEADER_FILTERED);
        EXPECT_NE(0u, conn->response->flags & HEADER_FILTERED);
        // The received lines stay as they were.
        EXPECT_EQ(4u, conn->request->headers.size());
        EXPECT_EQ(4u, conn->response->headers.size());
    }
}

TEST_F(HeaderFilter, KeptLinesKeepTheirPassFlag) {
    configure(0, {}, {});
    section->filter(conn, 1);
    // With policy 0 and no rules, every line is kept in order, so filtered can be walked in step
    // with headers.
    ASSERT_EQ(conn->request->headers.size(), conn->request->filtered.size());
    auto f = conn->request->filtered.begin();
    for (const HTTP_HEADER &l : conn->request->headers) EXPECT_EQ(l.pass, (f++)->pass) << l.name;
}

TEST_F(HeaderFilter, FilteringTwiceDoesNotDoubleLines) {
    configure(0, {}, {}, {"<name>X-Added</name><value>1</value>"});
    section->filter(conn, 1);
    // A second call rebuilds filtered from the received lines instead of appending to it, so
    // X-Added appears once.
    section->filter(conn, 1);
    EXPECT_EQ("Host: www.example.com|Cookie: session=1|X-Trace: abc|Accept: text/html|X-Added: 1",
              lines(conn->request));
}

TEST_F(HeaderFilter, LogsNameThePeer) {
    configure(0, {}, {"<name>trace</name>"}, {"<name>X-Added</name><value>v</value>"});
    section->filter(conn, 1);
    section->filter(conn, 2);
    // Removals name the peer that sent the line; additions name the peer that will receive it. A
    // line added to the response therefore logs "to client", and one added to the request logs "to
    // server".
    for (const char *line : {"removed: from client: X-Trace: abc", "added: to client: X-Added: v",
                             "removed: from server: X-Trace: def", "added: to server: X-Added: v"})
        EXPECT_TRUE(testcfg::logged(line)) << line << "\n" << testcfg::log_text();
}

TEST_F(HeaderFilter, SerialisedRequestFollowsTheFilteredList) {
    configure(0, {}, {"<name>^x-trace$</name>"}, {"<name>X-Added</name><value>yes</value>"});
    section->filter(conn, 1);
    Filebuf out;
    // Serialising must use the filtered list: the anchored, case-insensitive ^x-trace$ drops
    // X-Trace, and the kept and added lines go out with CRLF.
    ASSERT_EQ(1, header_send_filebuf(&out, conn->request, conn, 0));
    const std::string text(out.data, out.size);
    EXPECT_EQ(std::string::npos, text.find("X-Trace")) << text;
    EXPECT_NE(std::string::npos, text.find("X-Added: yes\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Cookie: session=1\r\n")) << text;
}

TEST_F(HeaderFilter, MissingHeaderIsLeftAlone) {
    configure(1, {}, {});
    // With the response gone, filter(conn, 2) must simply return; under policy 1 any processing
    // would have logged removals.
    http_header_free(conn->response);
    conn->response = nullptr;
    section->filter(conn, 2);
    EXPECT_FALSE(testcfg::logged("removed:"));
}

}  // namespace
