// The FTP directory listing page as a browser reads it: the names come from
// the server, and each must stay a name in the listed directory, text in
// the page and a link that fetches that very file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ftp_script.h"
#include "harness.h"

namespace {

// Names a server may list: a scheme, a query and a fragment, markup, a
// blank, a percent sign, UTF-8 text and a directory.
const std::vector<std::string> kNames = {
    "javascript:alert(1)", "a?b#c.txt", "x\"><b>y", "notes two.txt", "100%.txt", "caf\xC3\xA9.txt", "sub/",
};

std::string content_of(const std::string &name) { return "content of " + name + "\n"; }

// A scripted server: anyone logs in, every path ending in "/" is a
// directory holding the names above, and each file holds its content_of.
class NamesFtp {
public:
    NamesFtp() : server_([this](harness::Link &l) { serve(l); }) {}
    int port() const { return server_.port(); }

private:
    static std::string listing() {
        std::string out;
        for (const std::string &n : kNames) {
            const bool dir = n.back() == '/';
            out += std::string(dir ? "drwxr-xr-x" : "-rw-r--r--") + " 1 ftp ftp " +
                   std::to_string(dir ? 4096 : content_of(n).size()) + " Jan 01 2020 " +
                   (dir ? n.substr(0, n.size() - 1) : n) + "\r\n";
        }
        return out;
    }

    // Sends text over the passive data connection; false when none came.
    static bool send_data(std::unique_ptr<harness::Listener> &passive, const std::string &text) {
        if (!passive) return false;
        const int fd = passive->accept_one(5000);
        passive.reset();
        if (fd == -1) return false;
        harness::send_all(fd, text);
        close(fd);
        return true;
    }

    void serve(harness::Link &c) {
        c.send_all("220 ready\r\n");
        std::unique_ptr<harness::Listener> passive;
        for (int step = 0; step < 100; step++) {
            std::string cmd = c.line(10000);
            if (cmd.empty()) return;
            cmd = cmd.substr(0, cmd.find_first_of("\r\n"));
            const std::string arg = cmd.size() > 5 ? cmd.substr(5) : "";
            if (ftp_script::answer_common(c, cmd, arg, passive)) continue;
            if (cmd.rfind("LIST", 0) == 0) {
                c.send_all("150 listing\r\n");
                c.send_all(send_data(passive, listing()) ? "226 listed\r\n" : "425 no data connection\r\n");
            } else if (cmd.rfind("RETR", 0) == 0) {
                bool known = false;
                for (const std::string &n : kNames) known = known || (n == arg && n.back() != '/');
                if (!known) {
                    c.send_all("550 No such file\r\n");
                    continue;
                }
                c.send_all("150 sending\r\n");
                c.send_all(send_data(passive, content_of(arg)) ? "226 sent\r\n" : "425 no data connection\r\n");
            } else if (cmd.rfind("QUIT", 0) == 0) {
                c.send_all("221 bye\r\n");
                return;
            } else {
                c.send_all("500 unknown\r\n");
            }
        }
    }

    harness::Server server_;  // last: its threads use the members above
};

std::string get(const harness::Proxy &proxy, const std::string &url) {
    return harness::http_raw(proxy.port, "GET " + url + " HTTP/1.0\r\n\r\n", 10000);
}

// text as the page writes it.
std::string html(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

// An attribute value as the browser reads it.
std::string unescape(std::string text) {
    const std::pair<const char *, const char *> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto &e : entities)
        for (size_t at = text.find(e.first); at != std::string::npos; at = text.find(e.first, at + 1))
            text.replace(at, strlen(e.first), e.second);
    return text;
}

}  // namespace

TEST(FtpListing, ServerNamesAreLinksIntoTheDirectory) {
    NamesFtp ftp;
    ASSERT_NE(0, ftp.port());
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.log();
    const std::string directory = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/pub/";
    const std::string page = get(proxy, directory);
    ASSERT_EQ(0u, page.rfind("HTTP/1.1 200", 0)) << page;
    EXPECT_EQ(std::string::npos, page.find("<b>y")) << page;

    for (const std::string &name : kNames) {
        SCOPED_TRACE(name);
        // The row's link is the one whose text is the name.
        const std::string text = ">" + html(name) + "</a>";
        const size_t at = page.find(text);
        ASSERT_NE(std::string::npos, at) << page;
        const size_t open = page.rfind("<a href=\"", at);
        ASSERT_NE(std::string::npos, open);
        const std::string href = unescape(page.substr(open + 9, page.find('"', open + 9) - open - 9));
        // A relative path in the directory: no scheme, query or fragment,
        // and no leading slash that would leave it.
        EXPECT_EQ(std::string::npos, href.find_first_of(":?#\\")) << href;
        EXPECT_NE('/', href[0]) << href;
        if (name.back() == '/') {
            EXPECT_EQ('/', href.back()) << href;
            continue;
        }
        const std::string file = get(proxy, directory + href);
        EXPECT_EQ(0u, file.rfind("HTTP/1.1 200", 0)) << file;
        const size_t body = file.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body) << file;
        EXPECT_EQ(content_of(name), file.substr(body + 4));
    }
}
