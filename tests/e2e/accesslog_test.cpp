// The access logs end to end: the lines the real binary writes for served
// requests, in both formats, and their rotation on USR1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"

namespace {

// True when part occurs anywhere in text, including as an empty part.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Splits text at each newline and drops empty pieces, so a final line without a newline still
// counts and "a\n\nb" gives two lines; the loop runs to at == size so that last piece is reached.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Entry names in dir, skipping any that begin with a dot ("." and ".." among them); a directory
// that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

}  // namespace

// One line per request in each log; what one request carried (agent,
// referer, forwarded address) is not logged for the next one on the same
// connection.
TEST(AccessLogLines, BothFormatsPerRequest) {
    origin::Origin o([](const origin::Request &) {
        return origin::Reply(origin::response(200, "hello", "Content-Type: text/plain; charset=x\r\n"));
    });
    harness::TempDir logs;
    std::string native = logs.file("access.log"), extended = logs.file("extended.log");
    harness::Proxy p;
    ASSERT_TRUE(p.start(harness::bundled_config(), {"-a", native, "-e", extended})) << p.log();
    std::string url = "http://127.0.0.1:" + std::to_string(o.port()) + "/x";
    origin::Client c(p.port);
    // The first request carries agent, referer and forwarded address; the second, on the same
    // connection, carries none, so anything logged for it shows whether they leaked across.
    ASSERT_TRUE(c.send("GET " + url + " HTTP/1.1\r\nHost: h\r\nUser-Agent: agent \"one\"\r\n"
                       "Referer: http://r.example/\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"));
    EXPECT_EQ("hello", origin::body_of(c.response()));
    ASSERT_TRUE(c.send("GET " + url + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ("hello", origin::body_of(c.response()));
    // Three lines means the header plus one line per request; the native log is read only after
    // stop.
    ASSERT_TRUE(harness::wait_until([&] { return lines_of(harness::read_file(extended)).size() >= 3; }));
    p.stop();

    std::vector<std::string> n = lines_of(harness::read_file(native));
    ASSERT_EQ(3u, n.size()) << harness::read_file(native);
    EXPECT_EQ(0u, n[0].find("#start_time_in_seconds.milliseconds elapsed_time client"));
    // Between the URL and the peer stands the identity the access rules gave.
    const std::string middle = " TCP_MISS/200 5 GET " + url + " ";
    const std::string tail = " DIRECT/127.0.0.1 text/plain";
    // The first request is logged with its X-Forwarded-For address as the client, the second with
    // the real peer.
    EXPECT_TRUE(has(n[1], " 192.0.2.7" + middle)) << n[1];
    EXPECT_TRUE(has(n[2], " 127.0.0.1" + middle)) << n[2];
    // The tail's position must equal size minus its length, so it ends the line.
    for (const std::string &line : {n[1], n[2]}) EXPECT_EQ(line.size() - tail.size(), line.find(tail)) << line;

    std::vector<std::string> e = lines_of(harness::read_file(extended));
    ASSERT_EQ(3u, e.size());
    EXPECT_EQ(0u, e[0].find("#\"record_id\" elapsed_time client"));
    const std::string id = "-127.0.0.1-" + std::to_string(p.port) + "\" ";
    EXPECT_TRUE(has(e[1], id)) << e[1];
    EXPECT_TRUE(has(e[1], " 192.0.2.7 \"")) << e[1];
    // The quotes inside the agent are written escaped as \".
    EXPECT_TRUE(has(e[1], "\"GET " + url + "\" 200 5 \"http://r.example/\" \"agent \\\"one\\\"\" "
                          "text/plain \"- -\"")) << e[1];
    EXPECT_TRUE(has(e[1], "\"127.0.0.1:" + std::to_string(p.port) + "\"")) << e[1];
    EXPECT_TRUE(has(e[2], " 127.0.0.1 \"")) << e[2];
    // The second request logs "-" for referer and agent, nothing carried from the first.
    EXPECT_TRUE(has(e[2], "\" 200 5 \"-\" \"-\" text/plain")) << e[2];
}

// USR1 rotates both logs (with the general log) at their next line.
TEST(AccessLogLines, RotateOnUsr1) {
    origin::Origin o([](const origin::Request &) { return origin::Reply(origin::response(200, "r")); });
    harness::TempDir logs;
    harness::Proxy p;
    ASSERT_TRUE(p.start(harness::bundled_config(),
                        {"-a", logs.file("access.log"), "-e", logs.file("extended.log")}))
        << p.log();
    std::string request = "GET http://127.0.0.1:" + std::to_string(o.port()) +
                          "/r HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    // Connection: close gives each request its own connection; the body follows the blank line
    // after the head.
    EXPECT_TRUE(has(harness::http_raw(p.port, request), "\r\n\r\nr"));
    // Both logs exist once the first request is logged.
    ASSERT_TRUE(harness::wait_until([&] { return names_in(logs.path()).size() == 2; }));
    ASSERT_EQ(0, kill(p.process.pid(), SIGUSR1));
    ASSERT_TRUE(p.logged("Recieved Signal for Log Rotation"));
    EXPECT_TRUE(has(harness::http_raw(p.port, request), "\r\n\r\nr"));
    // Four files: the two rotated ones and the two reopened after the second request.
    ASSERT_TRUE(harness::wait_until([&] { return names_in(logs.path()).size() == 4; }))
        << names_in(logs.path()).size();
    p.stop();
    int rotated = 0;
    for (const std::string &name : names_in(logs.path())) {
        std::string text = harness::read_file(logs.file(name));
        EXPECT_EQ('#', text[0]) << name;
        // Each file holds its header and exactly one request line.
        EXPECT_EQ(2u, lines_of(text).size()) << name << "\n" << text;
        // A rotated name is the log's name plus 15 characters: 25 for access.log (10) and 27 for
        // extended.log (12), while the fresh files stay 10 and 12 long.
        if (name.size() == 14 + 1 + 10 || name.size() == 14 + 1 + 12) rotated++;
    }
    EXPECT_EQ(2, rotated);
}
