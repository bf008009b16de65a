// How long a stored response counts as fresh, seen from a client: a
// scripted origin on loopback sends the exact fields, the proxy's wall
// clock is moved by the test (libfaketime), never slept through, and is
// past the cache's start-up pause from the first request on.
#include <strings.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

namespace {

using origin::Origin;
using origin::Reply;
using origin::Request;

const char kBody[] = "body";

// Each case gets its own clock: far apart, so one case's objects are long
// stale in the next and no case waits for another.
constexpr int kCaseClockStep = 100000;

// An HTTP date of the proxy's moment when its clock runs offset seconds
// ahead of the real one, in the given strftime form.
std::string proxy_date(long offset, long delta, const char *form = "%a, %d %b %Y %H:%M:%S GMT") {
    time_t t = time(nullptr) + offset + delta;
    struct tm tm;
    gmtime_r(&t, &tm);
    char out[64];
    strftime(out, sizeof out, form, &tm);
    return out;
}

// A scripted origin that answers each path with the lines set for it.
class Scripted {
public:
    Scripted()
        : origin_([this](const Request &r) {
              std::lock_guard<std::mutex> g(lock_);
              auto it = lines_.find(r.path());
              std::string lines = it != lines_.end() ? it->second : "";
              return Reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + lines + "\r\n" + kBody);
          }) {}
    void set(const std::string &path, const std::string &lines) {
        std::lock_guard<std::mutex> g(lock_);
        lines_[path] = lines;
    }
    std::string url(const std::string &path) const { return origin_.url(path); }
    size_t asked(const std::string &path) const { return origin_.requests(path).size(); }
    Origin &origin() { return origin_; }

private:
    std::mutex lock_;
    std::map<std::string, std::string> lines_;
    Origin origin_;
};

road::Response ask(int port, const std::string &url, const std::string &extra = "") {
    road::Client c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(road::get(url, extra)));
    return c.read_response(10000);
}

// One case of a table: the origin's lines for a path (made for the clock of
// the case), the seconds the clock moves between two client asks, what
// the second ask carries, and how often the origin was asked in all (1:
// the second came from the cache without a word to the origin).
struct TwoAsks {
    const char *name;
    std::function<std::string(long clock)> lines;
    int advance;
    std::string second_request;
    size_t origin_asks;
};

std::function<std::string(long)> fixed(const std::string &lines) {
    return [lines](long) { return lines; };
}

class CacheFreshness : public ::testing::Test {
protected:
    void SetUp() override {
        HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    }

    // A proxy with its store here and its clock under the test's control.
    std::unique_ptr<road::Proxy> start(const harness::Env &env = {},
                                       const std::vector<std::pair<std::string, std::string>> &edits = {}) {
        harness::ProxyOptions options;
        options.clocked = true;
        options.store = store.path();
        options.env = env;
        return std::make_unique<road::Proxy>(road::config_with(edits), options);
    }

    // Waits (bounded) until the journal lists url as a finished object;
    // false when it never does (the response was not stored).
    bool stored(const std::string &url, int timeout_ms = 3000) const {
        return harness::wait_until(
            [&] {
                std::string text = harness::read_file(store.file("journal"));
                for (size_t at = text.find("\t" + url + "\t"); at != std::string::npos;
                     at = text.find("\t" + url + "\t", at + 1)) {
                    size_t line = text.rfind('\n', at);
                    unsigned flags = (unsigned)atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
                    if ((flags & 0x3) == 0) return true;
                }
                return false;
            },
            timeout_ms);
    }

    // Runs each case on its own path and clock: first ask, stored, clock
    // moved, second ask.  Both get the origin's body.  Returns the second
    // answers.
    std::vector<road::Response> run(road::Proxy &proxy, Scripted &origin, const std::vector<TwoAsks> &cases,
                                    const std::string &tag) {
        std::vector<road::Response> seconds;
        int index = 0;
        for (const TwoAsks &c : cases) {
            SCOPED_TRACE(tag + ": " + c.name);
            const long clock = kCaseClockStep * (++index);
            const std::string path = "/" + tag + std::to_string(index);
            proxy.proxy.set_clock((int)clock);
            origin.set(path, c.lines(clock));
            const std::string url = origin.url(path);
            road::Response first = ask(proxy.port(), url);
            EXPECT_TRUE(first.complete) << first.head << proxy.log();
            EXPECT_EQ(kBody, first.body);
            stored(url);
            proxy.proxy.set_clock((int)clock + c.advance);
            road::Response second = ask(proxy.port(), url, c.second_request);
            EXPECT_TRUE(second.complete) << second.head << proxy.log();
            EXPECT_EQ(kBody, second.body);
            EXPECT_EQ(c.origin_asks, origin.asked(path)) << second.head;
            seconds.push_back(second);
        }
        return seconds;
    }

    harness::TempDir store;
};

// Every Cache-Control directive counts, with or without a blank after the
// comma, quoted arguments and quoted commas included; s-maxage wins over
// max-age whatever the order; must-revalidate and its kin are never served
// stale for a request's max-stale.
TEST_F(CacheFreshness, CacheControlIsReadAsAList) {
    Scripted origin;
    auto proxy = start();
    ASSERT_TRUE(proxy->ready());
    const std::vector<TwoAsks> cases = {
        {"max-age after a blank", fixed("Cache-Control: public, max-age=600\r\n"), 10, "", 1},
        {"max-age without the blank", fixed("Cache-Control: public,max-age=600\r\n"), 10, "", 1},
        {"no-cache after a blank", fixed("Cache-Control: max-age=600, no-cache\r\n"), 10, "", 2},
        {"upper case after a blank", fixed("Cache-Control: max-age=600, No-Cache\r\n"), 10, "", 2},
        {"quoted no-cache", fixed("Cache-Control: no-cache=\"Set-Cookie\", max-age=600\r\n"), 10, "", 2},
        {"a quoted comma is no separator", fixed("Cache-Control: ext=\"a, no-cache\", max-age=600\r\n"), 10, "", 1},
        {"request no-cache after a blank", fixed("Cache-Control: max-age=600\r\n"), 10,
         "Cache-Control: max-age=100000, no-cache\r\n", 2},
        {"request max-age after a blank", fixed("Cache-Control: max-age=600\r\n"), 100,
         "Cache-Control: no-transform, max-age=50\r\n", 2},
        {"s-maxage over a shorter max-age", fixed("Cache-Control: max-age=10, s-maxage=600\r\n"), 100, "", 1},
        {"s-maxage first", fixed("Cache-Control: s-maxage=600,max-age=10\r\n"), 100, "", 1},
        {"s-maxage under a longer max-age", fixed("Cache-Control: max-age=600, s-maxage=10\r\n"), 100, "", 2},
        {"s-maxage over Expires",
         [](long clock) { return "Cache-Control: s-maxage=10\r\nExpires: " + proxy_date(clock, 3600) + "\r\n"; },
         100, "", 2},
        {"s-maxage=0 a second later", fixed("Cache-Control: s-maxage=0\r\n"), 2, "", 2},
        {"max-stale serves a stale copy", fixed("Cache-Control: max-age=10\r\n"), 100,
         "Cache-Control: max-stale=1000\r\n", 1},
        {"max-stale against must-revalidate", fixed("Cache-Control: max-age=10, must-revalidate\r\n"), 100,
         "Cache-Control: max-stale=1000\r\n", 2},
        {"max-stale against must-revalidate, no blank", fixed("Cache-Control: max-age=10,must-revalidate\r\n"),
         100, "Cache-Control: max-stale=1000\r\n", 2},
        {"max-stale against proxy-revalidate", fixed("Cache-Control: max-age=10, proxy-revalidate\r\n"), 100,
         "Cache-Control: max-stale=1000\r\n", 2},
        {"max-stale against s-maxage", fixed("Cache-Control: s-maxage=10\r\n"), 100,
         "Cache-Control: max-stale=1000\r\n", 2},
        {"must-revalidate while fresh", fixed("Cache-Control: max-age=600, must-revalidate\r\n"), 10, "", 1},
        {"max-stale against no-cache", fixed("Cache-Control: max-age=10, no-cache\r\n"), 100,
         "Cache-Control: max-stale=1000\r\n", 2},
        {"no-cache wins over max-stale", fixed("Cache-Control: max-age=10\r\n"), 100,
         "Cache-Control: no-cache, max-stale=1000\r\n", 2},
    };
    run(*proxy, origin, cases, "cc");
}

// A stale copy whose response said must-revalidate, proxy-revalidate or
// s-maxage is not the answer when the origin cannot be reached: the client
// gets "noconnect" instead.  Other stale copies still are, with a warning;
// the offline command still serves them all.
TEST_F(CacheFreshness, UnreachableOriginServesNoForbiddenStaleCopy) {
    auto proxy = start();
    ASSERT_TRUE(proxy->ready());
    struct Case {
        const char *cache_control;
        bool served;
    };
    const Case cases[] = {
        {"max-age=10", true},
        {"max-age=10, must-revalidate", false},
        {"max-age=10, proxy-revalidate", false},
        {"s-maxage=10", false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cache_control);
        const long clock = kCaseClockStep * (++index);
        proxy->proxy.set_clock((int)clock);
        std::string url, offline;
        {
            Scripted origin;
            origin.set("/gone", std::string("Cache-Control: ") + c.cache_control + "\r\n");
            url = origin.url("/gone");
            offline = "http://xx--offline.127.0.0.1:" + std::to_string(origin.origin().port()) + "/gone";
            road::Response first = ask(proxy->port(), url);
            ASSERT_TRUE(first.complete) << first.head << proxy->log();
            ASSERT_TRUE(stored(url));
        }
        proxy->proxy.set_clock((int)clock + 100);
        road::Response second = ask(proxy->port(), url);
        ASSERT_TRUE(second.complete) << second.head << proxy->log();
        if (c.served) {
            EXPECT_EQ(200, second.status);
            EXPECT_EQ(kBody, second.body);
            EXPECT_NE(std::string::npos, second.header("Warning").find("110")) << second.head;
        } else {
            EXPECT_EQ(503, second.status) << second.head;
            EXPECT_NE(kBody, second.body);
        }
        road::Response kept = ask(proxy->port(), offline);
        EXPECT_EQ(200, kept.status) << kept.head;
        EXPECT_EQ(kBody, kept.body);
    }
}

// Freshness counts the age the response already had: by its Date, or by
// the Age a cache before us gave it.  A hit carries one Age line with the
// current age.
TEST_F(CacheFreshness, AgeAndDateCountInFreshness) {
    Scripted origin;
    auto proxy = start();
    ASSERT_TRUE(proxy->ready());
    const std::vector<TwoAsks> cases = {
        {"received Age beyond max-age", fixed("Cache-Control: max-age=3600\r\nAge: 7200\r\n"), 5, "", 2},
        {"received Age within max-age", fixed("Cache-Control: max-age=3600\r\nAge: 30\r\n"), 10, "", 1},
        {"received Age against Expires",
         [](long clock) { return "Expires: " + proxy_date(clock, 600) + "\r\nAge: 1000\r\n"; }, 5, "", 2},
        {"Date in the past uses up max-age",
         [](long clock) { return "Cache-Control: max-age=3600\r\nDate: " + proxy_date(clock, -3000) + "\r\n"; },
         700, "", 2},
        {"Date in the future adds no age",
         [](long clock) { return "Cache-Control: max-age=600\r\nDate: " + proxy_date(clock, 5000) + "\r\n"; },
         10, "", 1},
        {"Expires before Date, both ahead",
         [](long clock) {
             return "Date: " + proxy_date(clock, 1000) + "\r\nExpires: " + proxy_date(clock, 500) + "\r\n";
         },
         5, "", 2},
        {"Expires counted from Date",
         [](long clock) {
             return "Date: " + proxy_date(clock, 1000) + "\r\nExpires: " + proxy_date(clock, 1600) + "\r\n";
         },
         700, "", 2},
        {"request max-age against the received Age", fixed("Cache-Control: max-age=3600\r\nAge: 100\r\n"), 5,
         "Cache-Control: max-age=50\r\n", 2},
        {"an unreadable Age is ignored", fixed("Cache-Control: max-age=600\r\nAge: soon\r\n"), 10, "", 1},
    };
    std::vector<road::Response> seconds = run(*proxy, origin, cases, "age");
    // The hit of "received Age within max-age": 30 when stored, 10 since.
    ASSERT_GT(seconds.size(), 1u);
    const road::Response &hit = seconds[1];
    size_t lines = 0;
    for (size_t at = hit.head.find("\r\nAge:"); at != std::string::npos; at = hit.head.find("\r\nAge:", at + 1))
        lines++;
    EXPECT_EQ(1u, lines) << hit.head;
    const long age = atol(hit.header("Age").c_str());
    EXPECT_GE(age, 40) << hit.head;
    EXPECT_LE(age, 45) << hit.head;
}

// Expires is read in all three HTTP date forms, whatever the local time
// zone; any other text, or two Expires lines, means already expired.
TEST_F(CacheFreshness, ExpiresInEveryDateForm) {
    for (const char *zone : {"UTC", "Australia/Sydney"}) {
        SCOPED_TRACE(zone);
        Scripted origin;
        auto proxy = start({{"TZ", zone}});
        ASSERT_TRUE(proxy->ready());
        auto expires = [](const char *form, long ahead) {
            return [form, ahead](long clock) { return "Expires: " + proxy_date(clock, ahead, form) + "\r\n"; };
        };
        const std::vector<TwoAsks> cases = {
            {"IMF-fixdate", expires("%a, %d %b %Y %H:%M:%S GMT", 3600), 600, "", 1},
            {"RFC 850", expires("%A, %d-%b-%y %H:%M:%S GMT", 3600), 600, "", 1},
            {"asctime", expires("%a %b %e %H:%M:%S %Y", 3600), 600, "", 1},
            {"IMF-fixdate passed", expires("%a, %d %b %Y %H:%M:%S GMT", 300), 600, "", 2},
            {"asctime passed", expires("%a %b %e %H:%M:%S %Y", 300), 600, "", 2},
            {"another zone", expires("%a, %d %b %Y %H:%M:%S UTC", 3600), 10, "", 2},
            {"one-digit hour", fixed("Expires: Sun, 06 Nov 2039 8:49:37 GMT\r\n"), 10, "", 2},
            {"impossible time", fixed("Expires: Sun, 06 Nov 2039 25:49:37 GMT\r\n"), 10, "", 2},
            {"zero", fixed("Expires: 0\r\n"), 10, "", 2},
            {"two lines",
             [](long clock) {
                 return "Expires: " + proxy_date(clock, 3600) + "\r\nExpires: " + proxy_date(clock, 7200) + "\r\n";
             },
             10, "", 2},
        };
        run(*proxy, origin, cases, std::string("date-") + (zone[0] == 'U' ? "utc" : "syd"));
    }
}

// A revalidation that brings the stored Last-Modified again, in any date
// form, confirms the copy; a Last-Modified that is no date confirms
// nothing.
TEST_F(CacheFreshness, LastModifiedIsReadAsADate) {
    auto proxy = start();
    ASSERT_TRUE(proxy->ready());
    struct Case {
        const char *stored, *again;
        bool confirmed;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMTX", false},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", "Sun, 06 Nov 1994 08:49:37 GMTX", false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.again);
        const std::string path = "/lm" + std::to_string(++index);
        int served = 0;
        Origin origin([&](const Request &) {
            // No max-age: every use asks again.  The second answer's body differs.
            const bool first = served++ == 0;
            return Reply(std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nLast-Modified: ") +
                         (first ? c.stored : c.again) + "\r\n\r\n" + (first ? "old!" : "new!"));
        });
        const std::string url = origin.url(path);
        road::Response first = ask(proxy->port(), url);
        ASSERT_EQ("old!", first.body) << first.head << proxy->log();
        ASSERT_TRUE(stored(url));
        road::Response second = ask(proxy->port(), url, "Cache-Control: no-cache\r\n");
        ASSERT_TRUE(second.complete) << second.head;
        EXPECT_EQ(c.confirmed ? "old!" : "new!", second.body);
    }
}

// A successful answer to a method that may change the resource drops the
// stored copy of its URL, and of the same-origin URLs its Location and
// Content-Location name.
TEST_F(CacheFreshness, UnsafeMethodsInvalidate) {
    int status = 200;
    std::string answer_lines;
    std::mutex lock;
    Origin origin([&](const Request &r) {
        std::lock_guard<std::mutex> g(lock);
        if (r.line().compare(0, 4, "GET ") == 0)
            return Reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nCache-Control: max-age=600\r\n\r\n" +
                         std::string(kBody));
        return Reply("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n" + answer_lines +
                     "\r\n");
    });
    Origin elsewhere([](const Request &) { return Reply("HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"); });
    auto proxy = start();
    ASSERT_TRUE(proxy->ready());
    const std::string here = "127.0.0.1:" + std::to_string(origin.port());
    struct Case {
        const char *method;
        int status;
        std::string target;  // path the method goes to
        std::string lines;   // of its answer
        bool dropped;        // the stored /doc/page is asked for again
    };
    const std::vector<Case> cases = {
        {"POST", 200, "/doc/page", "", true},
        {"PUT", 201, "/doc/page", "", true},
        {"DELETE", 204, "/doc/page", "", true},
        {"PATCH", 200, "/doc/page", "", true},
        {"POST", 303, "/doc/form", "Location: http://" + here + "/doc/page\r\n", true},
        {"POST", 200, "/doc/form", "Content-Location: /doc/page\r\n", true},
        {"POST", 200, "/doc/form", "Content-Location: page\r\n", true},
        {"POST", 200, "/other/form", "Content-Location: ../doc/./page\r\n", true},
        {"POST", 303, "/doc/form", "Location: http://127.0.0.1:" + std::to_string(elsewhere.port()) +
                                       "/doc/page\r\n", false},
        {"POST", 303, "/doc/form", "Location: https://" + here + "/doc/page\r\n", false},
        {"POST", 500, "/doc/page", "", false},
        {"OPTIONS", 200, "/doc/page", "", false},
    };
    const std::string url = origin.url("/doc/page");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + std::to_string(c.status) + " " + c.lines);
        road::Response fill = ask(proxy->port(), url);
        ASSERT_EQ(kBody, fill.body) << fill.head << proxy->log();
        ASSERT_TRUE(stored(url));
        {
            std::lock_guard<std::mutex> g(lock);
            status = c.status;
            answer_lines = c.lines;
        }
        road::Client client(proxy->port());
        ASSERT_TRUE(client.send(std::string(c.method) + " " + origin.url(c.target) +
                                " HTTP/1.1\r\nHost: " + here + "\r\nContent-Length: 0\r\n\r\n"));
        road::Response changed = client.read_response(10000);
        EXPECT_TRUE(changed.complete) << changed.head << proxy->log();
        const size_t asked = origin.requests("/doc/page").size();
        road::Response after = ask(proxy->port(), url);
        EXPECT_EQ(kBody, after.body);
        EXPECT_EQ(asked + (c.dropped ? 1 : 0), origin.requests("/doc/page").size()) << after.head;
    }
}

// A memory cache that fills again within the clean interval pauses the
// cache, and says so at the warning mask with the pause's length, once;
// and says when caching is on again.
TEST_F(CacheFreshness, PauseIsAnnounced) {
    const std::string big(30000, 'x');
    Origin origin([&](const Request &) {
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 30000\r\nCache-Control: max-age=600\r\n\r\n" + big);
    });
    auto proxy = start({}, {{"<memsize>64M</memsize>", "<memsize>100K</memsize>"},
                            {"<memextra>8M</memextra>", "<memextra>10K</memextra>"}});
    ASSERT_TRUE(proxy->ready());
    const std::string line = "cache: paused for ";
    // Each round overfills the memory cache: the first cleans, the second
    // comes within the interval.
    for (int i = 0; i < 16 && proxy->occurrences(line) == 0; i++) {
        road::Response r = ask(proxy->port(), origin.url("/fill" + std::to_string(i)));
        ASSERT_EQ(30000u, r.body.size()) << r.head << proxy->log();
        stored(origin.url("/fill" + std::to_string(i)), 1000);
    }
    ASSERT_TRUE(proxy->wait_log(line)) << proxy->log();
    const std::string log = proxy->log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("cache: paused for ([0-9]+) seconds: the memory cache filled again "
                                             "within the clean interval; consider a larger memory cache")))
        << log;
    const int seconds = std::stoi(m[1]);
    EXPECT_GE(seconds, 200);
    EXPECT_LE(seconds, 270);
    // More refusals within the pause say nothing more.
    for (int i = 0; i < 4; i++) ask(proxy->port(), origin.url("/more" + std::to_string(i)));
    EXPECT_EQ(1, proxy->occurrences(line));
    // Past the pause, the next cacheable request says caching is on again.
    proxy->proxy.set_clock(200 + seconds + 60);
    ask(proxy->port(), origin.url("/after"));
    EXPECT_TRUE(proxy->wait_log("cache: pause ended")) << proxy->log();
}

}  // namespace
