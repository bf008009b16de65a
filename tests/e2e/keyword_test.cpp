// Keyword filtering in the running program, between a raw client and a
// scripted origin on loopback: pages that score at or over the threshold
// are replaced by the block page, the others arrive whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "origin.h"
#include "road_client.h"

namespace {

// An entry as field elements; the switches after them fill what an entry
// leaves out (the first element of a name counts).
std::string entry(const std::string &pattern, int score, const std::string &more = "") {
    return "<keyword><pattern>" + pattern + "</pattern><score>" + std::to_string(score) + "</score>" +
           more + "<enabled>true</enabled></keyword>";
}

// The bundled configuration with a keyword section of threshold 10 and two
// entries for HTML pages scoring 6 and 5, and the general edits given.
std::string config(const std::vector<std::pair<std::string, std::string>> &edits = {}) {
    const std::string html = "<mimetype>^text/html</mimetype>";
    std::string element = "<keywords-filtering><enabled>true</enabled><threshold>10</threshold>" +
                          entry("casino", 6, html) + entry("poker", 5, html) + "</keywords-filtering>";
    std::string text = harness::with_section(road::config_with(edits), "keywords-filtering", element);
    return text;
}

const std::string kBad = "<html><body>Casino nights and poker, casino again</body></html>";
const std::string kMild = "<html><body>Our casino museum</body></html>";
// A NUL byte ahead of the words hides nothing.
const std::string kNul = std::string("<html>\0", 7) + " casino casino poker</html>";

// The origin's pages by path.
origin::Reply page(const origin::Request &req) {
    const std::string line = req.line();
    auto has = [&](const char *path) { return line.find(std::string(" ") + path + " ") != std::string::npos; };
    if (has("/bad")) return origin::Reply(origin::response(200, kBad, "Content-Type: text/html\r\n"));
    if (has("/mild")) return origin::Reply(origin::response(200, kMild, "Content-Type: text/html\r\n"));
    if (has("/image")) return origin::Reply(origin::response(200, kBad, "Content-Type: image/png\r\n"));
    if (has("/gzip"))
        return origin::Reply(origin::response(
            200, harness::deflate_text(kBad), "Content-Type: text/html\r\nContent-Encoding: gzip\r\n"));
    if (has("/nul"))
        return origin::Reply(origin::response(200, kNul, "Content-Type: text/html\r\n"));
    if (has("/binary"))
        return origin::Reply(origin::response(200, kNul, "Content-Type: application/octet-stream\r\n"));
    if (has("/big")) {
        const std::string big = kBad + std::string(4096, ' ');
        return origin::Reply(origin::response(200, big, "Content-Type: text/html\r\n"));
    }
    return origin::Reply(origin::response(404, "none"));
}

struct Case {
    const char *path;
    bool blocked;
    const char *body;  // what must arrive when not blocked (null: not checked)
};

void expect_pages(const road::Proxy &proxy, const origin::Origin &o, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get("http://127.0.0.1:" + std::to_string(o.port()) + c.path)));
        road::Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.blocked ? 403 : 200, r.status) << r.head;
        const bool blocked_page = r.body.find("Page Blocked") != std::string::npos;
        EXPECT_EQ(c.blocked, blocked_page) << r.body;
        if (!c.blocked && c.body != nullptr) {
            EXPECT_EQ(c.body, r.body);
        }
    }
}

TEST(Keywords, PageOverTheThresholdIsBlocked) {
    origin::Origin o(page);
    road::Proxy proxy(config());
    ASSERT_TRUE(proxy.ready());
    expect_pages(proxy, o,
                 {{"/bad", true, nullptr},
                  {"/mild", false, kMild.c_str()},
                  {"/image", false, kBad.c_str()},
                  {"/gzip", true, nullptr}});
    EXPECT_TRUE(proxy.wait_log("blocked: score:11 threshold:10"));
    EXPECT_EQ(2, proxy.occurrences("blocked: score:11 threshold:10"));
}

// The whole body is scored, NUL bytes included; an entry without a
// content-type pattern scores a binary body too.
TEST(Keywords, BodiesAreScoredWholePastNulBytes) {
    origin::Origin o(page);
    {
        road::Proxy proxy(config());
        ASSERT_TRUE(proxy.ready());
        expect_pages(proxy, o, {{"/nul", true, nullptr}, {"/binary", false, nullptr}});
    }
    const std::string element = "<keywords-filtering><enabled>true</enabled><threshold>10</threshold>" +
                                entry("casino", 6) + entry("poker", 5) + "</keywords-filtering>";
    road::Proxy proxy(harness::with_section(road::config_with({}), "keywords-filtering", element));
    ASSERT_TRUE(proxy.ready());
    expect_pages(proxy, o, {{"/binary", true, nullptr}});
}

TEST(Keywords, BypassedAndStreamedPagesAreNotScored) {
    origin::Origin o(page);
    // Bodies over the download buffer limit are streamed, never held whole.
    {
        road::Proxy proxy(config({{"<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>1K</maxdbuffer>"}}));
        ASSERT_TRUE(proxy.ready());
        expect_pages(proxy, o, {{"/big", false, nullptr}, {"/bad", true, nullptr}});
    }
    // An access entry that bypasses keyword filtering (256).
    {
        road::Proxy proxy(config({{"<bypass>0</bypass>", "<bypass>256</bypass>"}}));
        ASSERT_TRUE(proxy.ready());
        expect_pages(proxy, o, {{"/bad", false, kBad.c_str()}});
        EXPECT_EQ(0, proxy.occurrences("blocked: score:"));
    }
}

}  // namespace
