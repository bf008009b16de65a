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
    std::string header(const std::string &name) const {
        const std::string key = "\r\n" + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return "(none)";
        at += key.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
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

TEST_F(WebInterface, SectionPageEditSaveAndExport) {
    ASSERT_TRUE(proxy.start()) << proxy.log();
    Reply page = ask(proxy, "/config?section=templates");
    EXPECT_EQ(200, page.status);
    EXPECT_TRUE(has(page.body, "templates section</td>")) << page.body;
    EXPECT_TRUE(has(page.body, "config?section=templates&amp;subsection=template&amp;dialog=show\">Add</a>"));

    // An entry added through the editor is in effect at once.
    const std::string file = proxy.dir.write("greeting.txt", "hello from a template\n");
    Reply added = ask(proxy, "/config", kOwnReferer, add_template("greeting", file));
    EXPECT_EQ(200, added.status);
    EXPECT_TRUE(has(added.body, "<td>greeting</td>")) << added.body;
    Reply greeting = ask(proxy, "/template/greeting", nullptr);
    EXPECT_EQ(200, greeting.status);
    EXPECT_EQ("text/plain", greeting.header("Content-Type"));
    EXPECT_EQ("hello from a template\n", greeting.body);

    // Editing it through its own dialog: the new page is served at once.
    const std::string link = "subsection=template&amp;dialog=show&amp;id=";
    size_t at = added.body.rfind(link);
    ASSERT_NE(std::string::npos, at);
    const std::string id = std::to_string(atoi(added.body.c_str() + at + link.size()));
    Reply dialog = ask(proxy, "/config?section=templates&subsection=template&dialog=show&id=" + id);
    EXPECT_TRUE(has(dialog.body, "name=\"id\" value=\"" + id + "\"")) << dialog.body;
    EXPECT_TRUE(has(dialog.body, "name=\"F3\" value=\"greeting\""));
    const std::string other = proxy.dir.write("welcome.txt", "welcome, edited\n");
    std::string edit = add_template("greeting", other);
    edit.replace(edit.find("action=add"), 10, "action=edit&id=" + id);
    Reply edited = ask(proxy, "/config", kOwnReferer, edit);
    EXPECT_TRUE(has(edited.body, "<td>" + other + "</td>")) << edited.body;
    EXPECT_EQ("welcome, edited\n", ask(proxy, "/template/greeting", nullptr).body);

    // Saved into the configuration file, and loaded again from it.
    const std::string config = proxy.dir.file("velkaro.xml");
    Reply saved = ask(proxy, "/save", kOwnReferer, "filename=" + config);
    EXPECT_TRUE(has(saved.body, "File saved")) << saved.body;
    EXPECT_TRUE(has(harness::read_file(config), "<file>" + other + "</file>"));
    Reply loaded = ask(proxy, "/load", kOwnReferer, "overwrite=yes&filename=" + config);
    EXPECT_TRUE(has(loaded.body, "File loaded")) << loaded.body;
    Reply broken = ask(proxy, "/load", kOwnReferer,
                       "overwrite=yes&filename=" + proxy.dir.write("broken.xml", "<velkaro>"));
    EXPECT_TRUE(has(broken.body, "Load failed"));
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

TEST_F(WebInterface, ForeignRefererChangesNothing) {
    ASSERT_TRUE(proxy.start()) << proxy.log();
    const std::string file = proxy.dir.write("sneaky.txt", "sneaky\n");
    Reply reply = ask(proxy, "/config", "http://elsewhere.test/form", add_template("sneaky", file));
    EXPECT_EQ(200, reply.status);
    EXPECT_TRUE(has(reply.body, "Select a Section to Configure"));
    EXPECT_TRUE(proxy.logged("web interface request from invalid referer (http://elsewhere.test/form)"))
        << proxy.log();
    Reply none = ask(proxy, "/config", nullptr, add_template("sneaky", file));
    EXPECT_TRUE(proxy.logged("web interface request without referer")) << proxy.log();
    EXPECT_FALSE(has(ask(proxy, "/xml", nullptr).body, "<name>sneaky</name>"));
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
