/*
 * Tests the redirect section: each test loads a rule set into a RedirectSection through rules(),
 * sets up the request (and for Location mode a response) on one connection, and runs redirect_do
 * in request or Location mode. Results are read back three ways: target() for the rewritten
 * request, the response's location field, and written() for a 302 sent to the client through the
 * socket pair. SetUp must load the bundled section file before the section is built, and each test
 * calls rules() before redirect_do, since the section starts with no rules of its own. Logged
 * lines are checked through testcfg::logged.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config_helpers.h"
#include "connection.h"
#include "header.h"
#include "redirect.h"
#include "socket.h"
#include "urlcommand.h"

namespace {

// Path of a file in the source tree's conf directory.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// A missing field shows as "(null)", so target() can tell an absent host or URL from an empty one,
// as the path-only case expects.
std::string text_of(const char *s) { return s != nullptr ? s : "(null)"; }

// The bundled section file, the redirect section built from it, and one
// connection whose client is the near end of a socket pair.
class Redirects : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        // A fatal failure here stops SetUp, and the test body does not run, with the loader's
        // error text in the message.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        section = new RedirectSection;
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn = connection_new();
        // The client wraps one end and peer keeps the other, so whatever redirect_do sends to the
        // client can be read back by written().
        conn->client = new Socket(fds[0]);
        // The 302 tests expect "Connection: keep-alive" in the answer, which goes with this flag
        // being set.
        conn->keepalive_client = 1;
        peer = fds[1];
    }
    void TearDown() override {
        // Each pointer is set to null once freed, so the connection no longer refers to the freed
        // objects when connection_free runs.
        delete conn->client;
        conn->client = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        url_command_free(conn->commands);
        conn->commands = nullptr;
        connection_free(conn);
        close(peer);
        delete section;
        ConfigTest::TearDown();
    }
    // Loads the rules, each a run of field elements; the defaults after
    // them fill what a rule leaves out.
    void rules(const std::vector<std::string> &list, bool enabled = true) {
        // The defaults go after the rule's own elements: enabled true, port -1, answer302 false,
        // options 0, appliesto 1; a rule that writes its own enabled or appliesto puts it first,
        // as the table cases do.
        std::string text = std::string("<velkaro><redirect><enabled>") +
                           (enabled ? "true" : "false") + "</enabled>";
        for (const std::string &r : list)
            text += "<rule>" + r +
                    "<enabled>true</enabled><port>-1</port><answer302>false</answer302>"
                    "<options>0</options><appliesto>1</appliesto></rule>";
        text += "</redirect></velkaro>";
        // Each load replaces the previous rules, which the last test relies on when it loads an
        // empty list.
        section->load(config_doc(text), 1);
    }
    void request(const char *text) {
        http_header_free(conn->request);
        // A parse failure fails the test, but ASSERT here only returns from this helper; the
        // caller goes on.
        conn->request = http_header_parse_request(text);
        ASSERT_NE(nullptr, conn->request);
    }
    void location(const char *value) {
        http_header_free(conn->response);
        // A minimal 302 so the parsed response carries the given Location value.
        std::string text = std::string("HTTP/1.1 302 Found\r\nLocation: ") + value + "\r\n\r\n";
        conn->response = http_header_parse_response(text.c_str());
        ASSERT_NE(nullptr, conn->response);
    }
    void commands(const std::vector<const char *> &names) {
        url_command_free(conn->commands);
        // The array gets one slot more than there are names, left null by calloc as the end
        // marker; an empty list gives only that marker.
        conn->commands = static_cast<url_command_t **>(calloc(names.size() + 1, sizeof(url_command_t *)));
        size_t i = 0;
        for (const char *n : names) {
            conn->commands[i] = static_cast<url_command_t *>(calloc(1, sizeof(url_command_t)));
            conn->commands[i++]->name = strdup(n);
        }
    }
    // Everything written to the client so far; redirect_do has flushed
    // before it returned, so the bytes are there or never come.
    std::string written() {
        std::string out;
        char buf[4096];
        // Non-blocking reads stop once nothing is left (recv gives -1) or the peer closed (0); the
        // 1000 rounds only bound the loop.
        for (int i = 0; i < 1000; i++) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // protocol://host:port/path of the request, its type and its URL.
    std::string target() {
        const HEADER *r = conn->request;
        return text_of(r->protocol) + "://" + text_of(r->host) + ":" + std::to_string(r->port) +
               text_of(r->path) + " type " + std::to_string(r->type) + " url " + text_of(r->url);
    }
    RedirectSection *section = nullptr;
    CONNECTION_T *conn = nullptr;
    int peer = -1;
};

const char *const kGet = "GET http://a.example:8080/x/y?q=1 HTTP/1.1\r\nHost: a.example:8080\r\n\r\n";
// What target() gives for kGet when no rule acts on it.
const char *const kUnchanged = "http://a.example:8080/x/y?q=1 type 2 url http://a.example:8080/x/y?q=1";

struct RewriteCase {
    const char *what;
    const char *rule;
    const char *expected;  // target() afterwards
};

// Each rule runs alone against kGet. The result is the replacement with its captures filled in,
// not the source with the match swapped: "/x/(\w+)" matches "/x/y" and yields "/new/y", so "?q=1"
// is gone. A result without a host keeps the request's host; a bare name becomes the host with
// path "/". The request's port 8080 stays unless the replacement or the rule names one, the rule's
// port winning. Scheme and host come out in lower case.
const RewriteCase kRewrites[] = {
    {"second host with the captured path",
     "<pattern>^http://a\\.example(/.*)$</pattern><replacement>http://b.example$1</replacement>",
     "http://b.example:8080/x/y?q=1 type 2 url http://b.example:8080/x/y?q=1"},
    {"path only keeps the host", "<pattern>/x/(\\w+)</pattern><replacement>/new/$1</replacement>",
     "http://a.example:8080/new/y type 2 url http://a.example:8080/new/y"},
    {"bare name is the host", "<pattern>a\\.example</pattern><replacement>C.Example</replacement>",
     "http://c.example:8080/ type 2 url http://c.example:8080/"},
    {"port set with another scheme", "<pattern>.</pattern><replacement>ftp://f.example/pub</replacement><port>21</port>",
     "ftp://f.example:21/pub type 2 url ftp://f.example:21/pub"},
    {"port kept with another scheme", "<pattern>.</pattern><replacement>FTP://f.example/pub</replacement>",
     "ftp://f.example:8080/pub type 2 url ftp://f.example:8080/pub"},
    {"port named after the host", "<pattern>.</pattern><replacement>http://b.example:81/z</replacement>",
     "http://b.example:81/z type 2 url http://b.example:81/z"},
    {"rule port wins over the named one",
     "<pattern>.</pattern><replacement>http://b.example:81/z</replacement><port>82</port>",
     "http://b.example:82/z type 2 url http://b.example:82/z"},
    {"scheme text in a query is no scheme",
     "<pattern>.</pattern><replacement>/go?to=http://b.example/</replacement>",
     "http://a.example:8080/go?to=http://b.example/ type 2 url http://a.example:8080/go?to=http://b.example/"},
    {"whole match and groups", "<pattern>^(\\w+)://([^:/]+)</pattern><replacement>$1://mirror.$2/$0</replacement>",
     "http://mirror.a.example:8080/http://a.example type 2 url http://mirror.a.example:8080/http://a.example"},
    {"extended pattern ignores blanks and comments",
     "<pattern>^http:// a \\. example # the old host</pattern><replacement>http://b.example/</replacement>",
     "http://b.example:8080/ type 2 url http://b.example:8080/"},
    {"disabled rule", "<enabled>false</enabled><pattern>.</pattern><replacement>/gone</replacement>", kUnchanged},
    {"profile not held", "<profiles>staff</profiles><pattern>.</pattern><replacement>/gone</replacement>", kUnchanged},
    {"empty pattern", "<pattern></pattern><replacement>/gone</replacement>", kUnchanged},
    {"unusable pattern", "<pattern>(</pattern><replacement>/gone</replacement>", kUnchanged},
    {"Location rule", "<pattern>.</pattern><replacement>/gone</replacement><appliesto>0</appliesto>", kUnchanged},
    {"rule for both", "<pattern>.</pattern><replacement>/both</replacement><appliesto>2</appliesto>",
     "http://a.example:8080/both type 2 url http://a.example:8080/both"},
    {"rule for nothing", "<pattern>.</pattern><replacement>/gone</replacement><appliesto>3</appliesto>", kUnchanged},
    {"port is not part of the source", "<pattern>:8080</pattern><replacement>/gone</replacement>", kUnchanged},
    {"encoded path", "<pattern>.</pattern><replacement>http://b.example/a b+c?d</replacement><options>1</options>",
     "http://b.example:8080/a+b%2bc%3fd type 2 url http://b.example:8080/a+b%2bc%3fd"},
    {"decoded path", "<pattern>.</pattern><replacement>http://b.example/%7euser%2fx</replacement><options>4</options>",
     "http://b.example:8080/~user/x type 2 url http://b.example:8080/~user/x"},
    {"encoding wins over decoding", "<pattern>.</pattern><replacement>/%41</replacement><options>5</options>",
     "http://a.example:8080/%2541 type 2 url http://a.example:8080/%2541"},
    // Results that name no usable target leave the request alone.
    {"empty replacement", "<pattern>.</pattern><replacement></replacement>", kUnchanged},
    {"escaped line break", "<pattern>.</pattern><replacement>/a\\r\\nX: 1</replacement>", kUnchanged},
    {"decoded line break", "<pattern>.</pattern><replacement>/a%0d%0aX:%201</replacement><options>4</options>",
     kUnchanged},
    {"decoded NUL", "<pattern>.</pattern><replacement>/a%00b</replacement><options>4</options>", kUnchanged},
    {"blank in the path", "<pattern>.</pattern><replacement>/a b</replacement>", kUnchanged},
    {"empty host", "<pattern>.</pattern><replacement>http:///x</replacement>", kUnchanged},
    {"bad host", "<pattern>.</pattern><replacement>http://b!.example/</replacement>", kUnchanged},
    {"bad port", "<pattern>.</pattern><replacement>http://b.example:99999/</replacement>", kUnchanged},
};

// A request-mode rewrite returns 0 and sends nothing to the client, which is checked once after
// all cases.
TEST_F(Redirects, RewritesRequestsInPlaceTable) {
    for (const RewriteCase &tc : kRewrites) {
        SCOPED_TRACE(tc.what);
        rules({tc.rule});
        request(kGet);
        EXPECT_EQ(0, section->redirect_do(conn, REDIRECT_MODE_REQUEST));
        EXPECT_EQ(tc.expected, target());
    }
    EXPECT_EQ("", written());
}

// Rules are tried in order: the first does not match, the second matches and ends the search, so
// the catch-all third never acts.
TEST_F(Redirects, FirstMatchingRuleOnlyActs) {
    rules({"<pattern>/nothere/</pattern><replacement>/none</replacement>",
           "<pattern>/x/</pattern><replacement>/first</replacement>",
           "<pattern>.</pattern><replacement>/second</replacement>"});
    request(kGet);
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    EXPECT_STREQ("/first", conn->request->path);
}

TEST_F(Redirects, LogsRewritesAndRefusals) {
    rules({"<pattern>^http://a\\.example(/.*)$</pattern><replacement>http://b.example$1</replacement>"});
    request(kGet);
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    // The source named in the log has no port, matching the table case where ":8080" never
    // matches.
    EXPECT_TRUE(testcfg::logged("request for http://a.example/x/y?q=1 to http://b.example/x/y?q=1"));

    rules({"<pattern>.</pattern><replacement>/a%0d%0aSet-Cookie: x=1</replacement><options>4</options>"});
    request(kGet);
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    EXPECT_TRUE(testcfg::logged("redirect: rule result for http://a.example/x/y?q=1 is empty or holds "
                                "control characters"));
}

TEST_F(Redirects, DecodedMatchingAndCapturedLineBreaks) {
    // With options 3 the source is decoded before matching, so "%41%20B" matches "A\sB", and the
    // result is encoded, turning the blank into "+".
    rules({"<pattern>/(A\\sB)$</pattern><replacement>/found/$1</replacement><options>3</options>"});
    request("GET http://a.example/%41%20B HTTP/1.1\r\n\r\n");
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    EXPECT_STREQ("/found/A+B", conn->request->path);

    // A decoded source can carry what the request line could not.
    rules({"<pattern>/q=(.*)$</pattern><replacement>http://b.example/$1</replacement><options>2</options>"});
    // The decoded source puts CR LF into the capture, so the result holds control characters and
    // the request keeps its host.
    request("GET http://a.example/q=x%0d%0aHost:%20evil HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0, section->redirect_do(conn, REDIRECT_MODE_REQUEST));
    EXPECT_STREQ("a.example", conn->request->host);
}

TEST_F(Redirects, SourceIsCutTo1023Characters) {
    const std::string prefix = "http://a.example/";
    std::string path(1100 - prefix.size() + 1, 'p');
    path[0] = '/';
    path.back() = 'z';
    std::string text = "GET http://a.example" + path + " HTTP/1.1\r\n\r\n";
    rules({"<pattern>z$</pattern><replacement>/end</replacement>",
           "<pattern>^.{1023}$</pattern><replacement>/cut</replacement>"});
    request(text.c_str());
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    EXPECT_STREQ("/cut", conn->request->path);
}

// A rewritten URL must fit the request's URL with its port; the result
// text itself may not pass the same limit.
TEST_F(Redirects, OverlongResultsChangeNothing) {
    const std::string head = "http://b.example/";
    // The new URL gains ":8080" when the port is put in: 4090 characters become 4095, which equals
    // HEADER_URL_MAX and fits; 4095 would become 4100 and does not fit, and 4096 is refused as a
    // result text before that.
    const struct {
        size_t length;  // of the new URL
        bool rewritten;
    } cases[] = {{4095 - 5, true}, {4095, false}, {4096, false}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.length);
        // The head plus enough 'p' characters to reach the wanted length.
        const std::string url = head + std::string(tc.length - head.size(), 'p');
        rules({"<pattern>.</pattern><replacement>" + url + "</replacement>"});
        request(kGet);
        section->redirect_do(conn, REDIRECT_MODE_REQUEST);
        if (tc.rewritten) {
            EXPECT_STREQ("b.example", conn->request->host);
            EXPECT_EQ(static_cast<size_t>(HEADER_URL_MAX), strlen(conn->request->url));
        } else {
            EXPECT_EQ(kUnchanged, target());
        }
    }
}

TEST_F(Redirects, UnknownVariableExpandsToNothingAndIsDefined) {
    // "@NOSUCH@" expands to nothing, and the variable is then defined with an empty value;
    // "@HTTP_HOST@" takes the value set below.
    rules({"<pattern>.</pattern><replacement>/v@NOSUCH@/@HTTP_HOST@</replacement>"});
    conn->variables["HTTP_HOST"] = "a.example";
    request(kGet);
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    EXPECT_STREQ("/v/a.example", conn->request->path);
    ASSERT_EQ(1u, conn->variables.count("NOSUCH"));
    EXPECT_EQ("", conn->variables["NOSUCH"]);
}

TEST_F(Redirects, PathOnlyRequests) {
    const char *const relative = "GET /old/page HTTP/1.1\r\nHost: a.example\r\n\r\n";
    rules({"<pattern>^/old/</pattern><replacement>/new/</replacement>"});
    request(relative);
    ASSERT_EQ(nullptr, conn->request->host);
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    // A path-only result keeps the request path-only: the host and URL stay absent and the port
    // shows as 80. The logged source is the bare path.
    EXPECT_EQ("http://(null):80/new/ type 3 url (null)", target());
    EXPECT_TRUE(testcfg::logged("request for /old/page to /new/"));

    // Given a host, the request becomes an absolute one with its URL.
    rules({"<pattern>^/old/(.*)</pattern><replacement>http://b.example/$1</replacement>"});
    request(relative);
    section->redirect_do(conn, REDIRECT_MODE_REQUEST);
    // A result that names a host turns the request into an absolute one, type 2, with port 80 and
    // a full URL.
    EXPECT_EQ("http://b.example:80/page type 2 url http://b.example:80/page", target());
}

TEST_F(Redirects, BypassAndDisabledSectionChangeNothing) {
    rules({"<pattern>.</pattern><replacement>/gone</replacement>"}, false);
    request(kGet);
    // A disabled section returns 0 and leaves the request alone.
    EXPECT_EQ(0, section->redirect_do(conn, REDIRECT_MODE_REQUEST));
    EXPECT_EQ(kUnchanged, target());

    rules({"<pattern>.</pattern><replacement>/gone</replacement>"});
    // Only the redirect bypass flag skips the rules; the cookie filter bypass below does not, and
    // the rewrite happens.
    conn->bypass = BYPASS_REDIRECT;
    EXPECT_EQ(0, section->redirect_do(conn, REDIRECT_MODE_REQUEST));
    EXPECT_EQ(kUnchanged, target());
    conn->bypass = BYPASS_COOKIE_FILTER;
    EXPECT_EQ(0, section->redirect_do(conn, REDIRECT_MODE_REQUEST));
    EXPECT_STREQ("/gone", conn->request->path);
}

struct LocationCase {
    const char *what;
    const char *rule;
    const char *location;
    const char *expected;
};

// In Location mode only rules with appliesto 0 or 2 act. A request rule leaves the Location as it
// is, even one that answers with 302, and a result with a line break is refused.
const LocationCase kLocations[] = {
    {"Location rule", "<pattern>^http://a\\.example/(.*)</pattern><replacement>https://a.example/$1</replacement>"
                      "<appliesto>0</appliesto>",
     "http://a.example/login?x=1", "https://a.example/login?x=1"},
    {"rule for both", "<pattern>old</pattern><replacement>/new</replacement><appliesto>2</appliesto>",
     "/old", "/new"},
    {"request rule", "<pattern>.</pattern><replacement>/new</replacement>", "/old", "/old"},
    {"302 request rule", "<pattern>.</pattern><replacement>/new</replacement><answer302>true</answer302>",
     "/old", "/old"},
    {"line break", "<pattern>.</pattern><replacement>/a\\nb</replacement><appliesto>0</appliesto>",
     "/old", "/old"},
};

TEST_F(Redirects, RewritesLocationsTable) {
    for (const LocationCase &tc : kLocations) {
        SCOPED_TRACE(tc.what);
        rules({tc.rule});
        request(kGet);
        location(tc.location);
        // Location mode returns 0, sends nothing and never touches the request, as the target()
        // check shows.
        EXPECT_EQ(0, section->redirect_do(conn, REDIRECT_MODE_LOCATION));
        EXPECT_STREQ(tc.expected, conn->response->location);
        EXPECT_EQ(kUnchanged, target());
    }
    EXPECT_TRUE(testcfg::logged("302 redirect for http://a.example/login?x=1 to "
                                "https://a.example/login?x=1"));
    EXPECT_EQ("", written());

    // No response, or one without a Location: nothing to do.
    http_header_free(conn->response);
    // With no response at all there is nothing to rewrite, and the call still returns 0.
    conn->response = nullptr;
    EXPECT_EQ(0, section->redirect_do(conn, REDIRECT_MODE_LOCATION));
}

struct AnswerCase {
    const char *what;
    const char *replacement;
    std::vector<const char *> commands;
    const char *location;
};

// URL commands become "xx--name." labels put before the host: after the scheme when there is one,
// at the start of a bare host. A path-only result carries none.
const AnswerCase kAnswers[] = {
    {"plain", "http://b.example/$1", {}, "http://b.example/x/y?q=1"},
    {"commands after the scheme", "http://b.example/$1", {"nofilter", "raw"},
     "http://xx--nofilter.xx--raw.b.example/x/y?q=1"},
    {"commands before a bare host", "b.example/$1", {"raw"}, "xx--raw.b.example/x/y?q=1"},
    {"path keeps no commands", "/$1", {"raw"}, "/x/y?q=1"},
};

TEST_F(Redirects, AnswersWith302Table) {
    for (const AnswerCase &tc : kAnswers) {
        SCOPED_TRACE(tc.what);
        rules({std::string("<pattern>^http://a\\.example/(.*)</pattern><replacement>") + tc.replacement +
               "</replacement><answer302>true</answer302>"});
        request(kGet);
        commands(tc.commands);
        // An answered redirect returns 1 and writes an empty-bodied 302 to the client, leaving the
        // request unchanged.
        EXPECT_EQ(1, section->redirect_do(conn, REDIRECT_MODE_REQUEST));
        const std::string reply = written();
        EXPECT_EQ(0u, reply.find("HTTP/1.1 302 Found\r\n")) << reply;
        EXPECT_NE(std::string::npos, reply.find("\r\nLocation: " + std::string(tc.location) + "\r\n"))
            << reply;
        EXPECT_NE(std::string::npos, reply.find("\r\nContent-Length: 0\r\n")) << reply;
        EXPECT_NE(std::string::npos, reply.find("\r\nConnection: keep-alive\r\n")) << reply;
        EXPECT_EQ(kUnchanged, target());
    }
    EXPECT_TRUE(testcfg::logged("sent 302 redirect for request for http://a.example/x/y?q=1 to "
                                "http://b.example/x/y?q=1"));
}

TEST_F(Redirects, AnsweredLocationIsCutTo1023Characters) {
    rules({"<pattern>^.*$</pattern><replacement>http://b.example/$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0"
           "$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0"
           "</replacement><answer302>true</answer302>"});
    request(kGet);
    EXPECT_EQ(1, section->redirect_do(conn, REDIRECT_MODE_REQUEST));
    const std::string reply = written();
    const size_t at = reply.find("\r\nLocation: ");
    ASSERT_NE(std::string::npos, at);
    // 12 is the length of "\r\nLocation: ", so from is where the value starts; it must run exactly
    // REDIRECT_URL_MAX characters to the next line end.
    const size_t from = at + 12;
    EXPECT_EQ(static_cast<size_t>(REDIRECT_URL_MAX), reply.find("\r\n", from) - from);
}

TEST_F(Redirects, UpdateKeepsDisabledRulesAndCopiesOutliveTheirSource) {
    // The second rule is disabled and its pattern "(" does not compile, yet the rule is still kept
    // in the list.
    rules({"<comment>one</comment><pattern>a</pattern>",
           "<comment>two</comment><enabled>false</enabled><pattern>(</pattern>"});
    std::unique_ptr<Redirect> copy;
    {
        // The rules are read only while the guard holds the section; it is released at the closing
        // brace, before rules() reloads.
        SectionReadGuard g(*section);
        ASSERT_EQ(2u, section->rules.size());
        const Redirect &first = section->rules.front();
        EXPECT_EQ("one", first.comment);
        EXPECT_TRUE(first.pattern_re.present());
        EXPECT_FALSE(section->rules.back().pattern_re.present());
        EXPECT_EQ(0, section->rules.back().enabled);
        copy = std::make_unique<Redirect>(first);
    }
    rules({});  // the rule the copy came from is gone
    ASSERT_TRUE(copy->pattern_re.present());
    // The pattern "a" finds "A" in "xAy", so matching ignores case; the copy's compiled pattern
    // still works after the rule it came from was removed.
    RegMatch m = copy->pattern_re.exec("xAy");
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("A", m->substrings[0]);
}

}  // namespace
