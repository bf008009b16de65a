// The cache as the users of one office share it: what one user's response
// may give another, what is never stored, how a stored response varies
// with the request, and what a 304 does to what is stored.  Two clients
// (alice and bob) differ in their Cookie, Accept-Language and
// Accept-Encoding; a scripted origin on loopback numbers its answers per
// path, and names the client only where a response is meant for one user.
// Each proxy's wall clock is moved past the cache's start-up pause (and on,
// where a stored response is to go stale); nothing sleeps.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "misc.h"
#include "origin.h"
#include "road_client.h"

namespace {

using origin::Origin;
using origin::Reply;
using origin::Request;

const std::string kAlice = "Cookie: sid=alice\r\nAccept-Language: en\r\nAccept-Encoding: gzip\r\n";
const std::string kBob = "Cookie: sid=bob\r\nAccept-Language: fr\r\nAccept-Encoding: identity\r\n";

std::unique_ptr<road::Proxy> shared_proxy(const harness::TempDir &store, bool violations) {
    std::vector<std::pair<std::string, std::string>> edits;
    if (violations) edits.push_back({"<violations>false</violations>", "<violations>true</violations>"});
    harness::ProxyOptions options;
    options.clocked = true;
    options.store = store.path();
    return std::make_unique<road::Proxy>(road::config_with(edits), options);
}

// The flags of the journal's lines for url, in order.
std::vector<unsigned> journal_flags(const std::string &store, const std::string &url) {
    std::vector<unsigned> out;
    std::string text = harness::read_file(store + "/journal");
    for (size_t at = text.find("\t" + url + "\t"); at != std::string::npos;
         at = text.find("\t" + url + "\t", at + 1)) {
        size_t line = text.rfind('\n', at);
        out.push_back((unsigned)atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1)));
    }
    return out;
}

// Whether no download of url is still being written into the store: its
// journal's last line for url is not that of an object being written.
bool settled(const std::string &store, const std::string &url) {
    std::vector<unsigned> f = journal_flags(store, url);
    return f.empty() || (f.back() & 0x1) == 0;
}

// Whether the store keeps a finished, valid object of url.
bool stored(const std::string &store, const std::string &url) {
    std::vector<unsigned> f = journal_flags(store, url);
    return !f.empty() && (f.back() & 0x3) == 0;
}

road::Response ask(int port, const std::string &url, const std::string &extra) {
    road::Client c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(road::get(url, extra)));
    return c.read_response(10000);
}

// "http://xx--offline.127.0.0.1:port/path" for "http://127.0.0.1:port/path".
std::string offline(const std::string &url) { return "http://xx--offline." + url.substr(7); }

// The user a request came from, by its cookie ("-" without one).
std::string user_of(const Request &r) {
    std::string cookie = r.header("Cookie");
    return cookie.compare(0, 4, "sid=") == 0 ? cookie.substr(4) : "-";
}

void put_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    EXPECT_TRUE(out.good()) << path;
}

std::string http_date(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Which row of a table a request names (the number after the first two
// characters of its path, as in "/u3") and how many times that path was
// asked before, for an origin that answers row by row.
class Asked {
public:
    std::pair<size_t, size_t> row_and_turn(const Request &r) {
        std::lock_guard<std::mutex> g(lock_);
        return {(size_t)atoi(r.path().c_str() + 2), answered_[r.path()]++};
    }

private:
    std::mutex lock_;
    std::map<std::string, size_t> answered_;
};

class SharedCacheE2E : public ::testing::Test {
protected:
    void SetUp() override {
        HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    }
};

// One ask of a row: who asks, how, and what comes back.
struct Ask {
    char who;            // 'A' alice, 'B' bob
    const char *how;     // "" plain, "offline" through the offline command, or more
                         // request lines
    int status;
    const char *cache;   // X-Cache names "HIT" or "MISS"; "" for a page of the proxy
    const char *body;    // "#n": the origin's n-th answer for the row; "" none
};

// An origin's first answer for the row (200, its fields, then "#n"), what
// it answers from the second request on when that differs, the asks in
// order, whether the store keeps the row's object at the end, and how
// many requests the origin got.  "%u" in the fields stands for the user
// who asked.
struct Row {
    const char *name;
    const char *fields;
    const char *later;  // a bodiless answer ("HTTP/1.1 304 ...") from the second request on
    std::vector<Ask> asks;
    bool kept;
    size_t origin_requests;
};

const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        {"private", "Cache-Control: private, max-age=600\r\nX-User: %u\r\n", "",
         {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "MISS", "#2"}, {'A', "", 200, "MISS", "#3"}},
         false, 3},
        {"private with a quoted argument", "Cache-Control: max-age=600, private=\"X-User\"\r\nX-User: %u\r\n",
         "", {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "MISS", "#2"}}, false, 2},
        {"private with Last-Modified", "Cache-Control: private\r\nLast-Modified: Mon, 01 Jan 2001 00:00:00 GMT\r\n",
         "", {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "MISS", "#2"}}, false, 2},
        // Every Cache-Control line belongs to one list.
        {"private, then max-age on a second line", "Cache-Control: private\r\nCache-Control: max-age=600\r\nX-User: %u\r\n",
         "", {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "MISS", "#2"}}, false, 2},
        {"max-age, then no-store on a second line", "Cache-Control: max-age=600\r\ncache-control:NO-STORE\r\n", "",
         {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "MISS", "#2"}, {'B', "offline", 404, "", ""}}, false, 2},
        {"no-store", "Cache-Control: max-age=600, no-store\r\nX-User: %u\r\n", "",
         {{'A', "", 200, "MISS", "#1"}, {'B', "offline", 404, "", ""}, {'B', "", 200, "MISS", "#2"}},
         false, 2},
        {"no-store in the request", "Cache-Control: max-age=600\r\n", "",
         {{'A', "Cache-Control: no-store\r\n", 200, "MISS", "#1"}, {'B', "offline", 404, "", ""}}, false, 1},
        {"Vary: Cookie",
         "Cache-Control: max-age=600\r\nVary: Cookie\r\nETag: \"e\"\r\n"
         "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT\r\nX-User: %u\r\n",
         "",
         {{'A', "", 200, "MISS", "#1"},
          {'B', "", 200, "MISS", "#2"},
          {'B', "", 200, "HIT", "#2"},
          {'A', "", 200, "MISS", "#3"},
          {'A', "", 200, "HIT", "#3"},
          {'B', "offline", 404, "", ""},
          {'A', "offline", 200, "HIT", "#3"}},
         true, 3},
        {"Vary: Accept-Language", "Cache-Control: max-age=600\r\nVary: Accept-Language\r\nX-User: %u\r\n", "",
         {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "MISS", "#2"}, {'B', "", 200, "HIT", "#2"}}, true, 2},
        // The proxy sends no Accept-Encoding of its own (the bundled
        // configuration), so every client's request goes up alike.
        {"Vary: Accept-Encoding", "Cache-Control: max-age=600\r\nvary: accept-encoding\r\n", "",
         {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "HIT", "#1"}}, true, 1},
        {"Vary: *", "Cache-Control: max-age=600\r\nVary: *\r\nX-User: %u\r\n", "",
         {{'A', "", 200, "MISS", "#1"}, {'A', "", 200, "MISS", "#2"}, {'A', "offline", 404, "", ""}}, false, 2},
        // An origin that answers 304 whatever it is asked: bob's request
        // carries no validator, and the answer validates nothing.
        {"Vary: Cookie, then a 304 for another user",
         "Cache-Control: max-age=600\r\nVary: Cookie\r\nETag: \"e\"\r\nX-User: %u\r\n",
         "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nCache-Control: max-age=600\r\n",
         {{'A', "", 200, "MISS", "#1"}, {'B', "", 304, "MISS", ""}, {'A', "", 200, "HIT", "#1"}}, true, 2},
        {"Set-Cookie on a 200", "Cache-Control: max-age=600\r\nSet-Cookie: session=%u\r\n", "",
         {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "MISS", "#2"}, {'B', "offline", 404, "", ""}}, false, 2},
        // Without an expiry every use is revalidated; each 304 brings the
        // asking user's cookie and an expiry, and updates nothing stored.
        {"Set-Cookie on a 304", "ETag: \"e\"\r\n",
         "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nSet-Cookie: session=%u\r\nCache-Control: max-age=600\r\n",
         {{'A', "", 200, "MISS", "#1"}, {'B', "", 200, "HIT", "#1"}, {'A', "", 200, "HIT", "#1"}}, true, 3},
    };
    return table;
}

std::string fill_user(std::string text, const std::string &user) {
    for (size_t at = text.find("%u"); at != std::string::npos; at = text.find("%u", at))
        text.replace(at, 2, user);
    return text;
}

// The row of a path "/row<i>".
const Row *row_of(const std::string &path) {
    if (path.compare(0, 4, "/row") != 0) return nullptr;
    size_t i = (size_t)atoi(path.c_str() + 4);
    return i < rows().size() ? &rows()[i] : nullptr;
}

// The whole table against one proxy, with serve_violations as given: the
// answers do not depend on it.
void run_table(bool violations) {
    harness::TempDir store;
    std::mutex lock;
    std::map<std::string, int> answered;
    Origin origin([&](const Request &r) {
        const Row *row = row_of(r.path());
        if (row == nullptr) return Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true);
        int n;
        {
            std::lock_guard<std::mutex> g(lock);
            n = ++answered[r.path()];
        }
        if (n > 1 && row->later[0] != '\0')
            return Reply(fill_user(row->later, user_of(r)) + "Connection: close\r\n\r\n", true);
        std::string body = "#" + std::to_string(n);
        return Reply("HTTP/1.1 200 OK\r\n" + fill_user(row->fields, user_of(r)) +
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                     true);
    });
    auto proxy = shared_proxy(store, violations);
    ASSERT_TRUE(proxy->ready());
    for (size_t i = 0; i < rows().size(); i++) {
        const Row &row = rows()[i];
        SCOPED_TRACE(row.name);
        const std::string path = "/row" + std::to_string(i);
        const std::string url = origin.url(path);
        for (size_t k = 0; k < row.asks.size(); k++) {
            const Ask &a = row.asks[k];
            SCOPED_TRACE("ask " + std::to_string(k + 1));
            const bool off = std::string(a.how) == "offline";
            std::string extra = a.who == 'A' ? kAlice : kBob;
            if (!off) extra += a.how;
            road::Response r = ask(proxy->port(), off ? offline(url) : url, extra);
            ASSERT_TRUE(r.complete) << r.head << proxy->log();
            EXPECT_EQ(a.status, r.status) << r.head;
            if (a.cache[0] != '\0') {
                EXPECT_NE(std::string::npos, r.header("X-Cache").find(a.cache)) << r.head;
            }
            if (a.body[0] != '\0' || a.status == 200) {
                EXPECT_EQ(a.body, r.body) << r.head;
            }
            // Nothing meant for the other user ever reaches this one.
            const char *other = a.who == 'A' ? "bob" : "alice";
            EXPECT_EQ(std::string::npos, (r.head + r.body).find(other)) << r.head << r.body;
            ASSERT_TRUE(harness::wait_until([&] { return settled(store.path(), url); }));
        }
        EXPECT_EQ(row.kept, stored(store.path(), url));
        if (!row.kept) {
            EXPECT_TRUE(journal_flags(store.path(), url).empty()) << "written to the store";
        }
        std::vector<Request> got = origin.requests(path);
        EXPECT_EQ(row.origin_requests, got.size());
        // A revalidation of another user's variant sends no validator.
        if (row.later[0] == '\0' || std::string(row.name).find("Vary") != std::string::npos)
            for (const Request &r : got) {
                EXPECT_FALSE(r.has("\r\nIf-None-Match:")) << r.head;
                EXPECT_FALSE(r.has("\r\nIf-Modified-Since:")) << r.head;
            }
        // Neither a cookie nor the values a variant was chosen by are kept.
        std::string file = harness::read_file(harness::cache_object_file(store.path(), url));
        EXPECT_EQ(std::string::npos, file.find("session=")) << file;
        EXPECT_EQ(std::string::npos, file.find("sid=")) << file;
    }
}

TEST_F(SharedCacheE2E, WhatOneUserGetsOfAnother) { run_table(false); }

TEST_F(SharedCacheE2E, WhatOneUserGetsOfAnotherWithViolationsServed) { run_table(true); }

// With compressin the proxy asks the server for its own codings whenever
// a client takes none of them: every such client's request goes up alike,
// so a Vary: Accept-Encoding object is one variant for them all.
TEST_F(SharedCacheE2E, VaryAcceptEncodingFollowsTheCodingTheProxyAsksFor) {
    harness::TempDir store;
    Origin origin([](const Request &) {
        return Reply("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nVary: Accept-Encoding\r\n"
                     "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n#1");
    });
    const std::string url = origin.url("/coded");
    harness::ProxyOptions options;
    options.clocked = true;
    options.store = store.path();
    road::Proxy proxy(road::config_with({{"<compressin>false</compressin>", "<compressin>true</compressin>"}}),
                      options);
    ASSERT_TRUE(proxy.ready());
    const char *const asks[] = {"Accept-Encoding: gzip;q=0\r\n", "Accept-Encoding: gzip;q=0\r\n",
                                "Accept-Encoding: identity\r\n", ""};
    for (size_t i = 0; i < sizeof asks / sizeof asks[0]; i++) {
        SCOPED_TRACE(asks[i]);
        road::Response r = ask(proxy.port(), url, asks[i]);
        EXPECT_EQ(200, r.status) << r.head << proxy.log();
        EXPECT_EQ("#1", r.body);
        if (i > 0) {
            EXPECT_NE(std::string::npos, r.header("X-Cache").find("HIT")) << r.head;
        }
        ASSERT_TRUE(harness::wait_until([&] { return settled(store.path(), url); }));
    }
    EXPECT_EQ(1u, origin.requests("/coded").size());
}

// A stored variant is the copy used when the origin cannot be reached only
// for the user whose request it was chosen by.
TEST_F(SharedCacheE2E, FailedConnectionFallsBackOnlyToTheUsersOwnVariant) {
    harness::TempDir store;
    // Without an expiry every use goes to the origin first.
    auto origin = std::make_unique<Origin>([](const Request &r) {
        return Reply("HTTP/1.1 200 OK\r\nVary: Cookie\r\nETag: \"e\"\r\nX-User: " + user_of(r) +
                         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n#1",
                     true);
    });
    const std::string url = origin->url("/v");
    auto proxy = shared_proxy(store, false);
    ASSERT_TRUE(proxy->ready());
    road::Response a = ask(proxy->port(), url, kAlice);
    ASSERT_EQ(200, a.status) << a.head << proxy->log();
    ASSERT_TRUE(harness::wait_until([&] { return stored(store.path(), url); }));
    origin.reset();

    road::Response b = ask(proxy->port(), url, kBob);
    EXPECT_EQ(503, b.status) << b.head << b.body;
    EXPECT_EQ(std::string::npos, (b.head + b.body).find("alice")) << b.head << b.body;
    a = ask(proxy->port(), url, kAlice);
    EXPECT_EQ(200, a.status) << a.head << proxy->log();
    EXPECT_EQ("#1", a.body);
    EXPECT_EQ(1, proxy->occurrences("cache: using unvalidated cache for failed connection")) << proxy->log();
}

// Objects stored by an earlier build under rules no longer in force, laid
// out as the store keeps them (object file and journal line), are dropped
// at their first lookup, the offline command's included; the others are
// still served.
TEST_F(SharedCacheE2E, ObjectsStoredUnderEarlierRulesAreDroppedAtFirstLookup) {
    harness::TempDir store;
    Origin origin([](const Request &) {
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfresh", true);
    });
    struct Old {
        const char *path;
        const char *fields;
        bool kept;
    } objects[] = {
        {"/plain", "Cache-Control: max-age=600\r\n", true},
        {"/vary-digest-less", "Cache-Control: max-age=600\r\nVary: Cookie\r\n", false},
        {"/private", "Cache-Control: max-age=600, private\r\n", false},
        {"/no-store", "Cache-Control: no-store, max-age=600\r\n", false},
        {"/set-cookie", "Cache-Control: max-age=600\r\nSet-Cookie: session=alice\r\n", false},
        {"/no-cache", "Cache-Control: no-cache\r\n", true},
    };
    std::string journal;
    const unsigned long now = (unsigned long)time(nullptr);
    for (const Old &o : objects) {
        const std::string url = origin.url(o.path);
        const std::string bytes =
            std::string("HTTP/1.1 200 OK\r\n") + o.fields + "Content-Length: 3\r\n\r\nold";
        const std::string file = harness::cache_object_file(store.path(), url);
        mkdir(file.substr(0, file.rfind('/')).c_str(), 0755);
        put_file(file, bytes);
        char line[1024];
        snprintf(line, sizeof line, "%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s\n", 128, url.c_str(),
                 bytes.size(), now, now, 0ul, 86400ul, 3600ul, 10ul, "0");
        journal += line;
    }
    put_file(store.file("journal"), journal);
    auto proxy = shared_proxy(store, false);
    ASSERT_TRUE(proxy->ready());
    for (const Old &o : objects) {
        SCOPED_TRACE(o.path);
        const std::string url = origin.url(o.path);
        const std::string dropped = "cache: dropped " + url + ": stored under rules no longer in force";
        // The offline command finds the old object, or finds it dropped.
        road::Response off = ask(proxy->port(), offline(url), kAlice);
        EXPECT_EQ(o.kept ? 200 : 404, off.status) << off.head << proxy->log();
        if (o.kept) {
            EXPECT_EQ("old", off.body);
        }
        EXPECT_EQ(o.kept ? 0 : 1, proxy->occurrences(dropped)) << proxy->log();
        road::Response r = ask(proxy->port(), url, kBob);
        EXPECT_EQ(200, r.status) << r.head << proxy->log();
        if (std::string(o.path) == "/plain") {
            EXPECT_EQ("old", r.body);
            EXPECT_NE(std::string::npos, r.header("X-Cache").find("HIT")) << r.head;
        } else if (!o.kept) {
            EXPECT_EQ("fresh", r.body);
            EXPECT_EQ(std::string::npos, r.head.find("session=")) << r.head;
        }
        EXPECT_EQ(o.kept ? 0 : 1, proxy->occurrences(dropped)) << proxy->log();
    }
}

// A 304 updates what is stored: its fields replace the stored ones, the
// merged header goes to this client, to later hits and across a restart.
// A 304 naming another strong validator validates nothing: the request
// goes again without conditions.  After If-None-Match, a 200 with the
// stored Last-Modified is a new representation.  A merged header that may
// not be stored drops the object.
TEST_F(SharedCacheE2E, A304UpdatesWhatIsStored) {
    const std::string expires = http_date(time(nullptr) + 86400);
    const std::string lm = "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT\r\n";
    auto ok = [](const std::string &fields, const std::string &body) {
        return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct UpdateRow {
        const char *name;
        std::vector<std::string> replies;  // the origin's answers in turn; the last one repeats
        const char *second_body;           // what the ask after the object went stale gets
        const char *second_has;            // and a part of its header
        const char *third_cache;           // the ask after that
        const char *third_body;
        size_t origin_requests;
    };
    const std::vector<UpdateRow> table = {
        {"new fields",
         {ok("ETag: \"v1\"\r\nCache-Control: max-age=60\r\nX-Extra: old\r\n", "one"),
          "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: max-age=600\r\nExpires: " + expires +
              "\r\nX-Extra: new\r\n\r\n"},
         "one", "X-Extra: new", "HIT", "one", 2},
        {"another strong validator",
         {ok("ETag: \"v1\"\r\nCache-Control: max-age=60\r\n", "one"), "HTTP/1.1 304 Not Modified\r\nETag: \"v2\"\r\n\r\n",
          ok("ETag: \"v2\"\r\nCache-Control: max-age=600\r\n", "two")},
         "two", "ETag: \"v2\"", "HIT", "two", 3},
        {"same Last-Modified after If-None-Match",
         {ok("ETag: \"v1\"\r\nCache-Control: max-age=60\r\n" + lm, "one"),
          ok("ETag: \"v2\"\r\nCache-Control: max-age=600\r\n" + lm, "two")},
         "two", "ETag: \"v2\"", "HIT", "two", 2},
        {"Vary naming other fields",
         {ok("ETag: \"v1\"\r\nCache-Control: max-age=60\r\nVary: Cookie\r\n", "one"),
          "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: max-age=600\r\nVary: Accept-Language\r\n\r\n"},
         "one", "Vary: Accept-Language", "HIT", "one", 2},
        // Confirmed by its date: the answer's Date and freshness are kept,
        // or the object would be stale again at once.
        {"same Last-Modified without an ETag",
         {ok("Date: " + http_date(time(nullptr)) + "\r\nCache-Control: max-age=250\r\n" + lm, "one"),
          ok("Date: " + http_date(time(nullptr) + 500) + "\r\nCache-Control: max-age=600\r\n" + lm, "two")},
         "one", "max-age=600", "HIT", "one", 2},
        {"merged header private",
         {ok("ETag: \"v1\"\r\nCache-Control: max-age=60\r\n", "one"),
          "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: private\r\n\r\n",
          ok("ETag: \"v1\"\r\nCache-Control: max-age=60\r\n", "three")},
         "one", "Cache-Control: private", "MISS", "three", 3},
    };
    Asked asked;
    Origin origin([&](const Request &r) {
        auto [i, n] = asked.row_and_turn(r);
        if (i >= table.size()) return Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        const std::vector<std::string> &replies = table[i].replies;
        return Reply(replies[n < replies.size() ? n : replies.size() - 1]);
    });
    harness::TempDir store;
    auto proxy = shared_proxy(store, false);
    ASSERT_TRUE(proxy->ready());
    auto url = [&](size_t i) { return origin.url("/u" + std::to_string(i)); };
    for (size_t i = 0; i < table.size(); i++) {
        road::Response r = ask(proxy->port(), url(i), kAlice);
        ASSERT_EQ(200, r.status) << r.head << proxy->log();
        ASSERT_TRUE(harness::wait_until([&] { return stored(store.path(), url(i)); }));
    }
    // Every object is stale now.
    proxy->proxy.set_clock(200 + 300);
    for (size_t i = 0; i < table.size(); i++) {
        const UpdateRow &row = table[i];
        SCOPED_TRACE(row.name);
        road::Response r = ask(proxy->port(), url(i), kAlice);
        EXPECT_EQ(200, r.status) << r.head << proxy->log();
        EXPECT_EQ(row.second_body, r.body);
        EXPECT_NE(std::string::npos, r.head.find(row.second_has)) << r.head;
        ASSERT_TRUE(harness::wait_until([&] { return settled(store.path(), url(i)); }));
        r = ask(proxy->port(), url(i), kAlice);
        EXPECT_EQ(row.third_body, r.body);
        EXPECT_NE(std::string::npos, r.header("X-Cache").find(row.third_cache)) << r.head;
        if (std::string(row.third_cache) == "HIT") {
            EXPECT_NE(std::string::npos, r.head.find(row.second_has)) << r.head;
        }
        ASSERT_TRUE(harness::wait_until([&] { return settled(store.path(), url(i)); }));
        std::vector<Request> got = origin.requests("/u" + std::to_string(i));
        EXPECT_EQ(row.origin_requests, got.size());
        ASSERT_GE(got.size(), 2u);
        if (row.replies[0].find("ETag: \"v1\"") != std::string::npos) {
            EXPECT_TRUE(got[1].has("\r\nIf-None-Match: \"v1\"")) << got[1].head;
        } else {
            EXPECT_TRUE(got[1].has("\r\nIf-Modified-Since: ")) << got[1].head;
        }
        // The request that follows a 304 for another validator has no condition.
        if (got.size() == 3 && std::string(row.third_cache) == "HIT") {
            EXPECT_FALSE(got[2].has("\r\nIf-None-Match:")) << got[2].head;
            EXPECT_FALSE(got[2].has("\r\nIf-Modified-Since:")) << got[2].head;
        }
    }
    // The updated object is what the store keeps.
    EXPECT_NE(std::string::npos, harness::read_file(harness::cache_object_file(store.path(), url(0))).find("X-Extra: new"));
    proxy.reset();
    proxy = shared_proxy(store, false);
    ASSERT_TRUE(proxy->ready());
    // The clock goes on from where the first run left it.
    proxy->proxy.set_clock(200 + 300);
    road::Response r = ask(proxy->port(), url(0), kAlice);
    EXPECT_EQ("one", r.body) << proxy->log();
    EXPECT_NE(std::string::npos, r.header("X-Cache").find("HIT")) << r.head;
    EXPECT_NE(std::string::npos, r.head.find("X-Extra: new")) << r.head;
    EXPECT_EQ(std::string::npos, r.head.find("X-Extra: old")) << r.head;
    EXPECT_EQ(2u, origin.requests("/u0").size());
}

// A 304 that names other Vary fields decides which requests later hits
// serve: the fields it names now, not the ones stored before.
TEST_F(SharedCacheE2E, A304ChangingVaryDecidesWhoLaterHits) {
    const std::string kCarol = "Cookie: sid=carol\r\nAccept-Language: en\r\nAccept-Encoding: gzip\r\n";
    struct Later {
        const std::string *who;
        const char *cache;
        const char *body;
    };
    struct VaryRow {
        const char *name;
        const char *stored_vary;
        const char *new_vary;
        std::vector<Later> later;  // after alice's ask that the 304 answered
    };
    const std::vector<VaryRow> table = {
        {"Cookie, then Accept-Language", "Cookie", "Accept-Language",
         {{&kCarol, "HIT", "one"}, {&kBob, "MISS", "two"}}},
        {"Accept-Language, then Cookie", "Accept-Language", "Cookie",
         {{&kAlice, "HIT", "one"}, {&kCarol, "MISS", "two"}}},
    };
    Asked asked;
    Origin origin([&](const Request &r) {
        auto [i, n] = asked.row_and_turn(r);
        if (i >= table.size()) return Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        if (n == 1)
            return Reply(std::string("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: max-age=600\r\n"
                                     "Vary: ") + table[i].new_vary + "\r\n\r\n");
        return Reply(std::string("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nCache-Control: max-age=60\r\nVary: ") +
                     table[i].stored_vary + "\r\nContent-Length: 3\r\n\r\n" + (n == 0 ? "one" : "two"));
    });
    harness::TempDir store;
    auto proxy = shared_proxy(store, false);
    ASSERT_TRUE(proxy->ready());
    auto url = [&](size_t i) { return origin.url("/v" + std::to_string(i)); };
    for (size_t i = 0; i < table.size(); i++) {
        road::Response r = ask(proxy->port(), url(i), kAlice);
        ASSERT_EQ("one", r.body) << r.head << proxy->log();
        ASSERT_TRUE(harness::wait_until([&] { return stored(store.path(), url(i)); }));
    }
    // Every object is stale now: alice's next ask is answered by the 304.
    proxy->proxy.set_clock(200 + 300);
    for (size_t i = 0; i < table.size(); i++) {
        const VaryRow &row = table[i];
        SCOPED_TRACE(row.name);
        road::Response r = ask(proxy->port(), url(i), kAlice);
        EXPECT_EQ("one", r.body) << r.head << proxy->log();
        EXPECT_NE(std::string::npos, r.head.find(std::string("Vary: ") + row.new_vary)) << r.head;
        ASSERT_TRUE(harness::wait_until([&] { return settled(store.path(), url(i)); }));
        for (size_t k = 0; k < row.later.size(); k++) {
            SCOPED_TRACE("later ask " + std::to_string(k + 1));
            r = ask(proxy->port(), url(i), *row.later[k].who);
            EXPECT_EQ(row.later[k].body, r.body) << r.head;
            EXPECT_NE(std::string::npos, r.header("X-Cache").find(row.later[k].cache)) << r.head;
            ASSERT_TRUE(harness::wait_until([&] { return settled(store.path(), url(i)); }));
        }
    }
}

// The page of the "cache" command shows a stored header only to the users
// a hit would serve it to: another user's variant is not there for them.
TEST_F(SharedCacheE2E, CachePageShowsNoOtherUsersVariant) {
    Origin origin([](const Request &r) {
        const std::string vary = r.path() == "/plain" ? "" : "Vary: Cookie\r\n";
        return Reply("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n" + vary + "X-User: " + user_of(r) +
                     "\r\nContent-Length: 2\r\n\r\nok");
    });
    harness::TempDir store;
    auto proxy = shared_proxy(store, false);
    ASSERT_TRUE(proxy->ready());
    for (const char *path : {"/varied", "/plain"}) {
        road::Response r = ask(proxy->port(), origin.url(path), kAlice);
        ASSERT_EQ("ok", r.body) << r.head << proxy->log();
        ASSERT_TRUE(harness::wait_until([&] { return stored(store.path(), origin.url(path)); }));
    }
    auto command_url = [&](const char *path) { return "http://xx--cache." + origin.url(path).substr(7); };
    struct Look {
        const char *path;
        const std::string *who;
        bool shown;  // the stored header is on the page
    };
    const Look looks[] = {
        {"/varied", &kAlice, true},
        {"/varied", &kBob, false},
        {"/plain", &kBob, true},
    };
    for (const Look &l : looks) {
        SCOPED_TRACE(command_url(l.path) + " " + *l.who);
        road::Response r = ask(proxy->port(), command_url(l.path), *l.who);
        ASSERT_TRUE(r.complete) << r.head << proxy->log();
        EXPECT_EQ(l.shown, r.body.find("X-User: alice") != std::string::npos) << r.body;
        EXPECT_EQ(!l.shown, r.body.find("Nothing found") != std::string::npos) << r.body;
    }
}

// A server that authenticates a connection (NTLM, Negotiate) answers every
// later request on it as that user, with no Authorization to tell: nothing
// read over such a connection is stored for the others.
TEST_F(SharedCacheE2E, NothingReadOverAnAuthenticatedConnectionIsStored) {
    harness::TempDir store;
    auto proxy = shared_proxy(store, false);
    ASSERT_TRUE(proxy->ready());
    for (const std::string scheme : {"NTLM", "Negotiate"}) {
        SCOPED_TRACE(scheme);
        std::mutex lock;
        std::set<int> authenticated;
        Origin origin([&](const Request &r) {
            std::lock_guard<std::mutex> g(lock);
            const std::string credentials = r.header("Authorization");
            if (credentials == scheme + " T1")
                return Reply("HTTP/1.1 401 X\r\nWWW-Authenticate: " + scheme + " T2\r\nContent-Length: 0\r\n\r\n");
            if (credentials == scheme + " T3") {
                authenticated.insert(r.connection);
                return Reply("HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 2\r\n\r\nin");
            }
            if (authenticated.count(r.connection) == 0)
                return Reply("HTTP/1.1 401 X\r\nWWW-Authenticate: " + scheme + "\r\nContent-Length: 0\r\n\r\n");
            return Reply("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: 5\r\n\r\nalice");
        });
        const std::string url = origin.url("/paper");
        road::Client alice(proxy->port());
        ASSERT_TRUE(alice.send(road::get(url, kAlice + "Authorization: " + scheme + " T1\r\n")));
        ASSERT_EQ(401, alice.read_response(10000).status);
        ASSERT_TRUE(alice.send(road::get(url, kAlice + "Authorization: " + scheme + " T3\r\n")));
        ASSERT_EQ("in", alice.read_response(10000).body);
        ASSERT_TRUE(alice.send(road::get(url, kAlice)));
        road::Response r = alice.read_response(10000);
        ASSERT_EQ("alice", r.body) << r.head << proxy->log();
        ASSERT_TRUE(harness::wait_until([&] { return settled(store.path(), url); }));
        EXPECT_TRUE(journal_flags(store.path(), url).empty()) << "written to the store";
        EXPECT_EQ(404, ask(proxy->port(), offline(url), kBob).status);
    }
}

}  // namespace
