/*
 * Tests the template section: built-in pages, configured templates read from files or run as
 * programs, variable substitution with HTML escaping, and the HTTP response that send writes to
 * the client. The Templates fixture loads section.xml, builds a TemplateSection and a connection
 * whose client is one end of a Unix socket pair, and reads the other end to see exactly what was
 * sent. templates() loads a configuration into the section. get returns a page buffer, while send
 * writes a header and page and fills the connection's log fields. TearDown releases the client
 * socket, the response header, the connection, the peer and the section, in that order.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "profiles.h"
#include "socket.h"
#include "templates.h"

namespace {

// Builds a path under the source tree's conf directory, such as conf("section.xml").
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// A response as the client read it.
struct Reply {
    // Every byte read from the peer, before any splitting.
    std::string raw;
    // The status line and headers up to and including the last header's CRLF, so header() can also
    // find the last header.
    std::string head;
    // Everything after the first blank line.
    std::string body;
    // Stays 0 when no blank line was read or the head does not start with "HTTP/1.1 ".
    int status = 0;
    // Finds the first line "Name: value" after a line break, case-sensitively and with exactly one
    // space, so the status line never matches; for example, a head of "HTTP/1.1 200
    // OK\r\nContent-Type: text/html\r\n" gives "text/html" for Content-Type. "(none)" stands for a
    // header that is absent.
    std::string header(const std::string &name) const {
        const std::string key = "\r\n" + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return "(none)";
        at += key.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// The bundled section file, the templates section built from it, and one
// connection whose client is the near end of a socket pair.
class Templates : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        section = new TemplateSection;
        int fds[2];
        // fds[0] becomes the connection's client and is deleted in TearDown; fds[1] is the test's
        // raw end, read by read_reply.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn = connection_new();
        conn->client = new Socket(fds[0]);
        peer = fds[1];
        // With keepalive_client set, send writes keep-alive connection headers;
        // ResponseOfTheConnectionKept clears it to get "close".
        conn->keepalive_client = 1;
    }
    void TearDown() override {
        delete conn->client;
        conn->client = nullptr;
        http_header_free(conn->response);
        conn->response = nullptr;
        connection_free(conn);
        // peer may already be -1 after NoClientNoPage closed it, in which case close simply fails
        // with EBADF.
        close(peer);
        delete section;
        ConfigTest::TearDown();
    }
    // Loads templates (each a run of field elements; the flags after them
    // fill what a template leaves out) with the given directory.
    void templates(std::initializer_list<std::string> list, const std::string &directory = "") {
        // The directory is empty by default, which leaves only absolute file names and program
        // command lines usable.
        std::string text = "<velkaro><templates><directory>" + directory + "</directory>";
        for (const std::string &t : list)
            text += "<template>" + t +
                    "<enabled>true</enabled><code>-1</code><type>file</type><parse>true</parse></template>";
        text += "</templates></velkaro>";
        // Each call replaces the section's templates with this document through load mode 1.
        section->load(config_doc(text), 1);
    }
    // Everything the proxy has written so far; bounded: send has flushed
    // before it returned, so the bytes are there or never come.
    Reply read_reply() {
        Reply r;
        char buf[4096];
        for (int i = 0; i < 10000; i++) {
            // MSG_DONTWAIT makes the read return at once, and the first empty, failed or
            // would-block read ends the loop. The 10000 reads of 4096 bytes only bound the loop.
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            r.raw.append(buf, (size_t)n);
        }
        // The first blank line splits head from body; without one, only raw is filled.
        size_t end = r.raw.find("\r\n\r\n");
        if (end == std::string::npos) return r;
        r.head = r.raw.substr(0, end + 2);
        r.body = r.raw.substr(end + 4);
        // atoi reads the digits after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
        if (r.head.compare(0, 9, "HTTP/1.1 ") == 0) r.status = atoi(r.head.c_str() + 9);
        return r;
    }
    bool nothing_written() {
        // A zero timeout asks only whether bytes are readable right now, so 0 means that nothing
        // is waiting.
        struct pollfd p = {peer, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    std::string page_text(const std::string &name, int *code = nullptr) {
        std::unique_ptr<Filebuf> page = section->get(conn, name, code);
        // "(null)" marks the absence of a page; a page with null data is read as empty text.
        return page == nullptr ? "(null)" : std::string(page->data != nullptr ? page->data : "", page->size);
    }
    TemplateSection *section = nullptr;
    CONNECTION_T *conn = nullptr;
    int peer = -1;
    testcfg::TempDir dir;
};

// The variables are put into the connection before the send; title and message are substrings the
// page must contain.
struct BuiltinCase {
    const char *name;
    int status;
    std::map<std::string, std::string> variables;
    const char *title;
    const char *message;
};

// The status is what the caller passes to send, and the reply must carry it, since no configured
// template overrides these pages here.
const BuiltinCase kBuiltins[] = {
    {"unknown", 500, {}, "Error", "<tr><td>Error</td></tr>"},
    {"badrequest", 400, {}, "Bad Request", "<tr><td>Bad Request</td></tr>"},
    {"badresponse", 400, {}, "Bad Response", "<tr><td>Bad Response</td></tr>"},
    {"nodns", 503, {{"HTTP_HOST", "nowhere.test"}}, "DNS Lookup failed", "DNS Lookup for nowhere.test failed"},
    {"nofile", 404, {{"HTTP_FILE", "/pub/x.tgz"}}, "File not found", "/pub/x.tgz not found"},
    {"nocache", 504, {{"URL", "http://a.test/"}}, "Cache file not found", "http://a.test/ not found"},
    {"noconnect", 503, {{"HTTP_HOST", "a.test"}, {"HTTP_PORT", "81"}}, "Connection failed",
     "Connection to a.test:81 failed"},
    {"blocked", 200, {{"URL", "http://a.test/x"}}, "Page Blocked", "http://a.test/x is blocked"},
    {"blacklisted", 404, {{"URL", "http://a.test/"}, {"CATEGORY", "games"}}, "Page blacklisted",
     "http://a.test/ is in the blacklisted games category"},
    {"virus", 200, {{"AVSCANNER", "ClamAV"}, {"VIRUSNAME", "Eicar-Test"}}, "Virus",
     "ClamAV detected:<font color=\"red\"> Eicar-Test </font>"},
    {"badprotocol", 501, {}, "Protocol not implemented", "<tr><td>Protocol not implemented</td></tr>"},
    {"noaccess", 403, {}, "Access denied", "<tr><td>Access denied</td></tr>"},
    {"badauth", 401, {}, "Authorization failed", "<tr><td>Authorization failed</td></tr>"},
    {"downloadlimit", 200, {{"DOWNLOADLIMIT", "1000"}}, "Download transfer limit exceeded",
     "You have exceeded your download limit of 1000 bytes"},
    {"uploadlimit", 200, {{"UPLOADLIMIT", "2000"}}, "Upload transfer limit exceeded",
     "You have exceeded your upload limit of 2000 bytes"},
    {"maxrequests", 404, {}, "Request limit exceeded", "<tr><td>Request limit exceeded</td></tr>"},
    {"imgfilter", 200, {{"IMAGESCORE", "71"}, {"IMAGETHRESHOLD", "50"}}, "Possible pornographic image",
     "Possible porn detected, scored 71 with a threshold of 50"},
    {"downloading", 200, {{"URL", "http://a.test/big"}, {"TRANSFERRED", "10"}, {"SIZE", "99"}},
     "Download in progress", "Transferred 10 of 99 bytes"},
};

TEST_F(Templates, BuiltinPagesSendWithStatusAndVariables) {
    for (const BuiltinCase &tc : kBuiltins) {
        SCOPED_TRACE(tc.name);
        // Variables and log are reset for each case, so no value from an earlier page leaks into
        // the next.
        conn->variables = tc.variables;
        conn->log.Reset();
        ASSERT_EQ(1, section->send(tc.name, conn, tc.status));
        Reply r = read_reply();
        EXPECT_EQ(tc.status, r.status);
        EXPECT_EQ("text/html", r.header("Content-Type"));
        EXPECT_EQ("no-cache", r.header("Cache-Control"));
        EXPECT_EQ("keep-alive", r.header("Connection"));
        EXPECT_EQ("keep-alive", r.header("Proxy-Connection"));
        // The length header must match the body actually read, byte for byte.
        EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
        // The document type first, the stylesheet inside the head.
        EXPECT_EQ(0u, r.body.find("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\""));
        EXPECT_LT(r.body.find("<head>"), r.body.find("<style type=\"text/css\">"));
        EXPECT_LT(r.body.find("<style type=\"text/css\">"), r.body.find("</head>"));
        EXPECT_NE(std::string::npos, r.body.find(std::string("<title>") + tc.title + "</title>"));
        EXPECT_NE(std::string::npos, r.body.find(tc.message)) << r.body;
        EXPECT_NE(std::string::npos, r.body.find("<img src=\"/template/logo\""));
        EXPECT_NE(std::string::npos, r.body.find("<base href=\"http://velkaro.proxy/\">"));
        // Variables are written as @NAME@ in the pages, so any '@' left in the body would be an
        // unreplaced variable.
        EXPECT_EQ(std::string::npos, r.body.find('@')) << "every variable is replaced";
        // send fills the connection's access log: peer "velkaro", the sent status, the body size
        // and the MIME type.
        EXPECT_EQ(2, conn->log.cachecode_value);
        EXPECT_EQ(1, conn->log.peercode_value);
        EXPECT_EQ("velkaro", conn->log.peer);
        EXPECT_EQ(tc.status, conn->log.status);
        EXPECT_EQ((int64_t)r.body.size(), conn->log.size);
        EXPECT_EQ("text/html", conn->log.mime);
    }
}

TEST_F(Templates, ProgressPageRefreshesToItsUrl) {
    conn->variables = {{"URL", "http://a.test/big?x=1&y=2"}};
    // The URL's "&" becomes "&amp;" inside the meta refresh attribute, while the rest of the URL
    // stays as it is.
    EXPECT_NE(std::string::npos,
              page_text("downloading").find("<meta http-equiv=\"Refresh\" content=\"1; URL=http://a.test/big?x=1&amp;y=2\">"));
}

// A built-in non-HTML page: its MIME type, an exact size or -1 when unchecked, GIF dimensions, and
// the bytes it starts with.
struct RowCase {
    const char *name;
    const char *mimetype;
    int size;        // -1: not fixed
    int width;       // GIF images only
    int height;
    const char *starts;
};

TEST_F(Templates, BuiltinPagesAreFoundInAnyCaseAndStatusesFindNone) {
    // Lookup ignores case, so "TinyGIF" finds tinygif, while a status such as "200" and a name
    // with a trailing space find nothing.
    std::unique_ptr<Filebuf> page = section->get(conn, "TinyGIF", nullptr);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(0, memcmp(page->data, "GIF89a", 6));
    EXPECT_EQ(nullptr, section->get(conn, "200", nullptr));
    EXPECT_EQ(nullptr, section->get(conn, "tinygif ", nullptr));
}

TEST_F(Templates, OtherBuiltinRows) {
    const RowCase rows[] = {
        {"tinygif", "image/gif", 43, 1, 1, "GIF89a"},
        {"logo1", "image/gif", -1, 195, 42, "GIF89a"},
        {"logo", "image/gif", -1, 195, 42, "GIF89a"},
        {"checkeredgif", "image/gif", 64, 4, 4, "GIF89a"},
        {"uparrow", "image/gif", -1, 27, 27, "GIF89a"},
        {"downarrow", "image/gif", -1, 27, 27, "GIF89a"},
        {"tinyswf", "application/x-shockwave", 327, 0, 0, "FWS"},
        {"empty", "text/plain", 0, 0, 0, ""},
        {"interface.css", "text/plain", -1, 0, 0, "<style type=\"text/css\">"},
        {"tooltip", "text/plain", -1, 0, 0, "<script type=\"text/javascript\">"},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", -1, 0, 0, "function FindProxyForURL(url, host)"},
        {"interfacehead", "text/html", -1, 0, 0, "<style type=\"text/css\">"},
    };
    // proxy.pac substitutes INTERFACE and PORT into its proxy line.
    conn->variables = {{"INTERFACE", "127.0.0.1"}, {"PORT", "3128"}};
    for (const RowCase &tc : rows) {
        SCOPED_TRACE(tc.name);
        std::unique_ptr<Filebuf> page = section->get(conn, tc.name, nullptr);
        ASSERT_NE(nullptr, page);
        ASSERT_NE(nullptr, page->type);
        EXPECT_STREQ(tc.mimetype, page->type);
        const std::string body(page->data != nullptr ? page->data : "", page->size);
        if (tc.size >= 0) {
            EXPECT_EQ(tc.size, page->size);
        }
        EXPECT_EQ(0u, body.find(tc.starts));
        if (tc.width > 0) {
            // Bytes 6 to 9 have to exist before the GIF logical screen size is read from them.
            ASSERT_GE(page->size, 10);
            const unsigned char *b = reinterpret_cast<const unsigned char *>(page->data);
            // GIF stores width and height little-endian; for example, 195 reads from bytes 0xC3,
            // 0x00. The final byte 0x3b is the GIF trailer.
            EXPECT_EQ(tc.width, b[6] | b[7] << 8);
            EXPECT_EQ(tc.height, b[8] | b[9] << 8);
            EXPECT_EQ(0x3b, b[page->size - 1]);
        }
        if (std::string(tc.name) == "tinyswf") {
            const unsigned char *b = reinterpret_cast<const unsigned char *>(page->data);
            // An SWF header holds the total file length little-endian in bytes 4 to 7, so it must
            // equal the fixed size of 327.
            EXPECT_EQ(327, b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24);
        }
    }
    EXPECT_NE(std::string::npos, page_text("proxy.pac").find("return \"PROXY 127.0.0.1:3128;DIRECT\";"));
    EXPECT_NE(std::string::npos, page_text("interfacehead").find("Velkaro "));
    // interfacehead is a head fragment that names the proxy but opens no html element.
    EXPECT_EQ(std::string::npos, page_text("interfacehead").find("<html>"));
    // Names compare without regard to case.
    EXPECT_EQ(page_text("tinygif"), page_text("TinyGIF"));
}

TEST_F(Templates, ConfiguredFileForMatchingProfiles) {
    // The file name is relative, so it is resolved against the template directory given without a
    // trailing slash.
    testcfg::write_file(dir.file("blocked.html"), "<p>@URL@ is not for you</p>");
    templates({"<profiles>kids</profiles><name>BLOCKED</name><file>blocked.html</file>"
               "<mimetype>text/html</mimetype><code>403</code>"},
              dir.path());
    conn->variables = {{"URL", "http://a.test/"}};

    // With no profile on the connection, the kids template does not apply, and the built-in page
    // goes out with the caller's status.
    ASSERT_EQ(1, section->send("blocked", conn, 200));
    Reply builtin = read_reply();
    EXPECT_EQ(200, builtin.status);
    EXPECT_NE(std::string::npos, builtin.body.find("http://a.test/ is blocked"));

    conn->profiles = {"kids"};
    // Once the connection has the kids profile, the configured file is used, and its code 403
    // replaces the caller's 200.
    ASSERT_EQ(1, section->send("blocked", conn, 200));
    Reply r = read_reply();
    EXPECT_EQ(403, r.status);
    EXPECT_EQ("<p>http://a.test/ is not for you</p>", r.body);
    EXPECT_EQ("text/html", r.header("Content-Type"));
    EXPECT_EQ(403, conn->log.status);
}

TEST_F(Templates, ConfiguredTemplateChoices) {
    testcfg::write_file(dir.file("plain.txt"), "@URL@ @MISSING@|");
    const std::string abs = dir.file("plain.txt");
    // Here the directory ends with a slash, and relative names still resolve against it. The nodns
    // case expects two spaces because HTTP_HOST is unset and is substituted as empty.
    templates({"<name>noaccess</name><code>403</code>",
               "<name>blocked</name><code>-1</code><file>" + abs + "</file><mimetype></mimetype>",
               "<name>literal</name><file>" + abs + "</file><parse>false</parse>",
               "<enabled>false</enabled><name>nodns</name><file>" + abs + "</file><code>410</code>",
               "<name>gone</name><file>missing.html</file><code>410</code>",
               "<name>relative</name><file>plain.txt</file>",
               "<name>nocode</name><file>plain.txt</file><code>0</code>"},
              dir.path() + "/");
    conn->variables = {{"URL", "http://a.test/"}};
    struct Case {
        const char *name;
        int status;        // asked by the caller
        int sent;          // status on the wire
        const char *body;  // exact, or a part of an HTML page
        const char *type;
    } cases[] = {
        // An empty file gives the built-in page with the template's code.
        {"noaccess", 200, 403, "<tr><td>Access denied</td></tr>", "text/html"},
        // Code -1 keeps the caller's status; no MIME type sends text/plain.
        {"blocked", 404, 404, "http://a.test/ |", "text/plain"},
        {"literal", 200, 200, "@URL@ @MISSING@|", "text/plain"},
        // A disabled template is passed over.
        {"nodns", 503, 503, "DNS Lookup for  failed", "text/html"},
        // A file that cannot be read is an empty page with the template's code.
        {"gone", 200, 410, "", "text/plain"},
        {"relative", 200, 200, "http://a.test/ |", "text/plain"},
        // A code that is no status leaves the caller's.
        {"nocode", 302, 302, "http://a.test/ |", "text/plain"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_EQ(1, section->send(tc.name, conn, tc.status));
        Reply r = read_reply();
        EXPECT_EQ(tc.sent, r.status);
        EXPECT_EQ(tc.type, r.header("Content-Type"));
        EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
        // HTML bodies are whole built-in pages, so only a part is checked; other bodies are
        // compared whole.
        if (std::string(tc.type) == "text/html") {
            EXPECT_NE(std::string::npos, r.body.find(tc.body)) << r.body;
        } else {
            EXPECT_EQ(tc.body, r.body);
        }
    }
    // An unknown variable enters the connection's variables empty.
    ASSERT_TRUE(conn->variables.count("MISSING"));
    EXPECT_EQ("", conn->variables["MISSING"]);
    // *code is set only when a configured template was taken.
    int code = 7;
    // badauth has no configured template, so code keeps its sentinel 7.
    ASSERT_NE(nullptr, section->get(conn, "badauth", &code));
    EXPECT_EQ(7, code);
    // The configured noaccess is found under "NoAccess" as well, and its code 403 is reported.
    ASSERT_NE(nullptr, section->get(conn, "NoAccess", &code));
    EXPECT_EQ(403, code);
    EXPECT_TRUE(testcfg::logged("missing.html"));
    EXPECT_TRUE(testcfg::logged("template nocode: 0 is no status code"));
}

TEST_F(Templates, HostileValuesEscapedInHtmlOnly) {
    // The value contains each character the escaping changes: a double quote, <, >, a single quote
    // and &.
    const std::string hostile = "http://a.test/\"><script>alert('x')</script>&";
    testcfg::write_file(dir.file("plain.txt"), "@URL@");
    testcfg::write_file(dir.file("page.html"), "<a href=\"@URL@\">@URL@</a>");
    templates({"<name>plain</name><file>plain.txt</file><mimetype>text/plain</mimetype>",
               "<name>page</name><file>page.html</file><mimetype>Text/HTML; charset=UTF-8</mimetype>"},
              dir.path());
    conn->variables = {{"URL", hostile}, {"HTTP_HOST", "<b>h</b>"}};
    // Built-in pages and HTML templates turn " > < ' & into &quot; &gt; &lt; &#39; &amp;.
    const std::string escaped = "http://a.test/&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;";

    const std::string blocked = page_text("blocked");
    EXPECT_NE(std::string::npos, blocked.find(escaped + " is blocked"));
    EXPECT_EQ(std::string::npos, blocked.find("<script>"));
    EXPECT_NE(std::string::npos, page_text("nodns").find("DNS Lookup for &lt;b&gt;h&lt;/b&gt; failed"));
    // The MIME type "Text/HTML; charset=UTF-8" still counts as HTML, despite its case and
    // parameter, so both the attribute and the text are escaped.
    EXPECT_EQ("<a href=\"" + escaped + "\">" + escaped + "</a>", page_text("page"));
    // A text/plain template gets the value unescaped.
    EXPECT_EQ(hostile, page_text("plain"));
    // The connection's own values stay as they came.
    EXPECT_EQ(hostile, conn->variables["URL"]);
}

TEST_F(Templates, ConfiguredStylesheetInEveryBuiltinPage) {
    testcfg::write_file(dir.file("site.css"), "<style>body { color: red; }</style>\n");
    // A template named interface.css replaces the built-in stylesheet; parse false keeps its text
    // as written.
    templates({"<name>interface.css</name><file>site.css</file><parse>false</parse>"}, dir.path());
    const std::string page = page_text("blocked");
    EXPECT_EQ(0u, page.find("<!DOCTYPE"));
    // The configured stylesheet sits right before the head closes, and the built-in one, with its
    // text/css type, is gone.
    EXPECT_NE(std::string::npos, page.find("<style>body { color: red; }</style>\n</head>"));
    EXPECT_EQ(std::string::npos, page.find("text/css"));
}

// The editor's entry lists and dialogs are told apart by these classes;
// the stylesheet gives each a rule.
TEST_F(Templates, StylesheetStylesTheClassesOfTheInterface) {
    const std::string css = page_text("interface.css");
    for (const char *cls : {"entrydialog", "entrydialoghead", "entrydialogfoot", "entryfieldodd",
                            "entryfieldeven", "entryeditdialog", "entryeditdialoghead",
                            "entryeditdialogfoot", "entryaction", "subsectionheader", "sectiondesc",
                            "listhead1", "topmenu", "menu", "checklist", "centerdialog", "ftphead",
                            "notice"}) {
        SCOPED_TRACE(cls);
        const std::string rule = std::string(".") + cls;
        bool found = false;
        for (size_t at = css.find(rule); at != std::string::npos && !found; at = css.find(rule, at + 1))
            found = strchr(" ,{", css[at + rule.size()]) != nullptr;
        EXPECT_TRUE(found) << css;
    }
}

TEST_F(Templates, UnknownNameSendsNothing) {
    int code = 5;
    EXPECT_EQ(nullptr, section->get(conn, "no-such-page", &code));
    EXPECT_EQ(5, code);
    Filebuf buffer;
    // insert on an unknown name returns 0 and leaves the buffer empty.
    EXPECT_EQ(0, section->insert(conn, &buffer, "no-such-page"));
    EXPECT_EQ(0, buffer.size);
    EXPECT_EQ(0, section->send("no-such-page", conn, 404));
    // A bare status name finds a page only when a template of that name is configured, as in
    // StatusTemplateReplacesThatStatus.
    EXPECT_EQ(0, section->send("404", conn, 404));
    EXPECT_TRUE(nothing_written());
    // Nothing went out, so the log's peer keeps "-".
    EXPECT_EQ("-", conn->log.peer);
}

TEST_F(Templates, StatusTemplateReplacesThatStatus) {
    testcfg::write_file(dir.file("404.html"), "gone: @URL@");
    // A configured template named after a status is used for that status; its text/html type makes
    // the URL below be escaped.
    templates({"<name>404</name><file>404.html</file><mimetype>text/html</mimetype>"}, dir.path());
    conn->variables = {{"URL", "http://a.test/<x>"}};
    ASSERT_EQ(1, section->send("404", conn, 404));
    Reply r = read_reply();
    EXPECT_EQ(404, r.status);
    EXPECT_EQ("gone: http://a.test/&lt;x&gt;", r.body);
}

TEST_F(Templates, HeadGetsHeaderWithLengthOnly) {
    conn->flags |= CONN_HEAD;
    ASSERT_EQ(1, section->send("blocked", conn, 200));
    Reply r = read_reply();
    EXPECT_EQ(200, r.status);
    // A HEAD request gets the length of the full page, well over 100 bytes, but no body bytes.
    EXPECT_GT(atoi(r.header("Content-Length").c_str()), 100);
    EXPECT_EQ("", r.body);
}

TEST_F(Templates, ResponseOfTheConnectionKept) {
    HEADER *own = http_header_parse_response("HTTP/1.1 502 Bad Gateway\r\nX-Own: 1\r\n\r\n");
    ASSERT_NE(nullptr, own);
    conn->response = own;
    conn->keepalive_client = 0;
    // The connection's own response is left as it is, same pointer and code 502, while the reply
    // is built separately with status 400 and without X-Own.
    ASSERT_EQ(1, section->send("badresponse", conn, 400));
    EXPECT_EQ(own, conn->response);
    EXPECT_EQ(502, own->code);
    Reply r = read_reply();
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("close", r.header("Connection"));
    EXPECT_EQ("close", r.header("Proxy-Connection"));
    EXPECT_EQ(std::string::npos, r.head.find("X-Own"));
}

TEST_F(Templates, NoClientNoPage) {
    // With CONN_NO_CLIENT, send reports 0 and writes nothing.
    conn->flags |= CONN_NO_CLIENT;
    EXPECT_EQ(0, section->send("blocked", conn, 200));
    EXPECT_TRUE(nothing_written());
    conn->flags &= ~CONN_NO_CLIENT;
    // A client that has gone gets nothing and the send says so.
    close(peer);
    peer = -1;
    EXPECT_EQ(0, section->send("blocked", conn, 200));
}

TEST_F(Templates, ProgramTemplateSendsWhatTheProgramWrites) {
    // The file is a command line; @URL@ is substituted into it, and printf itself turns \r\n into
    // CRLF. The header printed sets the status and type, and the text after the blank line becomes
    // the body.
    templates({"<name>blocked</name><file>/usr/bin/printf 'HTTP/1.1 200 OK\\r\\nContent-Type: "
               "text/plain\\r\\n\\r\\nno %s' @URL@</file><type>program</type>"});
    conn->variables["URL"] = "http://a.test/x";
    ASSERT_EQ(1, section->send("blocked", conn, 200));
    Reply r = read_reply();
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("text/plain", r.header("Content-Type"));
    EXPECT_EQ("no http://a.test/x", r.body);
}

TEST_F(Templates, ProgramThatCannotStartGivesNoPage) {
    templates({"<name>blocked</name><file>/nonexistent/program</file><type>program</type>"});
    // A program that cannot be run gives no page, so send returns 0, writes nothing and logs the
    // template and program.
    EXPECT_EQ(0, section->send("blocked", conn, 200));
    EXPECT_TRUE(nothing_written());
    EXPECT_TRUE(testcfg::logged("template blocked: program /nonexistent/program gave no page"));
}

TEST(TemplateProgram, OutputSplitsIntoHeaderAndPage) {
    struct Case {
        const char *output;
        const char *body;
        const char *type;  // null: none
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/x-report\r\nX-Other: 1\r\n\r\nline one\nline two",
         "line one\nline two", "text/x-report"},
        {"HTTP/1.0 403 Forbidden\r\n\r\n<b>no</b>", "<b>no</b>", nullptr},
        {"Status: odd\n\nbody", "body", nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "", "text/html"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.output);
        auto output = std::make_unique<Filebuf>();
        ASSERT_EQ(1, output->Add(tc.output, (int)strlen(tc.output)));
        std::unique_ptr<Filebuf> page = template_program_page(std::move(output));
        ASSERT_NE(nullptr, page);
        EXPECT_EQ(tc.body, std::string(page->data != nullptr ? page->data : "", page->size));
        if (tc.type == nullptr)
            EXPECT_EQ(nullptr, page->type);
        else
            EXPECT_STREQ(tc.type, page->type);
    }
    // Both a null buffer and an empty buffer give no page.
    EXPECT_EQ(nullptr, template_program_page(nullptr));
    EXPECT_EQ(nullptr, template_program_page(std::make_unique<Filebuf>()));
}

TEST_F(Templates, LongRelativePathRefused) {
    // A 300-character relative name joined to the directory is refused as longer than 255
    // characters; the template's code 500 still goes out, with an empty body.
    templates({"<name>long</name><file>" + std::string(300, 'f') + "</file><code>500</code>"}, dir.path());
    ASSERT_EQ(1, section->send("long", conn, 200));
    Reply r = read_reply();
    EXPECT_EQ(500, r.status);
    EXPECT_EQ("", r.body);
    EXPECT_TRUE(testcfg::logged("is longer than 255 characters"));
}

}  // namespace
