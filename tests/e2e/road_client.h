#pragma once
// The harness's proxy started at construction, its raw client, and the
// requests and configurations that tests of the road build.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace road {

// The bundled configuration with each {from, to} replaced once.
inline std::string config_with(const std::vector<std::pair<std::string, std::string>> &edits) {
    std::string text = harness::bundled_config();
    for (const auto &e : edits) {
        size_t at = text.find(e.first);
        EXPECT_NE(std::string::npos, at) << e.first;
        if (at != std::string::npos) text.replace(at, e.first.size(), e.second);
    }
    return text;
}

using Response = harness::Response;
using Client = harness::Client;
using harness::kFaketime;

// A harness::Proxy started at construction: it waits until the proxy
// listens and fails the test when it does not; stopping and the look at the
// log are the harness::Proxy's.
class Proxy {
public:
    // ip, when given, is where -L listens (in place of options.ip).
    explicit Proxy(const std::string &config = harness::bundled_config(),
                   const harness::ProxyOptions &options = {}, const std::string &ip = "") {
        harness::ProxyOptions o = options;
        if (!ip.empty()) o.ip = ip;
        EXPECT_TRUE(proxy.start(config, o)) << proxy.log();
    }
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;

    int port() const { return proxy.port; }
    bool ready() const { return proxy.ready(); }
    bool ok() const { return proxy.ready(); }
    std::string log() const { return proxy.log(); }
    bool wait_log(const std::string &text, int timeout_ms = 5000, int count = 1) const {
        return proxy.wait_log(text, timeout_ms, count);
    }
    int occurrences(const std::string &text) const { return proxy.occurrences(text); }
    const harness::TempDir &dir() const { return proxy.dir; }
    int threads() const { return proxy.threads(); }

    harness::Proxy proxy;
};

// A proxy whose wall clock starts at the real time (kept in a file of
// clock, a private directory) and jumps past the cache's start-up pause
// once it listens.
inline std::unique_ptr<Proxy> clocked_proxy(const std::string &config,
                                            const std::vector<std::string> &extra,
                                            const harness::TempDir &clock) {
    harness::ProxyOptions o(extra);
    o.clocked = true;
    o.clock_file = clock.file("faketime");
    return std::make_unique<Proxy>(config, o);
}

// The bundled configuration's cache store moved into dir.
inline std::pair<std::string, std::string> store_in(const harness::TempDir &dir) {
    return {"<directory>/var/cache/velkaro</directory>", "<directory>" + dir.path() + "</directory>"};
}

// An absolute URL on a loopback port where nothing listens: the request is
// admitted, and no name is ever resolved.
inline std::string quiet_url(const std::string &path = "/") {
    static int port = harness::free_port();
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A GET of url through the proxy, HTTP/1.1 unless version says otherwise.
inline std::string get(const std::string &url, const std::string &extra = "",
                       const char *version = "HTTP/1.1") {
    return "GET " + url + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Runs curl through the proxy on port with the given arguments (no user
// configuration file, no proxy from the environment); its standard output.
inline harness::RunResult curl(int port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-q", "-s", "--max-time", "10", "-x",
                                     "http://127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, 20000);
}

}  // namespace road
