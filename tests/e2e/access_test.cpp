// The access section in the running program: built at start-up and filled
// from the configuration.  Requests through the proxy (policies, challenges,
// refusals) are driven with clients once the request road serves them; the
// helpers here build the configurations those tests need.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

namespace {

std::string conf(const char *name) { return harness::source_dir() + "/conf/" + name; }

// An access entry of list ("allow" or "deny"): the given fields first, then
// the switches every entry must have (the first element of a name counts).
std::string entry(const std::string &list, const std::string &fields) {
    return "<" + list + ">" + fields +
           "<enabled>true</enabled><logprofiles>false</logprofiles><pam>false</pam></" + list + ">";
}

// The bundled configuration with its access section replaced by one of the
// given policy and entries.
std::string config_with_access(const std::string &policy, const std::string &entries) {
    std::string text = harness::read_file(conf("velkaro.xml"));
    size_t from = text.find("<access>");
    size_t to = text.find("</access>");
    EXPECT_LT(from, to);
    if (from < to)
        text.replace(from, to - from, "<access><policy>" + policy + "</policy>" + entries);
    return text;
}

std::vector<std::string> command(const harness::TempDir &dir, const std::string &config) {
    return {harness::velkaro_bin(), "-f", "-c", config, "-s", conf("section.xml"),
            "-m", dir.path() + "/"};
}

}  // namespace

TEST(Access, EntriesLoadAtStart) {
    harness::TempDir dir;
    std::string config = dir.write(
        "velkaro.xml",
        config_with_access("0", entry("deny", "<ip>10.0.0.0-10.0.0.255</ip>") +
                                    entry("allow", "<username>bob</username><password>pw</password>"
                                                   "<rights>proxy,connect</rights>"
                                                   "<interfaces>*:3128</interfaces>")));
    harness::Process p;
    std::string out = dir.file("out");
    ASSERT_TRUE(p.start(command(dir, config), out));
    bool ready = harness::wait_until(
        [&] { return harness::read_file(out).find("proxy hostname: ") != std::string::npos; },
        20000);
    EXPECT_TRUE(ready) << harness::read_file(out);
    p.stop();
    EXPECT_FALSE(harness::has_fatal_marks(harness::read_file(out))) << harness::read_file(out);
}

TEST(Access, FlawedEntryEndsTheStart) {
    struct Case {
        std::string policy;
        std::string entries;
        const char *report;
    };
    const Case cases[] = {
        {"strict", "",
         "error: flawed XML file, section access, element : policy must be an integer, but it is "
         "given value strict\n"},
        {"1", entry("allow", "<ip>10.0.0.x</ip>"),
         "error: flawed XML file, section access, element allow: ip must be an IP range list (see "
         "manual), but it is given value 10.0.0.x\n"},
        {"1", entry("deny", "<pam>maybe</pam>"),
         "error: flawed XML file, section access, element deny: pam must be true or false, but it "
         "is given value maybe\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        harness::TempDir dir;
        std::string config = dir.write("velkaro.xml", config_with_access(c.policy, c.entries));
        harness::RunResult r = harness::run(command(dir, config), 20000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.report)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("proxy hostname")) << r.out;
    }
}

// The identity in the access log is a user name only when the entry that
// admitted the request checked it; the default entry of policy 0 checks
// none.  When a deny entry matches, a wrong password for an allow entry
// with user and password is challenged.
TEST(Access, IdentityIsAUserNameOnlyWhenChecked) {
    origin::Origin o([](const origin::Request &) { return origin::Reply(origin::response(200, "ok")); });
    const std::string url = "http://127.0.0.1:" + std::to_string(o.port()) + "/";
    const std::string all = "<rights>interface,proxy,transparent,hostheader,connect,bypass,urlcommands</rights>";
    const std::string carol = entry("allow", "<ip>127.0.0.1-127.0.0.1</ip><username>carol</username>"
                                             "<password>secret</password>" + all);
    struct Case {
        const char *what;
        std::string entries;
        const char *credentials;
        const char *status;
        const char *identity;  // in the access log; null when challenged
    };
    const std::string other_denied = entry("deny", "<ip>10.0.0.0-10.255.255.255</ip>");
    const std::string self_denied = entry("deny", "<ip>127.0.0.1-127.0.0.1</ip>");
    const Case cases[] = {
        {"wrong password, default entry", other_denied + carol, "carol:WRONG", "200", "anonymous@127.0.0.1"},
        {"unknown user, default entry", other_denied + carol, "mallory:zzz", "200", "anonymous@127.0.0.1"},
        {"right password, default entry", other_denied + carol, "carol:secret", "200", "anonymous@127.0.0.1"},
        {"denied, wrong password", self_denied + carol, "carol:WRONG", "407", nullptr},
        {"denied, right password", self_denied + carol, "carol:secret", "200", "carol@127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        harness::TempDir logs;
        const std::string access = logs.file("access.log");
        std::string config = harness::bundled_config();
        size_t from = config.find("<access>"), to = config.find("</access>");
        ASSERT_LT(from, to);
        config.replace(from, to - from, "<access><policy>0</policy>" + c.entries);
        road::Proxy proxy(config, {"-a", access});
        ASSERT_TRUE(proxy.ready());
        harness::RunResult r = road::curl(
            proxy.port(), {"-o", "/dev/null", "-w", "%{http_code}", "-U", c.credentials, url});
        EXPECT_EQ(c.status, r.out) << r.err;
        if (c.identity == nullptr) continue;
        EXPECT_TRUE(harness::wait_until([&] {
            return harness::read_file(access).find(" " + url + " ") != std::string::npos;
        })) << harness::read_file(access);
        const std::string line = harness::read_file(access);
        EXPECT_NE(std::string::npos, line.find(std::string(" ") + c.identity + " ")) << line;
        EXPECT_EQ(std::string::npos, line.find("mallory")) << line;
    }
}
