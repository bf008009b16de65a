// The URL, header and content-type filters in the running program: built at
// start-up, filled from the configuration, and judging requests and
// responses that pass through the proxy to a loopback origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// A rule of list: the given fields first, then the switches every rule
// must have (the first element of a name counts).
std::string rule(const std::string &list, const std::string &fields, const std::string &extra = "") {
    return "<" + list + ">" + fields + "<enabled>true</enabled>" + extra + "</" + list + ">";
}

std::string url_filtering(const std::string &policy, const std::string &rules,
                          const std::string &page = "") {
    return "<url-filtering><enabled>true</enabled><policy>" + policy + "</policy><template>" + page +
           "</template>" + rules + "</url-filtering>";
}

std::string header_filtering(const std::string &policy, const std::string &rules) {
    return "<header-filtering><enabled>true</enabled><policy>" + policy + "</policy>" + rules +
           "</header-filtering>";
}

std::string mime_filtering(const std::string &policy, const std::string &rules) {
    return "<mime-filtering><enabled>true</enabled><policy>" + policy + "</policy><template></template>" +
           rules + "</mime-filtering>";
}

}  // namespace

TEST(Filters, FlawedValueEndsTheStart) {
    struct Case {
        std::string section;
        std::string element;
        const char *report;
    };
    const Case cases[] = {
        {"url-filtering", url_filtering("0", rule("deny", "<ip>10.0.0.x</ip>")),
         "error: flawed XML file, section url-filtering, element deny: ip must be an IP range list "
         "(see manual), but it is given value 10.0.0.x\n"},
        {"header-filtering", header_filtering("strict", ""),
         "error: flawed XML file, section header-filtering, element : policy must be an integer, "
         "but it is given value strict\n"},
        {"mime-filtering", mime_filtering("0", rule("allow", "<enabled>maybe</enabled>")),
         "error: flawed XML file, section mime-filtering, element allow: enabled must be true or "
         "false, but it is given value maybe\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        harness::TempDir dir;
        std::string config = dir.write(
            "velkaro.xml", harness::with_section(harness::bundled_config(), c.section, c.element));
        harness::RunResult r = harness::run({harness::velkaro_bin(), "-f", "-c", config, "-s",
                                             harness::source_dir() + "/conf/section.xml", "-m",
                                             dir.path() + "/"},
                                            20000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.report)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("proxy hostname")) << r.out;
    }
}

TEST(Filters, RequestHeaderFilteredOnTheRoad) {
    harness::Proxy proxy;
    const std::string rules =
        rule("deny", "<name>^x-secret$</name><direction>request</direction>") +
        rule("add", "<name>X-Added</name><value>by-proxy</value><direction>request</direction>") +
        rule("add", "<name>X-Reply</name><value>never</value><direction>response</direction>");
    ASSERT_TRUE(proxy.start(harness::with_section(harness::bundled_config(), "header-filtering",
                                                  header_filtering("0", rules))))
        << proxy.log();
    harness::http_raw(proxy.port, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                                  "X-Secret: hush\r\nX-Keep: 1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(proxy.logged("removed: from client: X-Secret: hush")) << proxy.log();
    EXPECT_TRUE(proxy.logged("added: to client: X-Added: by-proxy")) << proxy.log();
    proxy.stop();
    const std::string log = proxy.log();
    EXPECT_EQ(std::string::npos, log.find("X-Keep")) << log;
    EXPECT_EQ(std::string::npos, log.find("X-Reply")) << log;
    EXPECT_FALSE(harness::has_fatal_marks(log)) << log;
}
