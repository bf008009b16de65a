/*
 * End-to-end tests of the proxy's listeners. Each test starts a harness::Proxy whose bundled
 * configuration has the test's Listen entries spliced in, sometimes with -L options too. It then
 * checks three things: the log lines, what a raw client gets back, and the process's own /proc
 * entries. The helpers build Listen elements, count log lines, count open descriptors and find
 * which TCP ports the process listens on.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The address goes into the element unescaped, so a host name such as "localhost" reaches the
// configuration as written.
std::string listen_entry(int port, const std::string &address) {
    return "<listen><enabled>true</enabled><comment>test</comment><port>" +
           std::to_string(port) + "</port><address>" + address + "</address></listen>";
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    // The search restarts one past each match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Open descriptors of a process.
int descriptors(pid_t pid) {
    // Returns -1 when the directory cannot be opened, for instance once the process has exited.
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return -1;
    // readdir also yields "." and "..", so the count is two above the open descriptors; tests only
    // compare two counts, which cancels this out.
    int n = 0;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

// The TCP ports a process listens on.  Its own sockets are told from those
// of other tests running meanwhile, which may take a port it left free.
std::set<int> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char target[64];
            // readlink writes no terminator, so one byte is kept for the '\0' added below.
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            // A link such as "socket:[12345]" yields "12345", the form the inode column of net/tcp
            // uses.
            if (strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::string(target + 8, strcspn(target + 8, "]")));
        }
        closedir(d);
    }
    std::set<int> ports;
    // This table lists every IPv4 TCP socket of the process's network namespace, so the inode set
    // filters it down to the process's own sockets.
    std::istringstream table(harness::read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        size_t colon = local.find(':');
        // State 0A is LISTEN; a local address "0100007F:1F90" gives port 0x1F90 = 8080.
        if (state == "0A" && colon != std::string::npos && inodes.count(inode) != 0)
            ports.insert((int)strtol(local.c_str() + colon + 1, nullptr, 16));
    }
    return ports;
}

// The bundled configuration with Listen entries of the test's own.
std::string with_listens(const std::string &listens) {
    std::string config = harness::bundled_config();
    size_t at = config.find("</network>");
    // On a missing </network> the failure is recorded and the unchanged configuration is returned.
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos) config.insert(at, listens);
    return config;
}

// Started with the given options and no listener of the harness's own.
bool start(harness::Proxy &p, const std::string &listens, const std::vector<std::string> &args) {
    harness::ProxyOptions options(args);
    options.ip = "";
    return p.start(with_listens(listens), options);
}

TEST(Network, AcceptsAndClosesOnConfiguredAndCommandLineListeners) {
    int configured = harness::free_port(), command_line = harness::free_port();
    harness::Proxy p;
    ASSERT_TRUE(start(p, listen_entry(configured, "127.0.0.1"), {"-L", "127.0.0.1:" + std::to_string(command_line)}));
    std::string first = "network: listening on 127.0.0.1:" + std::to_string(command_line);
    std::string second = "network: listening on 127.0.0.1:" + std::to_string(configured);
    // The configured listener opens last, so once its line is logged the -L line is already there.
    ASSERT_TRUE(p.logged(second)) << p.log();
    // -L opens first, then the section's listeners.
    EXPECT_LT(p.log().find(first), p.log().find(second)) << p.log();

    // An HTTP/1.0 connection carries one request and then closes, so this line appears once more
    // per port.
    const std::string closed = "network: 127.0.0.1 disconnected after making 1 requests";
    size_t expected = 0;
    for (int port : {configured, command_line}) {
        SCOPED_TRACE(port);
        // An HTTP/1.0 request is answered, and its connection closed.
        std::string reply = harness::http_raw(port, "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n");
        EXPECT_EQ(0u, reply.find("HTTP/1.1 ")) << reply;
        expected++;
        // Waiting for the exact total before moving to the next port ties a missing close to the
        // port that caused it.
        EXPECT_TRUE(harness::wait_until([&] { return count_of(p.log(), closed) == expected; }))
            << p.log();
    }
    p.stop();
}

TEST(Network, ClosedConnectionsLeaveNoDescriptorBehind) {
    int port = harness::free_port();
    harness::Proxy p;
    ASSERT_TRUE(start(p, listen_entry(port, "127.0.0.1"), {}));
    ASSERT_TRUE(p.logged("listening on 127.0.0.1:" + std::to_string(port))) << p.log();
    // A malformed request is refused and its connection closed at once.
    const std::string closed = "disconnected after making 1 requests";
    const std::string request = "HELLO\r\n\r\n";
    // Descriptors opened once are counted in the first measure: the
    // performance log, and whatever the first connection sets up.
    ASSERT_TRUE(harness::wait_until(
        [&] { return harness::file_exists(p.dir.file("performance.log")); }));
    harness::http_raw(port, request);
    // The baseline is taken only after the first connection has closed, so descriptors opened on
    // first use appear in both counts.
    ASSERT_TRUE(harness::wait_until([&] { return count_of(p.log(), closed) == 1; })) << p.log();
    int before = descriptors(p.process.pid());
    ASSERT_GT(before, 0);
    constexpr size_t kRounds = 40;
    for (size_t i = 0; i < kRounds; i++) harness::http_raw(port, request);
    ASSERT_TRUE(harness::wait_until([&] { return count_of(p.log(), closed) == kRounds + 1; }))
        << p.log();
    // The same count after 40 more closed connections shows that no accepted socket stayed open.
    EXPECT_EQ(before, descriptors(p.process.pid()));
    p.stop();
}

TEST(Network, ListenersThatCannotOpenAreLoggedAndTheStartGoesOn) {
    int good = harness::free_port(), bad_cli = harness::free_port();
    int bad_conf = harness::free_port(), name_conf = harness::free_port();
    harness::Proxy p;
    ASSERT_TRUE(start(p,
                      listen_entry(good, "127.0.0.1") + listen_entry(bad_conf, "999.1.1.1") +
                          listen_entry(name_conf, "localhost"),
                      {"-L", "999.1.1.1:" + std::to_string(bad_cli)}));
    ASSERT_TRUE(p.logged("listening on 127.0.0.1:" + std::to_string(good))) << p.log();
    for (const std::string &line :
         {"network: error: failed to bind to 999.1.1.1:" + std::to_string(bad_cli),
          "network: error: failed to bind to 999.1.1.1:" + std::to_string(bad_conf),
          "network: error: failed to bind to localhost:" + std::to_string(name_conf)}) {
        EXPECT_NE(std::string::npos, p.log().find(line)) << line << "\n" << p.log();
    }
    // Nothing listens on any address in their stead.
    const std::set<int> listening = listening_ports(p.process.pid());
    EXPECT_EQ(1u, listening.count(good));
    for (int port : {bad_cli, bad_conf, name_conf}) EXPECT_EQ(0u, listening.count(port)) << port;
    // A request that is only an empty line gets no reply, and its connection is logged with 0
    // requests.
    EXPECT_EQ("", harness::http_raw(good, "\r\n"));
    EXPECT_TRUE(p.logged("disconnected after making 0 requests")) << p.log();
    p.stop();
}

}  // namespace
