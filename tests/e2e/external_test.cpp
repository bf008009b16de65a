// External programs through the real binary: a request program that
// answers the request itself, an authentication program whose refusal
// lasts as long as the client's connection, and a response program that
// rewrites what an origin sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "origin.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// An executable shell script in dir; returns its path.
std::string script(const harness::TempDir &dir, const std::string &name, const std::string &body) {
    std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

// The bundled configuration with the external section on and programs
// (each the fields of one, the rest filled in).
std::string config_with_programs(std::initializer_list<std::string> programs) {
    std::string element = "<external><enabled>true</enabled>";
    for (const std::string &p : programs)
        element += "<program>" + p +
                   "<enabled>true</enabled><comment></comment><profiles></profiles>"
                   "<input>stdin</input><auth>false</auth><headers></headers></program>";
    element += "</external>";
    return harness::with_section(harness::bundled_config(), "external", element);
}

TEST(External, RequestProgramAnswersWithTheVariablesItWasGiven) {
    harness::TempDir dir;
    std::string seen = dir.file("seen");
    std::string prog = script(dir, "answer",
                              "cat > " + seen + "\n"
                              "printf 'HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\n"
                              "printf 'no %s%s for %s' \"$HTTP_HOST\" \"$HTTP_FILE\" \"$IP\"");
    Proxy proxy(config_with_programs(
        {"<command>" + prog + "</command><stages>request</stages><headers>request</headers>"}));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    // A value a shell would act upon stays plain text.
    std::string request = "GET http://blocked.test/page?$(id) HTTP/1.1\r\nHost: blocked.test\r\n"
                          "User-Agent: `touch " + dir.file("touched") + "`\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(403, r.status);
    EXPECT_EQ("no blocked.test/page?$(id) for 127.0.0.1", r.body);
    EXPECT_EQ(request, harness::read_file(seen));
    EXPECT_FALSE(harness::file_exists(dir.file("touched")));
    EXPECT_TRUE(proxy.wait_log("parsed with " + prog));
}

TEST(External, AuthenticationRefusalLastsForTheConnection) {
    harness::TempDir dir;
    std::string count = dir.file("count");
    std::string prog = script(dir, "auth", "echo run >> " + count + "; exit 1");
    Proxy proxy(config_with_programs(
        {"<command>" + prog + "</command><stages>authentication</stages><auth>true</auth>"}));
    ASSERT_TRUE(proxy.ready());
    const std::string request = road::get(road::quiet_url());
    {
        Client client(proxy.port());
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(client.send(request));
            Response r = client.read_response();
            ASSERT_TRUE(r.complete) << r.head;
        }
        EXPECT_EQ("run\n", harness::read_file(count));
    }
    // A new connection asks the program again.
    Client other(proxy.port());
    ASSERT_TRUE(other.send(request));
    EXPECT_TRUE(other.read_response().complete);
    EXPECT_EQ("run\nrun\n", harness::read_file(count));
}

TEST(External, ResponseProgramRewritesHeaderAndBody) {
    harness::TempDir dir;
    std::string seen = dir.file("seen");
    // The response header as received, then the body: the header goes to a
    // file, the body comes back upper-cased under a header of its own.
    std::string prog = script(dir, "upper",
                              "tee " + seen + " | sed -e '1,/^\\r*$/d' | tr a-z A-Z > " +
                                  dir.file("body") + "\n"
                              "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n"
                              "X-Rewritten: yes\\r\\n\\r\\n'\ncat " + dir.file("body"));
    origin::Origin o([](const origin::Request &) {
        return origin::Reply(origin::response(200, "hello world", "Content-Type: text/plain\r\n"));
    });
    Proxy proxy(config_with_programs(
        {"<command>" + prog + "</command><stages>response</stages><headers>response</headers>"}));
    ASSERT_TRUE(proxy.ready());
    origin::Client client(proxy.port());
    ASSERT_TRUE(client.send("GET http://127.0.0.1:" + std::to_string(o.port()) +
                            "/page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string resp = client.response();
    EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(resp)) << resp;
    EXPECT_EQ("HELLO WORLD", origin::body_of(resp)) << resp;
    EXPECT_NE(std::string::npos, resp.find("X-Rewritten: yes\r\n")) << resp;
    EXPECT_NE(std::string::npos, resp.find("Content-Length: 11\r\n")) << resp;
    std::string input = harness::read_file(seen);
    EXPECT_EQ(0u, input.find("HTTP/1.1 200 X\r\n")) << input;
    EXPECT_NE(std::string::npos, input.find("\r\n\r\nhello world")) << input;
}

}  // namespace
