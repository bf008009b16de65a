// The web administration interface of the running program, reached through
// the proxy as a proxy request for the reserved host name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

const char kHost[] = "velkaro.proxy";
const char kOwnReferer[] = "http://velkaro.proxy/config";

struct Reply {
    std::string head, body;
    int status = 0;
    std::string header(const std::string &name) const { return harness::head_field(head, name); }
};

Reply parse(const std::string &raw) {
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    if (r.head.compare(0, 9, "HTTP/1.1 ") == 0) r.status = atoi(r.head.c_str() + 9);
    return r;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// One request for path on the interface; the connection closes after it.
Reply ask(const harness::Proxy &proxy, const std::string &path, const char *referer = kOwnReferer,
          const std::string &post = "", const std::string &extra = "") {
    std::string request = std::string(post.empty() ? "GET" : "POST") + " http://" + kHost + path +
                          " HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n" + extra;
    if (referer != nullptr) request += std::string("Referer: ") + referer + "\r\n";
    if (!post.empty())
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(post.size()) + "\r\n";
    request += "\r\n" + post;
    return parse(harness::http_raw(proxy.port, request));
}

// The form token a page carries ("" when none).
std::string token_of(const Reply &page) {
    const std::string mark = "name=\"token\" value=\"";
    size_t at = page.body.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return page.body.substr(at, page.body.find('"', at) - at);
}

// Sends a form as the interface's own page would: the token of the page at
// form_page, then the POST from that page.
Reply act(const harness::Proxy &proxy, const std::string &path, const std::string &body,
          const std::string &extra = "", const std::string &form_page = "/config") {
    const std::string token = token_of(ask(proxy, form_page, kOwnReferer, "", extra));
    EXPECT_FALSE(token.empty());
    return ask(proxy, path, kOwnReferer, body + "&token=" + token, extra);
}

// The bundled configuration with the interface credentials of its one
// access entry set.
std::string config_with_login(const std::string &user, const std::string &password) {
    std::string text = harness::bundled_config();
    for (const char *field : {"interfaceuser", "interfacepassword"}) {
        std::string open = std::string("<") + field + ">";
        std::string close = std::string("</") + field + ">";
        size_t at = text.find(open);
        size_t end = text.find(close);
        EXPECT_LT(at, end) << field;
        if (at < end)
            text.replace(at, end - at, open + (field[9] == 'u' ? user : password));
    }
    return text;
}

// A form that adds a template called name, read from file.
std::string add_template(const std::string &name, const std::string &file) {
    return "section=templates&subsection=template&action=add&F0=true&F1=added&F2=&F3=" + name +
           "&F4=" + file + "&F5=text%2Fplain&F6=-1&F7=file&F8=false";
}

class WebInterface : public ::testing::Test {
protected:
    void TearDown() override {
        proxy.stop();
        EXPECT_FALSE(harness::has_fatal_marks(proxy.log())) << proxy.log();
    }
    harness::Proxy proxy;
};

TEST_F(WebInterface, LoginFormThenPages) {
    ASSERT_TRUE(proxy.start(config_with_login("admin", "s3cret"))) << proxy.log();
    Reply first = ask(proxy, "/config");
    EXPECT_EQ(200, first.status);
    EXPECT_TRUE(has(first.body, "Web interface login"));
    EXPECT_FALSE(has(first.body, "Select a Section to Configure"));

    Reply wrong = ask(proxy, "/config", kOwnReferer, "username=admin&password=guess");
    EXPECT_TRUE(has(wrong.body, "Web interface login"));
    EXPECT_TRUE(has(wrong.body, "Wrong user name or password"));

    // Right credentials from a foreign page: its arguments are not taken.
    Reply foreign = ask(proxy, "/config", "http://elsewhere.test/", "username=admin&password=s3cret");
    EXPECT_TRUE(has(foreign.body, "Web interface login"));

    Reply in = ask(proxy, "/config", kOwnReferer, "username=admin&password=s3cret");
    EXPECT_EQ(200, in.status);
    EXPECT_TRUE(has(in.body, "Select a Section to Configure")) << in.body;
    EXPECT_TRUE(has(in.body, "<a href=\"connections\">Active connections</a>"));
    const std::string cookie = in.header("Set-Cookie");
    EXPECT_NE("(none)", cookie);

    // The cookie logs in from then on, when the cookie parser is there.
    size_t semicolon = cookie.find(';');
    if (semicolon != std::string::npos && cookie.compare(0, 6, "login=") == 0) {
        Reply page = ask(proxy, "/config?section=general", kOwnReferer, "",
                         "Cookie: " + cookie.substr(0, semicolon) + "\r\n");
        EXPECT_TRUE(has(page.body, "general section</td>")) << page.body;
        EXPECT_NE("(none)", page.header("Set-Cookie"));
    }
}

// The login form posts to the page's own path, whatever that path is: a
// link that opens the interface at a path beginning "//" or "/\" must not
// make the form send the credentials to the host that path names.
TEST_F(WebInterface, LoginFormPostsOnlyToTheInterface) {
    ASSERT_TRUE(proxy.start(config_with_login("admin", "s3cret"))) << proxy.log();
    struct Case {
        const char *path;
        bool host_line;  // asked with the Host line naming the interface, not a proxy request
    };
    const Case cases[] = {
        {"/config", false},
        {"//elsewhere.test/x", false},
        {"/\\elsewhere.test/x", false},
        {"//elsewhere.test/", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.path);
        const std::string by_host = std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: " + kHost +
                                    "\r\nConnection: close\r\n\r\n";
        Reply page = tc.host_line ? parse(harness::http_raw(proxy.port, by_host)) : ask(proxy, tc.path, nullptr);
        const std::string mark = "<form action=\"";
        const size_t at = page.body.find(mark);
        ASSERT_NE(std::string::npos, at) << page.body;
        const size_t start = at + mark.size();
        const std::string action = page.body.substr(start, page.body.find('"', start) - start);
        // An absolute path, never a reference that names another host, and
        // the page's own path once the browser has resolved the dot segment.
        EXPECT_EQ('/', action[0]) << action;
        EXPECT_TRUE(action.size() < 2 || (action[1] != '/' && action[1] != '\\')) << action;
        const std::string path = action.compare(0, 2, "/.") == 0 ? action.substr(2) : action;
        EXPECT_EQ(tc.path, path);
    }
}

TEST_F(WebInterface, SectionPageEditSaveAndExport) {
    ASSERT_TRUE(proxy.start()) << proxy.log();
    Reply page = ask(proxy, "/config?section=templates");
    EXPECT_EQ(200, page.status);
    EXPECT_TRUE(has(page.body, "templates section</td>")) << page.body;
    EXPECT_TRUE(has(page.body, "config?section=templates&amp;subsection=template&amp;dialog=show\">Add</a>"));

    // An entry added through the editor is in effect at once; the answer
    // sends the browser on to the section page.
    const std::string file = proxy.dir.write("greeting.txt", "hello from a template\n");
    Reply added = act(proxy, "/config", add_template("greeting", file));
    EXPECT_EQ(303, added.status);
    EXPECT_EQ("config?section=templates", added.header("Location"));
    Reply shown = ask(proxy, "/config?section=templates");
    EXPECT_TRUE(has(shown.body, "<td>greeting</td>")) << shown.body;
    Reply greeting = ask(proxy, "/template/greeting", nullptr);
    EXPECT_EQ(200, greeting.status);
    EXPECT_EQ("text/plain", greeting.header("Content-Type"));
    EXPECT_EQ("hello from a template\n", greeting.body);

    // Editing it through its own dialog: the new page is served at once.
    const std::string mark = "<input type=\"hidden\" name=\"id\" value=\"";
    size_t at = shown.body.rfind(mark);
    ASSERT_NE(std::string::npos, at);
    const std::string id = std::to_string(atoi(shown.body.c_str() + at + mark.size()));
    Reply dialog = ask(proxy, "/config?section=templates&subsection=template&dialog=show&id=" + id);
    EXPECT_TRUE(has(dialog.body, "name=\"id\" value=\"" + id + "\"")) << dialog.body;
    EXPECT_TRUE(has(dialog.body, "name=\"F3\" value=\"greeting\""));
    const std::string other = proxy.dir.write("welcome.txt", "welcome, edited\n");
    std::string edit = add_template("greeting", other);
    edit.replace(edit.find("action=add"), 10, "action=edit&id=" + id);
    EXPECT_EQ(303, act(proxy, "/config", edit).status);
    EXPECT_TRUE(has(ask(proxy, "/config?section=templates").body, "<td>" + other + "</td>"));
    EXPECT_EQ("welcome, edited\n", ask(proxy, "/template/greeting", nullptr).body);

    // Saved into the configuration file, and loaded again from it.
    const std::string config = proxy.dir.file("velkaro.xml");
    Reply saved = act(proxy, "/save", "filename=" + config);
    EXPECT_EQ("save?result=saved", saved.header("Location"));
    EXPECT_TRUE(has(ask(proxy, "/save?result=saved").body, "File saved"));
    EXPECT_TRUE(has(harness::read_file(config), "<file>" + other + "</file>"));
    EXPECT_EQ("load?result=loaded", act(proxy, "/load", "overwrite=yes&filename=" + config).header("Location"));
    Reply broken = act(proxy, "/load", "overwrite=yes&filename=" + proxy.dir.write("broken.xml", "<velkaro>"));
    EXPECT_EQ("load?result=failed&reason=notxml", broken.header("Location"));
    EXPECT_EQ("welcome, edited\n", ask(proxy, "/template/greeting", nullptr).body);

    // The export is the running configuration; its end is the end of the
    // connection.
    Reply xml = ask(proxy, "/xml", nullptr);
    EXPECT_EQ(200, xml.status);
    EXPECT_EQ("text/xml", xml.header("Content-Type"));
    EXPECT_EQ("(none)", xml.header("Content-Length"));
    EXPECT_EQ("close", xml.header("Connection"));
    EXPECT_NE("(none)", xml.header("Last-Modified"));
    EXPECT_TRUE(has(xml.body, "<name>greeting</name>")) << xml.body;
    EXPECT_TRUE(has(xml.body, "</velkaro>"));
}

// The bundled host name is localhost: a page on any other port of it, or
// any request that cannot show the form's token, changes nothing.
TEST_F(WebInterface, ForeignPagesAndMissingTokensChangeNothing) {
    ASSERT_TRUE(proxy.start()) << proxy.log();
    const std::string file = proxy.dir.write("sneaky.txt", "sneaky\n");
    const std::string token = token_of(ask(proxy, "/config"));
    ASSERT_FALSE(token.empty());
    struct Case {
        const char *referer;
        std::string body;
        const char *log;
    };
    const Case cases[] = {
        {"http://elsewhere.test/form", add_template("sneaky", file),
         "web interface request from invalid referer (http://elsewhere.test/form)"},
        {"http://localhost:8081/", add_template("sneaky", file) + "&token=" + token,
         "web interface request from invalid referer (http://localhost:8081/)"},
        {nullptr, add_template("sneaky", file), "web interface request without referer"},
        {kOwnReferer, add_template("sneaky", file), "web interface request with a missing or wrong form token"},
        {kOwnReferer, add_template("sneaky", file) + "&token=" + std::string(token.size(), '0'),
         "missing or wrong form token"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.referer != nullptr ? tc.referer : "(none)");
        Reply reply = ask(proxy, "/config", tc.referer, tc.body);
        EXPECT_EQ(200, reply.status);
        EXPECT_TRUE(has(reply.body, "Action refused")) << reply.body;
        EXPECT_TRUE(proxy.logged(tc.log)) << proxy.log();
    }
    // A link never acts, whatever page it is on.
    Reply link = ask(proxy, "/log?size=77", kOwnReferer);
    EXPECT_TRUE(has(link.body, "Action refused"));
    EXPECT_TRUE(has(link.body, "name=\"size\" size=\"10\" value=\"1000\"")) << link.body;
    EXPECT_FALSE(has(ask(proxy, "/xml", nullptr).body, "<name>sneaky</name>"));
}

// A configuration file holding Latin-1 text, as earlier builds wrote it,
// loads; the page shows the text, and saving writes the same bytes.
TEST_F(WebInterface, Latin1ConfigurationLoadsAndSavesByteForByte) {
    std::string config = harness::bundled_config();
    const std::string from = "<comment>This host</comment>";
    ASSERT_NE(std::string::npos, config.find(from));
    config.replace(config.find(from), from.size(), "<comment>Caf\xE9 Z\xFCrich \xA9</comment>");
    ASSERT_TRUE(proxy.start(config)) << proxy.log();
    Reply page = ask(proxy, "/config?section=access");
    EXPECT_TRUE(has(page.body, "<td>Caf\xC3\xA9 Z\xC3\xBC" "rich \xC2\xA9</td>")) << page.body;

    const std::string first = proxy.dir.file("first.xml");
    EXPECT_EQ("save?result=saved", act(proxy, "/save", "filename=" + first).header("Location"));
    const std::string saved = harness::read_file(first);
    EXPECT_TRUE(has(saved, "<comment>Caf\xE9 Z\xFCrich \xA9</comment>")) << saved;

    // The entry sent back through its form untouched keeps its bytes; what
    // was saved loads again and is saved again unchanged.
    Reply entry = ask(proxy, "/config?section=access");
    const std::string mark = "<input type=\"hidden\" name=\"id\" value=\"";
    const size_t at = entry.body.find(mark);
    ASSERT_NE(std::string::npos, at) << entry.body;
    const std::string id = std::to_string(atoi(entry.body.c_str() + at + mark.size()));
    Reply dialog = ask(proxy, "/config?section=access&subsection=allow&dialog=show&id=" + id);
    EXPECT_TRUE(has(dialog.body, "value=\"Caf\xC3\xA9 Z\xC3\xBC" "rich \xC2\xA9\"")) << dialog.body;
    std::string form = "section=access&subsection=allow&action=edit&id=" + id +
                       "&F0=true&F1=Caf%C3%A9+Z%C3%BCrich+%C2%A9&F2=false&F3=&F4=&F5=127.0.0.0-127.255.255.255"
                       "&F6=false&F7=&F8=&F9_interface=on&F9_proxy=on&F9_transparent=on&F9_hostheader=on"
                       "&F9_connect=on&F9_bypass=on&F9_urlcommands=on&F10=0&F11=&F12=&F13=";
    EXPECT_EQ(303, act(proxy, "/config", form).status);
    const std::string edited = proxy.dir.file("edited.xml");
    EXPECT_EQ("save?result=saved", act(proxy, "/save", "filename=" + edited).header("Location"));
    EXPECT_EQ(saved, harness::read_file(edited));
    proxy.stop();
    harness::Proxy again;
    ASSERT_TRUE(again.start(saved)) << again.log();
    const std::string second = again.dir.file("second.xml");
    EXPECT_EQ("save?result=saved", act(again, "/save", "filename=" + second).header("Location"));
    EXPECT_EQ(saved, harness::read_file(second));
    again.stop();
    EXPECT_FALSE(harness::has_fatal_marks(again.log())) << again.log();
}

TEST_F(WebInterface, PathPrefixFormAndRedirect) {
    ASSERT_TRUE(proxy.start()) << proxy.log();
    std::string raw = harness::http_raw(
        proxy.port, std::string("GET /") + kHost + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    Reply redirect = parse(raw);
    EXPECT_EQ(302, redirect.status) << raw;
    EXPECT_EQ(std::string(kHost) + "/", redirect.header("Location"));
    raw = harness::http_raw(proxy.port, std::string("GET /") + kHost +
                                            "/config HTTP/1.1\r\nConnection: close\r\n\r\n");
    Reply page = parse(raw);
    EXPECT_EQ(200, page.status) << raw;
    EXPECT_TRUE(has(page.body, "Select a Section to Configure"));
}


TEST_F(WebInterface, StatusPagesAfterLogin) {
    ASSERT_TRUE(proxy.start(config_with_login("admin", "s3cret"))) << proxy.log();
    Reply before = ask(proxy, "/connections", nullptr);
    EXPECT_TRUE(has(before.body, "Web interface login"));
    EXPECT_FALSE(has(before.body, "Transferring"));

    Reply in = ask(proxy, "/connections", kOwnReferer, "username=admin&password=s3cret");
    EXPECT_EQ(200, in.status);
    // The request that draws the page is itself being served.
    EXPECT_TRUE(has(in.body, "<b>Transferring</b>")) << in.body;
    EXPECT_TRUE(has(in.body, "<td>POST</td><td>http://velkaro.proxy:80/connections</td>")) << in.body;
    EXPECT_TRUE(has(in.body, "<b>Client pool</b>"));
    const std::string cookie = in.header("Set-Cookie");
    const size_t semicolon = cookie.find(';');
    ASSERT_NE(std::string::npos, semicolon) << cookie;
    const std::string login = "Cookie: " + cookie.substr(0, semicolon) + "\r\n";

    // The log page finds the line of the refused login above.
    Reply log = ask(proxy, "/log?pattern=without+referer", kOwnReferer, "", login);
    EXPECT_EQ(200, log.status);
    EXPECT_TRUE(has(log.body, "Regular expression match"));
    EXPECT_TRUE(has(log.body, "web interface request without referer")) << log.body;
    EXPECT_FALSE(has(log.body, "invalid referer"));

    Reply headers = ask(proxy, "/headers", kOwnReferer, "", login + "X-Probe: <b>bold</b>\r\n");
    EXPECT_TRUE(has(headers.body, "<td>X-Probe</td><td>&lt;b&gt;bold&lt;/b&gt;</td>")) << headers.body;
}

}  // namespace
