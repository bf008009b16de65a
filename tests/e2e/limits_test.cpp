// The limits section in the running program, between raw clients and a
// scripted origin on loopback: requests over their count and inside a time
// limit are refused with their pages, bodies over the quotas get the
// quota pages, and the client connection is throttled.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "origin.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// A rule as field elements; the switches after them fill what a rule leaves
// out (the first element of a name counts).
std::string rule(const std::string &fields) {
    return "<limit>" + fields +
           "<enabled>true</enabled><timelimit>false</timelimit><timemode>true</timemode>"
           "<flags>0</flags><maxdownload>0</maxdownload><maxupload>0</maxupload>"
           "<maxrequests>0</maxrequests><rate>0</rate></limit>";
}

// The bundled configuration with these rules, its access entry giving the
// profiles named.
std::string config_with_limits(const std::vector<std::string> &rules,
                               const std::string &profiles = "") {
    std::string element = "<limits><enabled>true</enabled>";
    for (const std::string &r : rules) element += r;
    element += "</limits>";
    std::string text = harness::with_section(harness::bundled_config(), "limits", element);
    // The access entry comes first, so its profiles are the first ones.
    const std::string empty = "<profiles></profiles>";
    size_t at = text.find(empty);
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos) text.replace(at, empty.size(), "<profiles>" + profiles + "</profiles>");
    return text;
}

bool refused_for_count(const Response &r) {
    return r.status == 403 && r.body.find("Request limit exceeded") != std::string::npos;
}

std::string url_of(const origin::Origin &o, const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(o.port()) + path;
}

TEST(Limits, RequestOverItsCountIsRefusedWithItsPage) {
    origin::Origin o([](const origin::Request &) { return origin::Reply(origin::response(200, "page")); });
    Proxy proxy(config_with_limits({rule("<maxrequests>3</maxrequests>")}));
    ASSERT_TRUE(proxy.ready());
    const std::string url = url_of(o, "/counted");
    // Three requests are served.  Each is counted once it is over, so they
    // share one connection, whose next request is read only after that, and
    // the last closes it: when the proxy has closed, all three are counted.
    Client first(proxy.port());
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(first.send(road::get(url, i == 2 ? "Connection: close\r\n" : "")));
        Response r = first.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(200, r.status) << r.head;
        EXPECT_EQ("page", r.body);
    }
    EXPECT_TRUE(first.closed_by_peer());
    // The fourth in the window is refused, and so is every one after it;
    // none of them reaches the origin.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Client late(proxy.port());
        ASSERT_TRUE(late.send(road::get(url)));
        Response r = late.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_TRUE(refused_for_count(r)) << r.head << r.body;
    }
    EXPECT_EQ(3u, o.requests().size());
    EXPECT_EQ(0, proxy.occurrences("blocked: time limit restrictions"));
}

TEST(Limits, DownloadQuotaSpentGetsItsPage) {
    const std::string body(60, 'd');
    origin::Origin o([&](const origin::Request &) { return origin::Reply(origin::response(200, body)); });
    Proxy proxy(config_with_limits({rule("<maxdownload>100</maxdownload>")}));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    // 60 bytes of 100, then 40 left: the second page does not fit.  The
    // bytes are counted once the request is over, before the proxy closes.
    ASSERT_TRUE(client.send(road::get(url_of(o, "/one"), "Connection: close\r\n")));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(body, r.body);
    EXPECT_TRUE(client.closed_by_peer());
    Client again(proxy.port());
    ASSERT_TRUE(again.send(road::get(url_of(o, "/two"))));
    r = again.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(403, r.status) << r.head;
    EXPECT_NE(std::string::npos, r.body.find("You have exceeded your download limit of 100 bytes")) << r.body;
    EXPECT_TRUE(proxy.wait_log("transfer download limit: 40"));
}

TEST(Limits, ThrottledPageTakesAtLeastItsTime) {
    // 40000 bytes a second in windows of 4000 bytes each 100 ms: a page of
    // 100000 bytes needs some 2.4 s.  Only a lower bound with room to spare
    // is checked, so a slow machine is never wrong.
    const std::string body(100000, 't');
    origin::Origin o([&](const origin::Request &) { return origin::Reply(origin::response(200, body)); });
    Proxy proxy(config_with_limits({rule("<rate>40000</rate>")}));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(road::get(url_of(o, "/slow"))));
    Response r = client.read_response(20000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(body.size(), r.body.size());
    EXPECT_GE(seconds, 1.5);
    EXPECT_TRUE(proxy.wait_log("transfer download rate: 40000"));
}

TEST(Limits, RulesFollowProfilesAndTimeLimits) {
    struct Case {
        const char *what;
        std::vector<std::string> rules;
        const char *profiles;  // given by the access entry
        int status;            // 0: anything but a refusal by the limits
        const char *page;
    };
    const std::string staff_only = "<timelimit>true</timelimit><profiles>staff</profiles>";
    const Case cases[] = {
        {"time limit holding now", {rule("<timelimit>true</timelimit>")}, "", 403, "Page Blocked"},
        {"time limit for a profile held", {rule(staff_only)}, "guest,staff", 403, "Page Blocked"},
        {"time limit for a profile not held", {rule(staff_only)}, "guest", 0, nullptr},
        {"disabled time limit", {rule("<enabled>false</enabled><timelimit>true</timelimit>")}, "", 0,
         nullptr},
        {"time limit with the rule's own page",
         {rule("<timelimit>true</timelimit><template>maxrequests</template>")}, "", 403,
         "Request limit exceeded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Proxy proxy(config_with_limits(c.rules, c.profiles));
        ASSERT_TRUE(proxy.ready());
        Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(road::quiet_url("/timed"))));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        if (c.status == 0) {
            EXPECT_NE(403, r.status) << r.head << r.body;
            continue;
        }
        EXPECT_EQ(c.status, r.status) << r.head;
        EXPECT_NE(std::string::npos, r.body.find(c.page)) << r.body;
        EXPECT_TRUE(proxy.wait_log("blocked: time limit restrictions"));
    }
}

// A download quota never leaves a short response looking whole: a body
// without a length that it stops ends with a reset (curl reports the
// failure), a request made with the quota spent gets its page before any
// header, and a buffered body it stops gets the page instead of a part of
// itself.
TEST(Limits, DownloadQuotaNeverLeavesAShortBodyLookingWhole) {
    const std::string body(150, 'q');
    origin::Origin o([&](const origin::Request &r) {
        if (r.line().find("/chunked") != std::string::npos)
            return origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 origin::chunked({body}));
        return origin::Reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body, true);
    });
    const std::string page = "You have exceeded your download limit of 100 bytes";
    {
        Proxy proxy(config_with_limits({rule("<maxdownload>100</maxdownload>")}));
        ASSERT_TRUE(proxy.ready());
        harness::RunResult cut = road::curl(proxy.port(), {"-o", "/dev/null", "-w", "%{http_code}",
                                                           url_of(o, "/close")});
        EXPECT_EQ("200", cut.out);
        EXPECT_NE(0, cut.status) << "curl took the cut body for whole";
        EXPECT_TRUE(proxy.wait_log("process: transfer prematurely terminated"));
        Client late(proxy.port());
        ASSERT_TRUE(late.send(road::get(url_of(o, "/close"))));
        Response r = late.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_NE(std::string::npos, r.body.find(page)) << r.head << r.body;
        EXPECT_EQ(std::string::npos, r.body.find("qqq")) << r.body;
    }
    Proxy proxy(config_with_limits({rule("<maxdownload>100</maxdownload>")}));
    ASSERT_TRUE(proxy.ready());
    // Chunks are collected whole for an HTTP/1.0 client.
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get(url_of(o, "/chunked"), "", "HTTP/1.0")));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_NE(std::string::npos, r.body.find(page)) << r.head << r.body;
    EXPECT_EQ(std::string::npos, r.body.find("qqq")) << r.body;
}

TEST(Limits, BodyOverTheUploadQuotaGetsItsPage) {
    Proxy proxy(config_with_limits({rule("<maxupload>100</maxupload>")}));
    ASSERT_TRUE(proxy.ready());
    const std::string url = road::quiet_url("/upload");
    const std::string body(200, 'u');
    Client client(proxy.port());
    ASSERT_TRUE(client.send("POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(403, r.status) << r.head;
    EXPECT_NE(std::string::npos, r.body.find("You have exceeded your upload limit of 100 bytes")) << r.body;
    EXPECT_TRUE(proxy.wait_log("transfer upload limit: 100"));
}

// An upstream that tells how each request body came (by its length, or in
// chunks): a whole body is answered "got:N"; after a cut one it notes
// whether the proxy closed the connection or left it waiting.
class ChunkSink {
public:
    struct Seen {
        size_t bytes = 0;     // body bytes that came
        bool whole = false;   // the last chunk came too
        bool closed = false;  // cut: the proxy closed the connection
    };
    ChunkSink() : server_([this](harness::Link &l) { serve(l); }) {}
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    int connections() const { return server_.accepted(); }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    bool wait_seen(size_t n) const {
        return harness::wait_until([&] { return seen().size() >= n; }, 2 * kWaitMs);
    }

private:
    static constexpr int kWaitMs = 5000;
    void serve(harness::Link &link) {
        for (int requests = 0; requests < 100; requests++) {
            const std::string head = link.header(kWaitMs);
            if (head.empty()) return;
            Seen s;
            const std::string length = origin::header_value(head, "Content-Length");
            if (!length.empty()) {
                s.bytes = link.body(strtoul(length.c_str(), nullptr, 10), kWaitMs).size();
                s.whole = true;
            }
            for (int chunks = 0; chunks < 10000 && length.empty(); chunks++) {
                const std::string line = link.line(kWaitMs);
                if (line.empty()) break;
                const size_t size = strtoul(line.c_str(), nullptr, 16);
                if (size == 0) {
                    s.whole = link.line(kWaitMs) == "\r\n";
                    break;
                }
                const std::string data = link.take(size + 2, kWaitMs);
                s.bytes += std::min(size, data.size());
                if (data.size() < size + 2) break;
            }
            s.closed = !s.whole && link.eof;
            {
                std::lock_guard<std::mutex> g(lock_);
                seen_.push_back(s);
            }
            if (!s.whole) return;
            link.send_all(origin::response(200, "got:" + std::to_string(s.bytes)));
        }
    }
    mutable std::mutex lock_;
    std::vector<Seen> seen_;
    harness::Server server_;  // last: its threads use the members above
};

// A chunked body is held to the upload allowance as a declared length is,
// whether it fits the upload buffer (1K here) or is streamed past it:
// above the allowance the client gets the quota page and the origin never
// a whole request, and what went up counts toward the quota, so the next
// request is given what is left.
TEST(Limits, ChunkedBodyIsHeldToTheUploadAllowance) {
    struct Case {
        const char *what;
        unsigned allowance;
        size_t size;
        bool passes;     // the origin gets the whole body
        bool cut;        // refused: streamed upstream first, then cut
        unsigned next;   // the allowance of the next request
    };
    const Case cases[] = {
        {"under the allowance, buffered", 100, 50, true, false, 50},
        {"above the allowance, within the buffer", 100, 200, false, false, 0},
        {"above the allowance, beyond the buffer", 100, 5000, false, false, 0},
        {"within the allowance, streamed", 6000, 5000, true, false, 1000},
        {"exactly the allowance, streamed", 5000, 5000, true, false, 0},
        {"above the allowance and the buffer, inside a chunk", 3000, 5000, false, true, 0},
        {"above the allowance and the buffer, at a chunk's end", 4900, 5000, false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChunkSink sink;
        std::string config = config_with_limits(
            {rule("<maxupload>" + std::to_string(c.allowance) + "</maxupload>")});
        const std::string buffer = "<maxubuffer>1M</maxubuffer>";
        size_t at = config.find(buffer);
        ASSERT_NE(std::string::npos, at);
        config.replace(at, buffer.size(), "<maxubuffer>1K</maxubuffer>");
        Proxy proxy(config);
        ASSERT_TRUE(proxy.ready());
        // Pieces of 700: the buffer limit ends inside the second, so the
        // chunks streamed on end at 1400, 2100, ... 4900 and 5000.
        std::vector<std::string> pieces;
        for (size_t left = c.size; left > 0; left -= std::min<size_t>(left, 700))
            pieces.push_back(std::string(std::min<size_t>(left, 700), 'c'));
        Client client(proxy.port());
        ASSERT_TRUE(client.send("POST " + sink.url("/up") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" +
                                origin::chunked(pieces)));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_TRUE(client.closed_by_peer());
        if (c.passes) {
            EXPECT_EQ(200, r.status) << r.head;
            EXPECT_EQ("got:" + std::to_string(c.size), r.body);
        } else {
            EXPECT_EQ(403, r.status) << r.head << r.body;
            EXPECT_NE(std::string::npos,
                      r.body.find("You have exceeded your upload limit of " +
                                  std::to_string(c.allowance) + " bytes"))
                << r.body;
        }
        if (c.passes || c.cut) {
            ASSERT_TRUE(sink.wait_seen(1));
            const ChunkSink::Seen s = sink.seen()[0];
            EXPECT_EQ(c.passes, s.whole);
            if (c.cut) {
                EXPECT_TRUE(s.closed) << "the cut request was left open upstream";
                EXPECT_LE(s.bytes, c.allowance);
                EXPECT_EQ(1, proxy.occurrences("request: upload above the upload allowance stopped"));
            }
        } else {
            EXPECT_EQ(0, sink.connections()) << "a refused body went upstream";
        }
        Client next(proxy.port());
        ASSERT_TRUE(next.send(road::get(road::quiet_url("/next"))));
        EXPECT_TRUE(next.read_response().complete);
        EXPECT_TRUE(proxy.wait_log("transfer upload limit: " + std::to_string(c.next) + "\n"))
            << proxy.log();
    }
}

}  // namespace
