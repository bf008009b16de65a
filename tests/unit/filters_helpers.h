#pragma once
// Fixture of the filter sections' tests: the bundled section file, a
// templates section for the block pages, and one connection whose client is
// the near end of a socket pair, with a parsed request and, when a test
// gives one, a parsed response.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config_helpers.h"
#include "connection.h"
#include "header.h"
#include "socket.h"
#include "templates.h"

namespace testfilters {

inline std::string conf(const char *name) {
    return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name;
}

// A response as the client read it.
struct Reply {
    std::string head;
    std::string body;
    int status = 0;
};

class FilterTest : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_templates_ = template_section;
        template_section = new TemplateSection;
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn = connection_new();
        conn->client = new Socket(fds[0]);
        peer_ = fds[1];
        request("GET http://www.example.com/shop/cart.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    }
    void TearDown() override {
        delete conn->client;
        conn->client = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        connection_free(conn);
        close(peer_);
        delete template_section;
        template_section = saved_templates_;
        ConfigTest::TearDown();
    }
    void request(const std::string &text) {
        http_header_free(conn->request);
        conn->request = http_header_parse_request(text.c_str());
        ASSERT_NE(nullptr, conn->request) << text;
    }
    void response(const std::string &text) {
        http_header_free(conn->response);
        conn->response = http_header_parse_response(text.c_str());
        ASSERT_NE(nullptr, conn->response) << text;
    }
    // Configured templates, each a file in the test directory holding text
    // with its variables expanded.
    void page_template(const std::string &name, const std::string &text) {
        testcfg::write_file(dir.file(name), text);
        templates_ += "<template><enabled>true</enabled><name>" + name + "</name><file>" + name +
                      "</file><mimetype>text/plain</mimetype><code>-1</code><type>file</type>"
                      "<parse>true</parse></template>";
        template_section->load(config_doc("<velkaro><templates><directory>" + dir.path() +
                                          "</directory>" + templates_ + "</templates></velkaro>"),
                               1);
    }
    // Everything written to the client so far: a send has flushed before it
    // returned, so the bytes are there or never come.
    Reply reply() {
        std::string raw;
        char buf[4096];
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            raw.append(buf, (size_t)n);
        }
        Reply r;
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return r;
        r.head = raw.substr(0, end + 2);
        r.body = raw.substr(end + 4);
        if (r.head.compare(0, 9, "HTTP/1.1 ") == 0) r.status = atoi(r.head.c_str() + 9);
        return r;
    }

    CONNECTION_T *conn = nullptr;
    testcfg::TempDir dir;

private:
    TemplateSection *saved_templates_ = nullptr;
    std::string templates_;
    int peer_ = -1;
};

}  // namespace testfilters
