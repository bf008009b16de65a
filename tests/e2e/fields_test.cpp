// Header fields read as browsers and servers read them, between a raw
// client and a scripted origin on loopback: values without the white space
// around them, every line of a repeated field, transfer codings that
// cannot be framed, and the fields a Connection line keeps to one hop.
#include <strings.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "misc.h"
#include "origin.h"
#include "road_client.h"

namespace {

using origin::Origin;
using origin::Reply;
using origin::Request;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The values of every line named name in a header text, in order, read
// as a client reads them (without the white space around them).
std::vector<std::string> values_of(const std::string &head, const std::string &name) {
    std::vector<std::string> values;
    const std::string block = head.substr(0, head.find("\r\n\r\n") + 2);
    for (size_t at = block.find("\r\n"); at != std::string::npos && at + 2 < block.size();
         at = block.find("\r\n", at + 2)) {
        const size_t line = at + 2;
        if (strncasecmp(block.c_str() + line, (name + ":").c_str(), name.size() + 1) != 0) continue;
        std::string value =
            block.substr(line + name.size() + 1, block.find("\r\n", line) - line - name.size() - 1);
        const size_t first = value.find_first_not_of(" \t");
        value = first == std::string::npos
                    ? ""
                    : value.substr(first, value.find_last_not_of(" \t") - first + 1);
        values.push_back(value);
    }
    return values;
}

std::string rule(const std::string &list, const std::string &fields) {
    return "<" + list + ">" + fields + "<enabled>true</enabled></" + list + ">";
}

std::string get(const Origin &o, const std::string &path, const std::string &extra = "",
                const std::string &method = "GET") {
    return method + " " + o.url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port()) +
           "\r\nConnection: close\r\n" + extra + "\r\n";
}

// The lines each path of the origin answers with: /0, /1, ...
Reply numbered(const Request &req, const std::vector<std::string> &lines, const std::string &body) {
    const size_t n = strtoul(req.path().c_str() + 1, nullptr, 10);
    if (n >= lines.size()) return Reply(origin::response(404, "none"));
    return Reply(origin::response(200, body, lines[n]));
}

// A browser trims a Content-Type and may take any value of a list (or of
// several lines) for the type: each value is judged as if it were the
// whole, under both policies, and the response is refused when any would be.
TEST(Fields, ContentTypeJudgedValueByValue) {
    const std::string payload = "MZ-program-bytes";
    struct Row {
        const char *lines;
        bool refused_by_deny;   // deny ^application/x-msdownload
        bool refused_by_allow;  // allow ^text/plain only
    };
    const Row rows[] = {
        {"Content-Type: application/x-msdownload\r\n", true, true},
        {"Content-Type:  application/x-msdownload\r\n", true, true},
        {"Content-Type: \tapplication/x-msdownload\r\n", true, true},
        {"Content-Type: text/plain, application/x-msdownload\r\n", true, true},
        {"Content-Type: application/x-msdownload\r\nContent-Type: text/plain\r\n", true, true},
        {"Content-Type:  text/plain \r\n", false, false},
        {"Content-Type: text/plain; name=\"a, application/x-msdownload\"\r\n", false, false},
    };
    std::vector<std::string> lines;
    for (const Row &row : rows) lines.push_back(row.lines);
    Origin o([&](const Request &req) { return numbered(req, lines, payload); });
    const std::string deny = rule("deny", "<mimetype>^application/x-msdownload</mimetype>");
    const std::string allow = rule("allow", "<mimetype>^text/plain</mimetype>");
    for (int policy = 0; policy < 2; policy++) {
        SCOPED_TRACE(policy == 0 ? "deny policy" : "allow policy");
        const std::string section = "<mime-filtering><enabled>true</enabled><policy>" +
                                    std::to_string(policy) + "</policy><template></template>" +
                                    (policy == 0 ? deny : allow) + "</mime-filtering>";
        road::Proxy proxy(harness::with_section(harness::bundled_config(), "mime-filtering", section));
        ASSERT_TRUE(proxy.ready());
        for (size_t i = 0; i < lines.size(); i++) {
            SCOPED_TRACE(rows[i].lines);
            const std::string resp = harness::http_raw(proxy.port(), get(o, "/" + std::to_string(i)));
            const bool refused = policy == 0 ? rows[i].refused_by_deny : rows[i].refused_by_allow;
            if (refused) {
                EXPECT_FALSE(has(resp, payload)) << resp;
                EXPECT_TRUE(has(origin::body_of(resp), "is blocked")) << resp;
            } else {
                EXPECT_EQ(payload, origin::body_of(resp)) << resp;
                // One Content-Type line goes on, without the white space.
                EXPECT_EQ(1u, values_of(resp, "Content-Type").size()) << resp;
                EXPECT_EQ(values_of(std::string("HTTP/1.1 200 OK\r\n") + rows[i].lines + "\r\n",
                                    "Content-Type"),
                          values_of(resp, "Content-Type"));
            }
        }
    }
}

// Keyword entries for a type match a type written with white space around
// it, or as one value of a list.
TEST(Fields, KeywordEntriesMatchEveryValueOfTheType) {
    const std::string page = "<html><body>casino casino</body></html>";
    struct Row {
        const char *lines;
        bool blocked;
    };
    const Row rows[] = {
        {"Content-Type: text/html\r\n", true},
        {"Content-Type:  text/html\r\n", true},
        {"Content-Type: \ttext/html; charset=utf-8\r\n", true},
        {"Content-Type: application/json, text/html\r\n", true},
        {"Content-Type: image/png\r\n", false},
    };
    std::vector<std::string> lines;
    for (const Row &row : rows) lines.push_back(row.lines);
    Origin o([&](const Request &req) { return numbered(req, lines, page); });
    const std::string section =
        "<keywords-filtering><enabled>true</enabled><threshold>10</threshold>"
        "<keyword><pattern>casino</pattern><score>11</score><mimetype>^text/html</mimetype>"
        "<enabled>true</enabled></keyword></keywords-filtering>";
    road::Proxy proxy(harness::with_section(road::config_with({}), "keywords-filtering", section));
    ASSERT_TRUE(proxy.ready());
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(rows[i].lines);
        const std::string resp = harness::http_raw(proxy.port(), get(o, "/" + std::to_string(i)));
        EXPECT_EQ(rows[i].blocked, has(resp, "Page Blocked")) << resp;
        EXPECT_EQ(rows[i].blocked, !has(resp, page)) << resp;
    }
}

// A field on several lines reaches the client with all of them: a client
// reads each challenge of WWW-Authenticate from its own line, and no
// directive of a second Cache-Control line may go missing.
TEST(Fields, RepeatedFieldsReachTheClientWhole) {
    struct Row {
        const char *reply;
        const char *name;
        std::vector<std::string> values;
    };
    const Row rows[] = {
        {"HTTP/1.1 401 No\r\nContent-Length: 2\r\nWWW-Authenticate: Negotiate\r\n"
         "WWW-Authenticate: Basic realm=\"office\"\r\n\r\nno",
         "WWW-Authenticate", {"Negotiate", "Basic realm=\"office\""}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: private\r\n"
         "Cache-Control: max-age=600\r\n\r\nok",
         "Cache-Control", {"private", "max-age=600"}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nok",
         "Set-Cookie", {"a=1", "b=2"}},
    };
    std::vector<std::string> replies;
    for (const Row &row : rows) replies.push_back(row.reply);
    Origin o([&](const Request &req) {
        const size_t n = strtoul(req.path().c_str() + 1, nullptr, 10);
        return Reply(n < replies.size() ? replies[n] : origin::response(404, "none"));
    });
    road::Proxy proxy;
    ASSERT_TRUE(proxy.ready());
    for (size_t i = 0; i < replies.size(); i++) {
        SCOPED_TRACE(rows[i].reply);
        const std::string resp = harness::http_raw(proxy.port(), get(o, "/" + std::to_string(i)));
        EXPECT_EQ(rows[i].values, values_of(resp, rows[i].name)) << resp;
    }
}

// A body in transfer codings other than one final chunking cannot be
// framed: the client gets 502 and the server connection goes; "identity"
// is no coding, and answers without a body are not judged by it.
TEST(Fields, TransferCodingsOtherThanChunkingAreRefused) {
    const std::string chunks = origin::chunked({"ok"});
    struct Row {
        const char *method;
        int status;
        const char *coding;
        bool with_body;
        int client_status;
        const char *client_body;  // the body as it reaches the client; null: not looked at
    };
    const Row rows[] = {
        {"GET", 200, "Transfer-Encoding: gzip, chunked\r\n", true, 502, nullptr},
        {"GET", 200, "Transfer-Encoding: chunked, gzip\r\n", true, 502, nullptr},
        {"GET", 200, "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true, 502, nullptr},
        {"GET", 200, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, 502, nullptr},
        {"GET", 200, "Transfer-Encoding: identity, chunked\r\n", true, 200, "2\r\nok\r\n0\r\n\r\n"},
        {"GET", 200, "Transfer-Encoding:  chunked \r\n", true, 200, "2\r\nok\r\n0\r\n\r\n"},
        {"HEAD", 200, "Transfer-Encoding: gzip, chunked\r\n", false, 200, ""},
        {"GET", 204, "Transfer-Encoding: gzip, chunked\r\n", false, 204, ""},
        {"GET", 304, "Transfer-Encoding: gzip, chunked\r\n", false, 304, ""},
    };
    Origin o([&](const Request &req) {
        const size_t n = strtoul(req.path().c_str() + 1, nullptr, 10);
        if (req.path() == "/after" || n >= sizeof rows / sizeof rows[0])
            return Reply(origin::response(200, "after"));
        const Row &row = rows[n];
        return Reply("HTTP/1.1 " + std::to_string(row.status) + " X\r\n" + row.coding + "\r\n" +
                     (row.with_body ? chunks : ""));
    });
    road::Proxy proxy;
    ASSERT_TRUE(proxy.ready());
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status) + " " + row.coding);
        road::Client c(proxy.port());
        c.head_only(std::string(row.method) == "HEAD");
        ASSERT_TRUE(c.send(get(o, "/" + std::to_string(i), "", row.method)));
        const std::string resp = c.response(5000);
        EXPECT_EQ("HTTP/1.1 " + std::to_string(row.client_status), resp.substr(0, 12)) << resp;
        if (row.client_body != nullptr) {
            EXPECT_EQ(row.client_body, origin::body_of(resp)) << resp;
        }
        if (row.client_status != 502) continue;
        // Neither the chunk framing nor the coded bytes reach the client as
        // a body, and the next request never goes on the refused one's
        // server connection.
        EXPECT_FALSE(has(resp, "\r\nok\r\n")) << resp;
        const size_t before = o.requests().size();
        const std::string next = harness::http_raw(proxy.port(), get(o, "/after"));
        EXPECT_EQ("after", origin::body_of(next)) << next;
        ASSERT_EQ(before + 1, o.requests().size());
        EXPECT_NE(o.requests()[before - 1].connection, o.requests()[before].connection);
    }
    EXPECT_TRUE(proxy.wait_log("Bad response from server"));
}

// The fields a Connection line names, and the hop-by-hop ones, stay with
// the hop they came on, in both directions.
TEST(Fields, ConnectionNamedFieldsStayOnTheirHop) {
    Origin o([](const Request &) {
        return Reply(origin::response(200, "ok",
                                      "Connection: keep-alive, X-Hop-A, x-hop-b\r\nX-Hop-A: 1\r\n"
                                      "X-Hop-B: 2\r\nKeep-Alive: timeout=5\r\nTrailer: X-Sum\r\n"
                                      "Upgrade: h2c\r\nX-Kept: 3\r\n"));
    });
    road::Proxy proxy;
    ASSERT_TRUE(proxy.ready());
    const std::string resp = harness::http_raw(
        proxy.port(), get(o, "/", "Connection: x-req-hop\r\nX-Req-Hop: 1\r\nTE: trailers\r\n"
                                  "Trailer: X-Sum\r\nX-Req-Kept: 2\r\n"));
    EXPECT_EQ("ok", origin::body_of(resp)) << resp;
    for (const char *name : {"X-Hop-A", "X-Hop-B", "Keep-Alive", "Trailer", "Upgrade"})
        EXPECT_TRUE(values_of(resp, name).empty()) << name << "\n" << resp;
    EXPECT_EQ(std::vector<std::string>{"3"}, values_of(resp, "X-Kept")) << resp;
    ASSERT_EQ(1u, o.requests().size());
    const std::string sent = o.requests()[0].head;
    for (const char *name : {"X-Req-Hop", "TE", "Trailer"})
        EXPECT_TRUE(values_of(sent, name).empty()) << name << "\n" << sent;
    EXPECT_EQ(std::vector<std::string>{"2"}, values_of(sent, "X-Req-Kept")) << sent;
}

// What Connection keeps to one hop is never stored nor sent with a hit; a
// response whose Connection names a field the cache reads is not stored.
TEST(Fields, ConnectionNamedFieldsAreNeverStored) {
    HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    Origin o([](const Request &req) {
        if (req.path() == "/named-cache-field")
            return Reply(origin::response(200, "fresh",
                                          "Cache-Control: max-age=600\r\nConnection: Cache-Control\r\n"));
        return Reply(origin::response(200, "kept",
                                      "Cache-Control: max-age=600\r\nConnection: x-hop\r\nX-Hop: 1\r\n"
                                      "Keep-Alive: timeout=5\r\nX-Kept: 2\r\n"));
    });
    harness::TempDir store;
    harness::ProxyOptions options;
    options.clocked = true;
    options.store = store.path();
    road::Proxy proxy(harness::bundled_config(), options);
    ASSERT_TRUE(proxy.ready());
    const std::string url = o.url("/hop");
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        road::Client c(proxy.port());
        ASSERT_TRUE(c.send(road::get(url)));
        road::Response r = c.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ("kept", r.body);
        EXPECT_TRUE(has(r.header("X-Cache"), i == 0 ? "MISS" : "HIT")) << r.head;
        EXPECT_EQ("", r.header("X-Hop")) << r.head;
        EXPECT_EQ("", r.header("Keep-Alive")) << r.head;
        EXPECT_EQ("2", r.header("X-Kept")) << r.head;
    }
    EXPECT_EQ(1u, o.requests("/hop").size());
    const std::string file = harness::read_file(harness::cache_object_file(store.path(), url));
    EXPECT_TRUE(has(file, "X-Kept: 2")) << file;
    EXPECT_FALSE(has(file, "X-Hop")) << file;
    EXPECT_FALSE(has(file, "Keep-Alive")) << file;
    EXPECT_FALSE(has(file, "Connection")) << file;

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        road::Client c(proxy.port());
        ASSERT_TRUE(c.send(road::get(o.url("/named-cache-field"))));
        road::Response r = c.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ("fresh", r.body);
        EXPECT_EQ("", r.header("Cache-Control")) << r.head;
    }
    EXPECT_EQ(2u, o.requests("/named-cache-field").size());
}

}  // namespace
