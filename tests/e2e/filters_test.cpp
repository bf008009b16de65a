// The URL, header and content-type filters in the running program: built at
// start-up, filled from the configuration, and judging requests and
// responses that pass through the proxy to a loopback origin.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "origin.h"

namespace {

// A rule of list: the given fields first, then the switches every rule
// must have (the first element of a name counts).
std::string rule(const std::string &list, const std::string &fields) {
    // For example, rule("deny", "<path>^/secret</path>") gives
    // "<deny><path>^/secret</path><enabled>true</enabled></deny>", so the given fields always come
    // before the enabled switch.
    return "<" + list + ">" + fields + "<enabled>true</enabled></" + list + ">";
}

// The policy is taken as text rather than a number so that a case can put a value in it that the
// program must refuse; page fills the template element, which is empty by default.
std::string url_filtering(const std::string &policy, const std::string &rules,
                          const std::string &page = "") {
    return "<url-filtering><enabled>true</enabled><policy>" + policy + "</policy><template>" + page +
           "</template>" + rules + "</url-filtering>";
}

// Unlike the URL and content-type sections, this one has no template element, because its rules
// only remove or add lines and show no page.
std::string header_filtering(const std::string &policy, const std::string &rules) {
    return "<header-filtering><enabled>true</enabled><policy>" + policy + "</policy>" + rules +
           "</header-filtering>";
}

std::string mime_filtering(const std::string &policy, const std::string &rules) {
    return "<mime-filtering><enabled>true</enabled><policy>" + policy + "</policy><template></template>" +
           rules + "</mime-filtering>";
}

using origin::Origin;
using origin::Reply;
using origin::Request;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The target is in absolute form, as a client sends it to a proxy, and Connection: close makes
// each raw exchange end after one answer; extra lines go just before the blank line that ends the
// head.
std::string get(const Origin &o, const std::string &path, const std::string &extra = "") {
    return "GET http://127.0.0.1:" + std::to_string(o.port()) + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(o.port()) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// The proxy with the given filter sections, writing both access logs.
class Filtering {
public:
    // Each section is put into the bundled configuration in turn. Both access logs are written
    // into the proxy's own directory, so each test reads files of its own.
    explicit Filtering(const std::vector<std::pair<std::string, std::string>> &sections) {
        std::string config = harness::bundled_config();
        for (const auto &s : sections) config = harness::with_section(config, s.first, s.second);
        ok_ = proxy.start(config, {"-a", proxy.dir.file("access.log"), "-e", proxy.dir.file("extended.log")});
        // A constructor cannot stop the test, so the failure is only recorded here; tests call
        // ok() and ASSERT on it before sending anything.
        EXPECT_TRUE(ok_) << proxy.log();
    }
    bool ok() const { return ok_; }
    // The extended access log, once it holds part (bounded wait).
    std::string extended(const std::string &part) {
        // If the wait ends without part, the file is still returned as it stands, so the caller's
        // check fails with the log's text in view.
        harness::wait_until([&] { return has(harness::read_file(proxy.dir.file("extended.log")), part); });
        return harness::read_file(proxy.dir.file("extended.log"));
    }
    // The proxy is public so that tests can reach its port, its directory and its log checks
    // directly.
    harness::Proxy proxy;

private:
    bool ok_ = false;
};

}  // namespace

// Each flawed value must stop the program with status 1 and a report naming the section, the
// element and the value. Because "proxy hostname" is absent from the output, the run ended before
// it printed that later text.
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
        // The binary is run directly rather than through the Proxy class, so its exit status and
        // all of its output can be read once it ends.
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
    // Nothing is read back from port 9; only the log is checked. The request-side rules are logged
    // as they act on the client's head.
    harness::http_raw(proxy.port, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                                  "X-Secret: hush\r\nX-Keep: 1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(proxy.logged("removed: from client: X-Secret: hush")) << proxy.log();
    EXPECT_TRUE(proxy.logged("added: to client: X-Added: by-proxy")) << proxy.log();
    // The log is read only after stop, so its absence checks see everything that was written: the
    // untouched X-Keep line is never logged, and the response-side rule for X-Reply never acts.
    proxy.stop();
    const std::string log = proxy.log();
    EXPECT_EQ(std::string::npos, log.find("X-Keep")) << log;
    EXPECT_EQ(std::string::npos, log.find("X-Reply")) << log;
}

TEST(Filters, BlockedUrlGetsItsPageAndLogLine) {
    Origin o([](const Request &) { return Reply(origin::response(200, "origin page", "Content-Type: text/html\r\n")); });
    Filtering f({{"url-filtering",
                  url_filtering("0", rule("deny", "<comment>no secrets</comment><path>^/secret</path>"))}});
    ASSERT_TRUE(f.ok());
    // The blocked request must be answered by the proxy itself with 403 and a page naming the
    // path, and noted in the program's log, in the extended log with the rule kind, and as
    // TCP_DENIED in the access log.
    std::string blocked = harness::http_raw(f.proxy.port, get(o, "/secret/plan.html"));
    EXPECT_EQ("HTTP/1.1 403 Forbidden", origin::status_of(blocked)) << blocked;
    EXPECT_TRUE(has(origin::body_of(blocked), "/secret/plan.html is blocked")) << blocked;
    EXPECT_FALSE(has(blocked, "origin page"));
    EXPECT_TRUE(f.proxy.logged("blocked: 127.0.0.1/secret/plan.html"));
    EXPECT_TRUE(has(f.extended("url-filter"), "\"url-filter -\"")) << f.extended("url-filter");
    EXPECT_TRUE(has(harness::read_file(f.proxy.dir.file("access.log")), "TCP_DENIED/403"));

    std::string passed = harness::http_raw(f.proxy.port, get(o, "/public.html"));
    EXPECT_EQ("origin page", origin::body_of(passed)) << passed;
    // Exactly one request reached the origin, for the path that passed, so the blocked one never
    // left the proxy.
    ASSERT_EQ(1u, o.requests().size());
    EXPECT_TRUE(has(o.requests()[0].line(), "/public.html"));
}

TEST(Filters, BlockedContentTypeGetsItsPage) {
    Origin o([](const Request &r) {
        if (has(r.line(), "/picture"))
            return Reply(origin::response(200, "GIF89a-image-bytes", "Content-Type: IMAGE/GIF\r\n"));
        return Reply(origin::response(200, "some text", "Content-Type: text/plain\r\n"));
    });
    // The origin answers both paths, so the content-type filter is the only thing that can refuse
    // the picture; the URL filter plays no part.
    Filtering f({{"mime-filtering", mime_filtering("0", rule("deny", "<mimetype>^image/</mimetype>"))}});
    ASSERT_TRUE(f.ok());
    std::string blocked = harness::http_raw(f.proxy.port, get(o, "/picture.gif"));
    EXPECT_EQ("HTTP/1.1 403 Forbidden", origin::status_of(blocked)) << blocked;
    EXPECT_TRUE(has(origin::body_of(blocked), "is blocked")) << blocked;
    EXPECT_FALSE(has(blocked, "GIF89a")) << blocked;
    EXPECT_TRUE(f.proxy.logged("blocked: mime-type IMAGE/GIF from 127.0.0.1/picture.gif"));
    EXPECT_TRUE(has(f.extended("mime-filter"), "\"mime-filter IMAGE/GIF\"")) << f.extended("mime-filter");

    std::string passed = harness::http_raw(f.proxy.port, get(o, "/notes.txt"));
    EXPECT_EQ("some text", origin::body_of(passed)) << passed;
}

TEST(Filters, HeaderLinesRemovedAndAddedBothWays) {
    Origin o([](const Request &) {
        return Reply(origin::response(200, "ok", "X-Internal: build-7\r\nX-Public: yes\r\n"));
    });
    Filtering f({{"header-filtering",
                  header_filtering("0", rule("deny", "<name>^x-secret$</name><direction>request</direction>") +
                                            rule("deny", "<name>^x-internal$</name><direction>response</direction>") +
                                            rule("add", "<name>X-Added</name><value>by-proxy</value>"
                                                        "<direction>request</direction>"))}});
    ASSERT_TRUE(f.ok());
    // One exchange tests both directions: X-Secret is removed on the way to the origin and X-Added
    // is put in, while X-Internal is removed on the way back to the client.
    std::string resp = harness::http_raw(f.proxy.port, get(o, "/", "X-Secret: hush\r\nX-Keep: 1\r\n"));
    EXPECT_EQ("ok", origin::body_of(resp)) << resp;
    EXPECT_FALSE(has(resp, "X-Internal")) << resp;
    EXPECT_TRUE(has(resp, "X-Public: yes")) << resp;
    const std::vector<Request> got = o.requests();
    ASSERT_EQ(1u, got.size());
    const Request &r = got[0];
    EXPECT_FALSE(r.has("X-Secret")) << r.head;
    EXPECT_TRUE(r.has("X-Keep: 1\r\n")) << r.head;
    EXPECT_TRUE(r.has("X-Added: by-proxy\r\n")) << r.head;
    EXPECT_TRUE(f.proxy.logged("removed: from client: X-Secret: hush"));
    EXPECT_TRUE(f.proxy.logged("removed: from server: X-Internal: build-7"));
}

// A host prefixed with "xx--filter." or "xx--mime." asks for a page naming the rule that decides
// that URL. With no deciding rule the page shows None, and the origin's image bytes never appear
// in it.
TEST(Filters, CommandPagesNameTheDecidingRule) {
    Origin o([](const Request &) {
        return Reply(origin::response(200, "GIF89a", "Content-Type: image/gif\r\n"));
    });
    Filtering f({{"url-filtering",
                  url_filtering("0", rule("deny", "<comment>no secrets</comment><path>^/secret</path>"))},
                 {"mime-filtering",
                  mime_filtering("0", rule("deny", "<comment>no images</comment><mimetype>^image/</mimetype>"))}});
    ASSERT_TRUE(f.ok());
    const std::string port = std::to_string(o.port());
    struct Case {
        const char *command;
        const char *path;
        const char *shows;
    };
    const Case cases[] = {
        {"filter", "/secret/a", "<td>no secrets</td>"},
        {"filter", "/open", ">None<"},
        {"mime", "/picture", "<td>no images</td>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.path);
        // The Host line names the plain origin while the request target carries the prefix, so the
        // command is read from the request target.
        std::string resp = harness::http_raw(
            f.proxy.port, "GET http://xx--" + std::string(c.command) + ".127.0.0.1:" + port + c.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(resp)) << resp;
        EXPECT_TRUE(has(resp, "filter match for 127.0.0.1" + std::string(c.path))) << resp;
        EXPECT_TRUE(has(origin::body_of(resp), c.shows)) << resp;
        EXPECT_FALSE(has(resp, "GIF89a")) << resp;
    }
}
