// The disk cache seen from a client: an origin on loopback that the test
// runs answers what the cache does not.  Caching starts three minutes after
// the proxy starts, so each proxy runs with its wall clock under the test's
// control (libfaketime; the monotonic clock stays real) and is moved past
// that pause once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hash.h"
#include "misc.h"
#include "road_client.h"

namespace {

const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// An HTTP origin on 127.0.0.1: every request header it reads is recorded
// and answered by the handler (bytes to send, and whether to close after).
class Origin {
public:
    using Handler = std::function<std::string(const std::string &request, bool *close_after)>;

    explicit Origin(Handler handler) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, (struct sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Origin() {
        stop_ = true;
        acceptor_.join();
        for (std::thread &t : connections_) t.join();
        close(fd_);
    }
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Requests received for a path, in order.
    std::vector<std::string> requests(const std::string &path) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const std::string &r : requests_)
            if (r.find(" " + url(path) + " ") != std::string::npos ||
                r.compare(0, 5 + path.size(), "GET " + path + " ") == 0)
                out.push_back(r);
        return out;
    }

private:
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, until joined
    std::mutex lock_;
    std::vector<std::string> requests_;

    void accept_loop() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c == -1) continue;
            connections_.emplace_back([this, c] { serve(c); });
        }
    }
    // One connection: requests one after another until either side closes
    // or the origin stops.
    void serve(int c) {
        std::string buffer;
        while (!stop_) {
            size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                struct pollfd p = {c, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char chunk[8192];
                ssize_t n = recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, (size_t)n);
                continue;
            }
            std::string request = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(request);
            }
            bool close_after = false;
            std::string answer = handler_(request, &close_after);
            size_t off = 0;
            while (off < answer.size()) {
                ssize_t w = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += (size_t)w;
            }
            if (close_after) break;
        }
        close(c);
    }
};

// A proxy whose wall clock the test moves: it starts at the real time and
// jumps past the start-up pause of the cache once it listens.
class ClockedProxy {
public:
    ClockedProxy(const harness::TempDir &store, const harness::TempDir &clock) {
        std::string config = road::config_with(
            {{"<directory>/var/cache/velkaro</directory>", "<directory>" + store.path() + "</directory>"}});
        clock_file_ = clock.write("faketime", "+0\n");
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        // Set for the child only: the environment is copied when it starts.
        setenv("LD_PRELOAD", kFaketime, 1);
        setenv("FAKETIME_TIMESTAMP_FILE", clock_file_.c_str(), 1);
        setenv("FAKETIME_NO_CACHE", "1", 1);
        setenv("DONT_FAKE_MONOTONIC", "1", 1);
        setenv("NO_FAKE_STAT", "1", 1);
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        proxy_ = std::make_unique<road::Proxy>(config);
        unsetenv("LD_PRELOAD");
        unsetenv("FAKETIME_TIMESTAMP_FILE");
        unsetenv("FAKETIME_NO_CACHE");
        unsetenv("DONT_FAKE_MONOTONIC");
        unsetenv("NO_FAKE_STAT");
        if (asan.empty()) unsetenv("ASAN_OPTIONS");
        else setenv("ASAN_OPTIONS", asan.c_str(), 1);
        clock.write("faketime", "+200\n");
    }
    road::Proxy &operator*() { return *proxy_; }
    road::Proxy *operator->() { return proxy_.get(); }

private:
    std::string clock_file_;
    std::unique_ptr<road::Proxy> proxy_;
};

road::Response ask(int port, const std::string &url, const std::string &extra = "") {
    road::Client c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(road::get(url, extra)));
    return c.read_response(10000);
}

// Whether the journal lists url as a finished object that is still valid.
bool journal_lists_finished(const std::string &store, const std::string &url) {
    std::string text = harness::read_file(store + "/journal");
    for (size_t at = text.find("\t" + url + "\t"); at != std::string::npos;
         at = text.find("\t" + url + "\t", at + 1)) {
        size_t line = text.rfind('\n', at);
        unsigned flags = (unsigned)atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
        if ((flags & 0x3) == 0) return true;  // neither being written nor invalid
    }
    return false;
}

std::string object_file(const std::string &store, const std::string &url) {
    char digest[33];
    md5_string(url.c_str(), digest);
    char sub[8];
    snprintf(sub, sizeof sub, "%.2x", hash_key(256, url.c_str()));
    return store + "/" + sub + "/" + digest;
}

class CacheE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::file_exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed";
    }
    harness::TempDir store;
    harness::TempDir clock;
};

TEST_F(CacheE2E, OriginAnswersOnceForThreeAsks) {
    Origin origin([](const std::string &, bool *) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: max-age=600\r\n\r\nhello");
    });
    ClockedProxy proxy(store, clock);
    ASSERT_TRUE(proxy->ready());
    std::string url = origin.url("/a");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << r.head << proxy->log();
        EXPECT_EQ(200, r.status);
        EXPECT_EQ("hello", r.body);
        EXPECT_NE(std::string::npos, r.header("X-Cache").find(i == 0 ? "MISS" : "HIT")) << r.head;
    }
    EXPECT_EQ(1u, origin.requests("/a").size());
    // The object lives in the store as header and body, listed in the journal.
    std::string file = harness::read_file(object_file(store.path(), url));
    EXPECT_EQ(0u, file.find("HTTP/1.1 200 OK\r\n")) << file;
    EXPECT_EQ(file.size() - 5, file.find("\r\n\r\nhello") + 4);
    EXPECT_NE(std::string::npos, harness::read_file(store.file("journal")).find("\t" + url + "\t"));
}

TEST_F(CacheE2E, ExpiredCopyIsRevalidatedWith304) {
    Origin origin([](const std::string &request, bool *) {
        // No Expires, max-age or Last-Modified: every use revalidates.
        if (request.find("\r\nIf-Modified-Since: ") != std::string::npos)
            return std::string("HTTP/1.1 304 Not Modified\r\n\r\n");
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfresh body");
    });
    ClockedProxy proxy(store, clock);
    ASSERT_TRUE(proxy->ready());
    std::string url = origin.url("/b");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << r.head << proxy->log();
        EXPECT_EQ(200, r.status);
        EXPECT_EQ("fresh body", r.body);
        // Validated copies come from the cache.
        EXPECT_NE(std::string::npos, r.header("X-Cache").find(i == 0 ? "MISS" : "HIT")) << r.head;
    }
    std::vector<std::string> seen = origin.requests("/b");
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(std::string::npos, seen[0].find("If-Modified-Since"));
    EXPECT_NE(std::string::npos, seen[1].find("\r\nIf-Modified-Since: ")) << seen[1];
    EXPECT_NE(std::string::npos, seen[2].find("\r\nIf-Modified-Since: ")) << seen[2];
}

TEST_F(CacheE2E, CutShortBodyIsNotCached) {
    std::atomic<int> served{0};
    Origin origin([&](const std::string &, bool *close_after) {
        std::string body(100, 'x');
        if (served++ == 0) {
            *close_after = true;  // half the body, then the connection ends
            return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nCache-Control: max-age=600\r\n\r\n" +
                   body.substr(0, 50);
        }
        return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nCache-Control: max-age=600\r\n\r\n" + body;
    });
    ClockedProxy proxy(store, clock);
    ASSERT_TRUE(proxy->ready());
    std::string url = origin.url("/c");
    road::Response first = ask(proxy->port(), url);
    EXPECT_FALSE(first.complete);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << r.head << proxy->log();
        EXPECT_EQ(std::string(100, 'x'), r.body);
    }
    EXPECT_EQ(2u, origin.requests("/c").size());
}

TEST_F(CacheE2E, StoreServesAfterRestart) {
    Origin origin([](const std::string &, bool *) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nCache-Control: max-age=600\r\n\r\nstored");
    });
    std::string url = origin.url("/d");
    {
        ClockedProxy proxy(store, clock);
        ASSERT_TRUE(proxy->ready());
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << proxy->log();
        // The worker closes the object after the response: wait for its line.
        EXPECT_TRUE(harness::wait_until([&] { return journal_lists_finished(store.path(), url); }));
    }
    ClockedProxy proxy(store, clock);
    ASSERT_TRUE(proxy->ready());
    road::Response r = ask(proxy->port(), url);
    ASSERT_TRUE(r.complete) << proxy->log();
    EXPECT_EQ("stored", r.body);
    EXPECT_NE(std::string::npos, r.header("X-Cache").find("HIT")) << r.head;
    EXPECT_EQ(1u, origin.requests("/d").size());
}

// A chunk-size line is read whole: a zero-padded size is the size, not the
// last chunk, so the body kept is the whole one; a size that is none fails
// the transfer and nothing is kept.
TEST_F(CacheE2E, ChunkSizeLinesAreReadWholeBeforeAnythingIsKept) {
    struct Case {
        const char *path;
        std::string chunks;
        bool kept;
    };
    const Case cases[] = {
        {"/zeros", std::string(64, '0') + "5\r\nhello\r\n0\r\n\r\n", true},
        {"/prefix", "0x5\r\nhello\r\n0\r\n\r\n", false},
    };
    Origin origin([&](const std::string &request, bool *close_after) {
        *close_after = true;
        for (const Case &c : cases)
            if (request.find(std::string(c.path) + " ") != std::string::npos)
                return "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" + c.chunks;
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    ClockedProxy proxy(store, clock);
    ASSERT_TRUE(proxy->ready());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string url = origin.url(c.path);
        // An HTTP/1.0 client gets the body buffered, with its length.
        road::Client first(proxy->port());
        ASSERT_TRUE(first.send(road::get(url, "", "HTTP/1.0")));
        road::Response r = first.read_response(10000);
        if (c.kept) {
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_EQ("hello", r.body);
            EXPECT_TRUE(harness::wait_until([&] { return journal_lists_finished(store.path(), url); }));
        }
        road::Response again = ask(proxy->port(), url);
        if (c.kept) {
            ASSERT_TRUE(again.complete) << again.head;
            EXPECT_EQ("hello", again.body);
            EXPECT_NE(std::string::npos, again.header("X-Cache").find("HIT")) << again.head;
        }
        EXPECT_EQ(c.kept ? 1u : 2u, origin.requests(c.path).size());
    }
}

}  // namespace
