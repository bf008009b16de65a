// The request road through the real binary: what a client sees and what
// the log says for refused, malformed and admitted requests.
#include <gtest/gtest.h>

#include <string>

#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// Header text of n bytes in lines of at most 1000.
std::string filler_lines(size_t n) {
    // Each line is 994 to 996 bytes: the name, 980 letters and CRLF. That keeps every line under
    // the 1000-byte line size, and the block overshoots n by less than one line. For 66000 the
    // loop stops after 67 lines, about 66670 bytes.
    std::string out;
    for (int i = 0; out.size() < n; i++) out += "X-Filler-" + std::to_string(i) + ": " +
                                                std::string(980, 'a') + "\r\n";
    return out;
}

TEST(Road, MalformedAndOversizedRequestsGetBadRequest) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    const std::string url = road::quiet_url();
    struct Case {
        const char *what;
        std::string request;
    };
    // Each size case goes past one limit: a target of over 3000 bytes, a single header line of
    // over 5000, or a header block of over 66000 whose lines stay short. Every case expects a 400,
    // Connection: close, a closed socket and one more warning.
    const Case cases[] = {
        {"no request line", "HELLO\r\n\r\n"},
        {"method that is no token", "GE(T " + url + " HTTP/1.1\r\n\r\n"},
        {"control byte in the target", "GET " + url + "a\x01z HTTP/1.1\r\n\r\n"},
        {"transfer coding other than chunked",
         "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"two lengths", "POST " + url + " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx"},
        {"target past its limit", "GET " + url + std::string(3000, 'p') + " HTTP/1.1\r\n\r\n"},
        {"header line past its limit",
         "GET " + url + " HTTP/1.1\r\nX-Long: " + std::string(5000, 'v') + "\r\n\r\n"},
        {"header block past its limit", "GET " + url + " HTTP/1.1\r\n" + filler_lines(66000) + "\r\n"},
        {"host with a blank", "GET http://exa%20mple/ HTTP/1.1\r\n\r\n"},
    };
    // refused counts the cases so far. Passing it to wait_log as the count waits until that many
    // warnings are logged, so each case must add its own.
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        EXPECT_TRUE(r.complete) << r.head;
        EXPECT_EQ(400, r.status) << r.head;
        EXPECT_EQ("close", r.header("Connection"));
        EXPECT_NE(std::string::npos, r.body.find("Bad Request"));
        EXPECT_TRUE(client.closed_by_peer());
        refused++;
        // The text stops at "re" so that it matches both spellings of received, which are counted
        // below.
        EXPECT_TRUE(proxy.wait_log("warning: request: invalid header re", 5000, refused));
    }
    // The total in both spellings must equal the number of cases, so no other request may have
    // produced such a line.
    EXPECT_EQ(refused, proxy.occurrences("invalid header recieved from 127.0.0.1") +
                           proxy.occurrences("invalid header received from 127.0.0.1"));
}

// A client whose first request never comes is closed after the general
// time-out with one warning.
TEST(Road, FirstRequestThatNeverComesTimesOut) {
    // The general time-out is cut from 60 seconds to 1, so the close comes well inside the
    // 10-second wait below.
    Proxy proxy(road::config_with({{"<timeout>60</timeout>", "<timeout>1</timeout>"}}));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    // An empty line wakes a worker, which then waits for the request line.
    ASSERT_TRUE(client.send("\r\n"));
    EXPECT_TRUE(client.closed_by_peer(10000));
    // The proxy must close without sending any answer, so no bytes may have arrived.
    EXPECT_TRUE(client.extra().empty()) << client.extra();
    EXPECT_TRUE(proxy.wait_log("warning: request: timeout waiting for header from 127.0.0.1"));
    EXPECT_TRUE(proxy.wait_log("127.0.0.1 disconnected after making 0 requests"));
    // One line per connection (the start-up probe's too).
    EXPECT_EQ(proxy.occurrences("disconnected after making 0 requests"),
              proxy.occurrences("timeout waiting for header"));
}

TEST(Road, RefusalsSendTheirPagesAndLogTheirLines) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    // The proxy's own address and port, used as the Host so that a path-only request targets the
    // proxy itself.
    const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char *what;
        std::string request;
        int status;
        std::string line;
    };
    // The CONNECT expects a 403 because port 25 lies outside the allowed range. Port 99999 is
    // above 65535, so that Host cannot parse and gets the same invalid-header warning as the
    // malformed requests.
    const Case cases[] = {
        {"CONNECT to a port outside the range", "CONNECT 127.0.0.1:25 HTTP/1.1\r\n\r\n", 403,
         "security: denied CONNECT request from 127.0.0.1 to port 25"},
        {"path-only request without Host", "GET /index.html HTTP/1.1\r\n\r\n", 404,
         "security: Blocked Security Breach: 127.0.0.1 tried to make a malformatted request"},
        {"path-only request to the proxy itself",
         "GET /index.html HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 404,
         "security: Blocked Security Breach: 127.0.0.1 tried to make a request to website on " +
             std::to_string(proxy.port())},
        {"Host that names no port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n\r\n", 400,
         "warning: request: invalid header received from 127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        EXPECT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.status, r.status) << r.head;
        EXPECT_EQ("close", r.header("Connection"));
        EXPECT_TRUE(client.closed_by_peer());
        EXPECT_TRUE(proxy.wait_log(c.line)) << proxy.log();
    }
}

// An admitted request goes on to the dispatch, which answers with a complete
// page; a HEAD request gets the header alone.
TEST(Road, AdmittedRequestsAreAnsweredAndLogged) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *method;
        bool body;
    };
    const Case cases[] = {{"GET", true}, {"HEAD", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(std::string(c.method) + " " + road::quiet_url("/page") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // The second argument is true for HEAD, whose answer carries a Content-Length but no body
        // bytes to wait for.
        Response r = client.read_response(5000, !c.body);
        ASSERT_TRUE(r.complete) << r.head;
        // Neither malformed nor blocked: the request reached the dispatch, whatever status it gave
        // for the unreachable port.
        EXPECT_NE(400, r.status);
        EXPECT_NE(404, r.status);
        EXPECT_EQ("keep-alive", r.header("Connection"));
        EXPECT_FALSE(r.header("Content-Length").empty());
        if (c.body) {
            EXPECT_FALSE(r.body.empty());
        } else {
            // Nothing follows the header of a HEAD answer.
            EXPECT_FALSE(client.closed_by_peer(300));
            EXPECT_TRUE(client.extra().empty()) << client.extra();
        }
    }
    // The allowed-connect line is matched through its trailing blank and newline, so another port
    // or more text after it would fail.
    EXPECT_TRUE(proxy.wait_log("network: fd: "));
    EXPECT_TRUE(proxy.wait_log(" allowed connect from 127.0.0.1 on port " +
                               std::to_string(proxy.port()) + " \n"));
}

}  // namespace

namespace {

// An access entry of list ("allow" or "deny") with the given fields first.
std::string entry(const std::string &list, const std::string &fields) {
    // The rights list grants every right these tests name, so entries built here differ only in
    // the fields given first.
    return "<" + list + ">" + fields +
           "<enabled>true</enabled><logprofiles>false</logprofiles><pam>false</pam>"
           "<rights>interface,proxy,transparent,hostheader,connect,bypass,urlcommands</rights></" +
           list + ">";
}

// The bundled configuration with its access section made of policy and
// entries.
std::string access_config(const std::string &policy, const std::string &entries) {
    // Everything from <access> up to its closing tag is replaced, which drops the bundled policy
    // and entries while keeping the closing tag. When <access> is absent, from is npos, the
    // condition fails, and the text comes back unchanged.
    std::string text = harness::bundled_config();
    size_t from = text.find("<access>");
    size_t to = text.find("</access>");
    EXPECT_LT(from, to);
    if (from < to) text.replace(from, to - from, "<access><policy>" + policy + "</policy>" + entries);
    return text;
}

// A refusal is recognised by the Access denied text in the body, not by its status.
bool refused(const Response &r) {
    return r.complete && r.body.find("Access denied") != std::string::npos;
}

// Answered by whatever serves admitted requests: neither refused nor
// challenged.
bool admitted(const Response &r) {
    // 400, 401, 404 and 407 are the statuses these tests see for malformed, challenged and blocked
    // requests. Any other complete response that is not a refusal counts as served.
    return r.complete && !refused(r) && r.status != 404 && r.status != 407 && r.status != 401 &&
           r.status != 400;
}

// Standard base64, as Basic credentials need: each three bytes become four digits, and a short
// last group is padded with =. For bob:secret (10 bytes) the loop runs at i = 0, 3, 6 and 9. The
// last group holds one byte, so two = follow, giving 16 characters.
std::string basic(const std::string &user_password) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const std::string &in = user_password;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size()) v |= (unsigned char)in[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

}  // namespace

// The client here is 127.0.0.1; an X-Forwarded-For value never widens what
// it may do, and a deny entry matches either address.
TEST(RoadAccess, PolicyAndListsDecideWhoIsServed) {
    // loop covers the whole loopback range, self only the client's address, and ten a range the
    // client never comes from.
    const std::string loop = "<ip>127.0.0.0-127.255.255.255</ip>";
    const std::string self = "<ip>127.0.0.1-127.0.0.1</ip>";
    const std::string ten = "<ip>10.0.0.0-10.255.255.255</ip>";
    const std::string from_ten = "X-Forwarded-For: 10.1.2.3\r\n";
    struct Case {
        const char *what;
        std::string policy, entries, headers;
        bool served;
    };
    // Policy 1 refuses clients that no allow entry matches, and policy 0 serves clients that no
    // deny entry matches. In both mixed cases the entry for the single address, listed second,
    // decides. The last case allows only a listening point on port 1, which the proxy never uses.
    const Case cases[] = {
        {"strict without entries", "1", "", "", false},
        {"open without entries", "0", "", "", true},
        {"strict, allowed range", "1", entry("allow", loop), "", true},
        {"strict, other range", "1", entry("allow", ten), "", false},
        {"strict, allowed and denied", "1", entry("allow", loop) + entry("deny", self), "", false},
        {"open, denied", "0", entry("deny", loop), "", false},
        {"open, denied and allowed", "0", entry("deny", loop) + entry("allow", self), "", true},
        {"strict, forwarded address in the allowed range", "1", entry("allow", ten), from_ten,
         false},
        {"open, forwarded address in a denied range", "0", entry("deny", ten), from_ten, false},
        {"strict, listening point of another port", "1",
         entry("allow", "<interfaces>*:1</interfaces>"), "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts its own proxy, built from its own access section.
        Proxy proxy(access_config(c.policy, c.entries));
        ASSERT_TRUE(proxy.ready());
        Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(road::quiet_url(), c.headers)));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.served, admitted(r)) << r.head << r.body;
        EXPECT_EQ(!c.served, refused(r)) << r.head << r.body;
        // The refusal line names the listening port; an admitted case must leave no such line at
        // all.
        std::string line = "security: access policy has refused connection from 127.0.0.1 on port " +
                           std::to_string(proxy.port());
        if (!c.served) EXPECT_TRUE(proxy.wait_log(line)) << proxy.log();
        else EXPECT_EQ(0, proxy.occurrences(line));
    }
}

// Rights of the entry decide which forms of request are served.
TEST(RoadAccess, RightsDecideTheFormsOfRequest) {
    struct Case {
        const char *what;
        const char *rights;
        std::string request;
        std::string line;
        int status;  // 403: "noaccess" of the bundled templates
    };
    const std::string quiet = road::quiet_url();
    const std::string host = quiet.substr(7, quiet.size() - 8);
    // Each case lacks exactly the right its request form needs. Without the hostheader right, the
    // request is logged as malformed and gets a 404 rather than a 403.
    const Case cases[] = {
        {"absolute URL without the proxy right", "transparent,connect",
         road::get(quiet), "Blocked Security Breach: 127.0.0.1 attempted an unacceptable protocol",
         403},
        {"path only without the transparent right", "proxy,hostheader",
         "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "Blocked Security Breach: 127.0.0.1 attempted an unacceptable protocol", 403},
        {"CONNECT without its right", "proxy", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n",
         "Blocked Security Breach: 127.0.0.1 attempted a CONNECT request", 403},
        {"Host header without its right", "proxy,transparent",
         "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "Blocked Security Breach: 127.0.0.1 tried to make a malformatted request", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built by hand rather than with entry(), because entry() always grants every right.
        std::string allow = "<allow><ip>127.0.0.1-127.0.0.1</ip><enabled>true</enabled>"
                            "<logprofiles>false</logprofiles><pam>false</pam><rights>" +
                            std::string(c.rights) + "</rights></allow>";
        Proxy proxy(access_config("1", allow));
        ASSERT_TRUE(proxy.ready());
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.status, r.status) << r.head;
        EXPECT_EQ("close", r.header("Connection"));
        EXPECT_TRUE(proxy.wait_log("security: " + c.line)) << proxy.log();
    }
}

// An entry with a user and a password challenges, keeps the connection for
// the answer, and serves once the credentials are right; the body of a
// challenged request is never read as the next request.
TEST(RoadAccess, BasicChallengeThenCredentials) {
    Proxy proxy(access_config(
        "1", entry("allow", "<ip>127.0.0.1-127.0.0.1</ip><username>bob</username>"
                            "<password>secret</password>")));
    ASSERT_TRUE(proxy.ready());
    const std::string quiet = road::quiet_url();
    // A complete GET hidden as a POST body: if the proxy read a challenged body as a new request,
    // an extra response would arrive and fail the checks at the end.
    const std::string smuggled = road::get(road::quiet_url("/smuggled"));
    struct Step {
        const char *what;
        std::string request;
        int challenge;  // 0: served
    };
    // Proxy requests are challenged with 407 and Proxy-Authenticate, path-only requests with 401
    // and WWW-Authenticate. Credentials do not stick to the connection, so the step after the
    // right ones is challenged again. All steps share one connection, so each challenge must keep
    // it alive.
    const Step steps[] = {
        {"no credentials", road::get(quiet), 407},
        {"wrong password",
         road::get(quiet, "Proxy-Authorization: Basic " + basic("bob:wrong") + "\r\n"), 407},
        {"unknown user",
         road::get(quiet, "Proxy-Authorization: Basic " + basic("eve:secret") + "\r\n"), 407},
        {"right credentials",
         road::get(quiet, "Proxy-Authorization: Basic " + basic("bob:secret") + "\r\n"), 0},
        {"no credentials again", road::get(quiet), 407},
        {"challenged POST",
         "POST " + quiet + " HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
             "\r\n\r\n" + smuggled,
         407},
        {"path-only request", "GET / HTTP/1.1\r\nHost: " + quiet.substr(7, quiet.size() - 8) +
                                  "\r\n\r\n",
         401},
        {"path-only request with credentials",
         "GET / HTTP/1.1\r\nHost: " + quiet.substr(7, quiet.size() - 8) +
             "\r\nAuthorization: Basic " + basic("bob:secret") + "\r\n\r\n",
         0},
    };
    Client client(proxy.port());
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(client.send(s.request));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ("keep-alive", r.header("Connection"));
        if (s.challenge == 0) {
            EXPECT_TRUE(admitted(r)) << r.head;
            continue;
        }
        EXPECT_EQ(s.challenge, r.status) << r.head;
        EXPECT_EQ("0", r.header("Content-Length"));
        EXPECT_EQ("Basic realm=\"localhost\"",
                  r.header(s.challenge == 407 ? "Proxy-Authenticate" : "WWW-Authenticate"));
    }
    // After the last step the connection must still be open and nothing more may have arrived,
    // which shows the hidden GET was never answered.
    EXPECT_FALSE(client.closed_by_peer(300));
    EXPECT_TRUE(client.extra().empty()) << client.extra();
    EXPECT_TRUE(proxy.wait_log("security: authentication required: 407 challenge sent to 127.0.0.1"));
    EXPECT_TRUE(proxy.wait_log("security: authentication failed for bob@127.0.0.1"));
    EXPECT_TRUE(proxy.wait_log("security: authentication failed for eve@127.0.0.1"));
    // The refused password must appear nowhere in the log; the streamed text is printed only when
    // the check fails.
    EXPECT_EQ(std::string::npos, proxy.log().find("wrong")) << "a refused password is logged";
}

// curl answers the challenge with the credentials it is given.
TEST(RoadAccess, CurlAnswersTheChallenge) {
    Proxy proxy(access_config(
        "1", entry("allow", "<ip>127.0.0.1-127.0.0.1</ip><username>bob</username>"
                            "<password>secret</password>")));
    ASSERT_TRUE(proxy.ready());
    struct Case {
        std::vector<std::string> credentials;
        bool challenged;
    };
    const Case cases[] = {
        {{}, true},
        {{"--proxy-user", "bob:bad"}, true},
        {{"--proxy-user", "bob:secret"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.credentials.empty() ? "none" : c.credentials[1]);
        // curl writes only the status code to standard output, so r.out is compared as text. Exit
        // status 0 shows that the exchange itself completed.
        std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
        args.insert(args.end(), c.credentials.begin(), c.credentials.end());
        args.push_back(road::quiet_url());
        harness::RunResult r = road::curl(proxy.port(), args);
        EXPECT_EQ(0, r.status) << r.err;
        if (c.challenged) EXPECT_EQ("407", r.out);
        else EXPECT_NE("407", r.out);
    }
}

// A challenge that leaves the body unread closes the connection: the body
// is never read as the next request.
TEST(RoadAccess, ChallengedPostWithItsBodyUnreadCloses) {
    std::string config = access_config(
        "1", entry("allow", "<ip>127.0.0.1-127.0.0.1</ip><username>bob</username>"
                            "<password>secret</password>"));
    // 27 is the length of <maxubuffer>1M</maxubuffer>, and the 1K form that replaces it has the
    // same length.
    size_t at = config.find("<maxubuffer>1M</maxubuffer>");
    ASSERT_NE(std::string::npos, at);
    config.replace(at, 27, "<maxubuffer>1K</maxubuffer>");
    Proxy proxy(config);
    ASSERT_TRUE(proxy.ready());
    const std::string smuggled = road::get(road::quiet_url("/smuggled"));
    // The body is well past the 1K limit set above. The test expects the proxy to answer the
    // challenge without reading the body and then close.
    const std::string body = smuggled + std::string(4096, 'b');
    Client client(proxy.port());
    ASSERT_TRUE(client.send("POST " + road::quiet_url() + " HTTP/1.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(407, r.status);
    EXPECT_EQ("0", r.header("Content-Length"));
    // Unlike the challenges on a kept connection earlier, this answer says close, and nothing may
    // follow it on the socket.
    EXPECT_EQ("close", r.header("Connection"));
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(client.extra().empty()) << client.extra();
}
