// The categorisation section: its score cache, the hint and score cache
// files, and the rules, with a stub in place of the resolver so that no
// query ever leaves the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config_helpers.h"
#include "connection.h"
#include "header.h"
#include "mem.h"
#include "vornics.h"
#include "test_support.h"

namespace {

// Builds the path of a configuration file in the source tree's conf directory; SetUp loads
// section.xml through it.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The stub service: query name to its MX answers (exchanger, preference).
std::map<std::string, std::vector<std::pair<std::string, int>>> zone;
// Every name passed to stub_query, in order. Tests compare its size to count how many lookups a
// step made.
std::vector<std::string> queries;

// Writes a dotted name as length-prefixed labels ending in a zero byte. For example, "ab.c"
// becomes 2 'a' 'b' 1 'c' 0. A trailing dot adds no empty label, because the loop ends once start
// reaches the size.
void put_name(std::vector<unsigned char> &out, const std::string &name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back((unsigned char)(dot - start));
        out.insert(out.end(), name.begin() + (long)start, name.begin() + (long)dot);
        start = dot + 1;
    }
    out.push_back(0);
}

// Stands in for the resolver. It logs the name and answers from zone, returning -1 for an unknown
// name or when the reply is larger than size. Otherwise it returns the byte length of a DNS reply
// holding one MX record per zone entry.
int stub_query(const char *name, unsigned char *answer, int size) {
    queries.push_back(name);
    auto found = zone.find(name);
    if (found == zone.end()) return -1;
    // The answer count is a single byte, so it is taken from the number of exchangers for the
    // name.
    std::vector<unsigned char> p = {0, 1, 0x81, 0x80, 0, 1, 0, (unsigned char)found->second.size(),
                                    0, 0, 0, 0};
    put_name(p, name);
    // The question's type and class follow the name. The type is 15, which is MX.
    p.insert(p.end(), {0, 15, 0, 1});
    for (const auto &mx : found->second) {
        // The preference goes in big-endian order ahead of the exchanger name. For example, 60
        // becomes the bytes 0 and 60.
        std::vector<unsigned char> data = {(unsigned char)(mx.second >> 8),
                                           (unsigned char)(mx.second & 0xff)};
        put_name(data, mx.first);
        // Each answer refers back to the name at offset 12, where put_name wrote the question. It
        // has type MX, a time to live of 60 and the length of its data.
        p.insert(p.end(), {0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, (unsigned char)data.size()});
        p.insert(p.end(), data.begin(), data.end());
    }
    if ((int)p.size() > size) return -1;
    memcpy(answer, p.data(), p.size());
    return (int)p.size();
}

// Builds the lookup key the section uses. For example, key("a.example", "x") is "a.example.x."
// followed by VN_ZONE.
std::string key(const std::string &host, const std::string &category) {
    return host + "." + category + "." + VN_ZONE;
}

// Base64-encodes text three bytes at a time, so the cache files can be written in the form the
// section reads. A final group of fewer than three bytes is passed with its real length, which
// gives "a" -> "YQ==".
std::string encode(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned char in[3] = {0, 0, 0};
        int len = (int)std::min<size_t>(3, text.size() - i);
        memcpy(in, text.data() + i, (size_t)len);
        char four[4];
        encodeblock(in, four, len);
        out.append(four, 4);
    }
    return out;
}

// Puts the calling single-threaded child into private network and mount
// namespaces with loopback up and a resolv.conf naming 127.0.0.1 only, so
// that no query can reach the machine's resolver.
bool isolate(const std::string &dir, std::string &why) {
    // The mount tree is made private and recursive so that the later bind mount over
    // /etc/resolv.conf stays inside the child's namespace.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        why = std::string("namespaces: ") + strerror(errno);
        return false;
    }
    // Loopback starts down in a new network namespace. Its flags are read first and then set again
    // with UP and RUNNING added, so the other flags are kept.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s != -1 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s != -1) close(s);
    const std::string resolv = dir + "/resolv.conf";
    testcfg::write_file(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    if (!up || mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == -1) {
        why = std::string("loopback or resolv.conf: ") + strerror(errno);
        return false;
    }
    // A tmpfs is mounted over each nscd directory that exists, which hides any cached answers. A
    // missing directory is not an error.
    for (const char *d : {"/run/nscd", "/var/run/nscd"}) {
        struct stat st;
        if (stat(d, &st) == 0 && S_ISDIR(st.st_mode) &&
            mount("none", d, "tmpfs", 0, nullptr) == -1) {
            why = "nscd";
            return false;
        }
    }
    return true;
}

// Answers queries on 127.0.0.1:53 from the stub service until stopped.
void serve_dns(int fd, const std::atomic<bool> &stop) {
    // The 60 second limit matches how long the parent waits. A server whose stop flag is never set
    // still ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 100 ms poll makes the loop check stop and the deadline about ten times a second.
        if (poll(&p, 1, 100) <= 0) continue;
        unsigned char q[512];
        struct sockaddr_in from {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, q, sizeof q, 0, (struct sockaddr *)&from, &len);
        // Anything shorter than a DNS header is dropped without a reply.
        if (n < 12) continue;
        std::string name;
        size_t at = 12;
        // Reads the question name from offset 12. It stops at the zero label, at a length of 64 or
        // more (which would be a compression pointer), at the end of the packet, or after 64
        // labels. Each label is clamped to the bytes that were received.
        for (int labels = 0; labels < 64 && at < (size_t)n && q[at] != 0 && q[at] < 64; labels++) {
            if (!name.empty()) name += '.';
            name.append((const char *)q + at + 1, std::min<size_t>(q[at], (size_t)n - at - 1));
            at += 1 + q[at];
        }
        unsigned char reply[1024];
        int r = stub_query(name.c_str(), reply, sizeof reply);
        if (r < 0) {
            // No such name, with the question echoed.
            r = (int)std::min<size_t>(at + 5, (size_t)n);
            memcpy(reply, q, (size_t)r);
            // 0x8183 marks the reply as a response with rcode 3, which means the name does not
            // exist. The answer, authority and additional counts are zeroed, and the question
            // count is kept.
            reply[2] = 0x81, reply[3] = 0x83;
            reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
        } else {
            // The stub always writes ID 1, so the query's own ID is copied in for the resolver to
            // match the reply.
            reply[0] = q[0], reply[1] = q[1];
        }
        sendto(fd, reply, (size_t)r, 0, (struct sockaddr *)&from, len);
    }
}

// Owns a connection whose request carries the given host, or no host when it is null, and the path
// "/". Copying is deleted because two copies would free the same connection.
struct Conn {
    CONNECTION_T *c = connection_new();
    explicit Conn(const char *host) {
        c->request = header_new();
        c->request->type = HEADER_REQUEST;
        if (host != nullptr) header_set(&c->request->host, host);
        header_set(&c->request->path, "/");
    }
    ~Conn() {
        // The request header is freed here and cleared before connection_free runs.
        http_header_free(c->request);
        c->request = nullptr;
        connection_free(c);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

class Vornics : public testcfg::ConfigTest {
protected:
    // The shared vornics_section is swapped for a fresh section, so each test starts with an empty
    // cache. The zone maps shop.example under VN_ZONE to shopping 60 and news 10, plus one name
    // under own.zone.
    void SetUp() override {
        ConfigTest::SetUp();
        test_global();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_ = vornics_section;
        section_ = std::make_unique<VORNICS_Section>();
        vornics_section = section_.get();
        vornics_query_set_for_test(stub_query);
        zone = {{"shop.example." + std::string(VN_ZONE),
                 {{"shopping", 60}, {"news", 10}}},
                {"shop.example.own.zone", {{"own", 7}}}};
        queries.clear();
    }
    void TearDown() override {
        // The stub is removed first. The section is then destroyed before the saved global pointer
        // is restored.
        vornics_query_set_for_test(nullptr);
        section_.reset();
        vornics_section = saved_;
        ConfigTest::TearDown();
    }
    // One rule per entry: {profiles, categories, range, add, remove}.
    void configure(const std::string &hints, const std::vector<std::vector<std::string>> &rules) {
        // hints names the directory of the hint and cache files. When it is empty, no files are
        // used.
        std::string text = "<velkaro><Vornics><enabled>true</enabled><hints>" + hints + "</hints>";
        for (const auto &r : rules)
            text += "<rule><enabled>true</enabled><comment></comment><log>true</log><profiles>" +
                    r[0] + "</profiles><categories>" + r[1] + "</categories><score>" + r[2] +
                    "</score><addprofiles>" + r[3] + "</addprofiles><removeprofiles>" + r[4] +
                    "</removeprofiles></rule>";
        section_->load(config_doc(text + "</Vornics></velkaro>"), 1);
    }
    std::unique_ptr<VORNICS_Section> section_;
    VORNICS_Section *saved_ = nullptr;
};

// An insert returns 1, and a second insert for the same key in any letter case returns 0 and keeps
// the first score. A miss reads as -1.
TEST_F(Vornics, CacheKeepsFirstScoreIgnoringCase) {
    EXPECT_EQ(1, section_->update_vn_cache("Shop.Example.X", 5));
    EXPECT_EQ(0, section_->update_vn_cache("shop.example.x", 7));
    VN_CACHE_ENTRY *e = section_->vn_cache_search("SHOP.EXAMPLE.x");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(5, e->score);
    EXPECT_EQ(-1, section_->check_vn_cache("shop.example.y"));
    EXPECT_EQ(vn_cache_key(8111, "ABC"), vn_cache_key(8111, "abc"));
}

TEST_F(Vornics, Base64Decoding) {
    struct Case {
        const char *text;
        const char *decoded;
        int result;
    } cases[] = {
        {"a2V5CTEw", "key\t10", 6},
        {"YQ==", "a", 1},
        {"YWI=\n", "ab", 2},
        {"Y W\nJj", "abc", 3},
        {"", "", -1},
    };
    // The output is checked only when decoding succeeds. The last case shows that empty input
    // gives -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[64] = "";
        EXPECT_EQ(c.result, decode64(c.text, out));
        if (c.result >= 0) {
            EXPECT_STREQ(c.decoded, out);
        }
    }
    EXPECT_EQ("a2V5CTEw", encode("key\t10"));
    EXPECT_EQ("YQ==", encode("a"));
}

TEST_F(Vornics, FilesLoadWithHintsFirst) {
    testcfg::TempDir dir;
    const std::string k1 = key("a.example", "x"), k2 = key("b.example", "x"),
                      k3 = key("c.example", "x"), k4 = key("d.example", "x");
    testcfg::write_file(dir.file("list.vornics"), k1 + "\t5\n" + k2 + "\t0\nno separator\n" +
                                                      k3 + "\t\t7\n" + std::string(2000, 'z') +
                                                      "\t3\n");
    // Only files named like list.vornics are read, so the e.example score in other.txt never
    // reaches the cache.
    testcfg::write_file(dir.file("other.txt"), key("e.example", "x") + "\t9\n");
    // The cache file has five lines: k1 with 9, a blank line, undecodable text, a decoded line
    // without a tab, and k4 with 0. That gives 2 records.
    testcfg::write_file(dir.file("vornics.cache"),
                        encode(k1 + "\t9") + "\n\n!!!\n" + encode("no tab") + "\n" +
                            encode(k4 + "\t0") + "\n");
    configure(dir.path(), {});

    // The hint files are read first and the cache keeps the first score, so k1 stays at 5 from the
    // list rather than 9.
    EXPECT_EQ(5, section_->check_vn_cache(k1.c_str()));
    // A score of 0 from the list leaves no entry. A 0 from the cache file, as with k4, is kept.
    EXPECT_EQ(-1, section_->check_vn_cache(k2.c_str()));
    EXPECT_EQ(7, section_->check_vn_cache(k3.c_str()));
    EXPECT_EQ(0, section_->check_vn_cache(k4.c_str()));
    EXPECT_EQ(-1, section_->check_vn_cache(key("e.example", "x").c_str()));
    EXPECT_TRUE(testcfg::logged("read from " + dir.file("list.vornics") + ", records: 3"));
    EXPECT_TRUE(testcfg::logged("skipped malformed line 3"));
    EXPECT_TRUE(testcfg::logged("skipped malformed line 5"));
    EXPECT_TRUE(testcfg::logged("Vornics: failed to decode: !!!"));
    EXPECT_TRUE(testcfg::logged("skipped malformed line 4 of " + dir.file("vornics.cache")));
    EXPECT_TRUE(testcfg::logged("read from " + dir.file("vornics.cache") + ", records: 2"));
    EXPECT_TRUE(section_->file_open);

    // Learnt scores are appended, one base64 line each.
    const std::string before = testcfg::read_file(dir.file("vornics.cache"));
    section_->vornic_dnstofile_insert("k.x", 10);
    EXPECT_EQ(before + encode("k.x\t10") + "\n", testcfg::read_file(dir.file("vornics.cache")));
}

TEST_F(Vornics, FailedWriteKeepsMemoryUntilReconfigured) {
    testcfg::TempDir dir;
    configure(dir.path(), {});
    ASSERT_TRUE(section_->file_open);
    ASSERT_GE(cfd, 0);
    // A descriptor that refuses writes stands in for a full disk.
    int readonly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readonly, 0);
    close(cfd);
    cfd = readonly;
    section_->vornic_dnstofile_insert("lost.x", 1);
    // After a failed write the file is closed and cfd set to -1. Later inserts then touch no file,
    // as the empty read below shows.
    EXPECT_FALSE(section_->file_open);
    EXPECT_EQ(-1, cfd);
    section_->vornic_dnstofile_insert("later.x", 2);
    EXPECT_EQ("", testcfg::read_file(dir.file("vornics.cache")));

    // Loading the configuration again reopens the file for appending, and only the new line is
    // written.
    configure(dir.path(), {});
    EXPECT_TRUE(section_->file_open);
    section_->vornic_dnstofile_insert("again.x", 3);
    EXPECT_EQ(encode("again.x\t3") + "\n", testcfg::read_file(dir.file("vornics.cache")));
}

// The stub scores shop.example at 60 in shopping and 10 in news. Each case configures one
// unconditioned rule adding "cat" and counts the lookups it made.
TEST_F(Vornics, RulesFireByScore) {
    struct Case {
        const char *categories;
        const char *range;
        bool fires;
        size_t lookups;
    } cases[] = {
        {"shopping", "50-100", true, 1},
        {"shopping", "60", true, 1},
        {"shopping", "59", false, 1},
        {"news", "-5", false, 1},
        {"news", "-10", true, 1},
        {"shopping", "100-50", false, 1},
        {"unknown", "-1-0", true, 0},
        {"unknown", "1-100", false, 1},
        {"own.zone.", "1-100", false, 1},
        {",news", "10", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.categories) + " " + c.range);
        // A fresh section for each case keeps scores cached by one case from saving a lookup in
        // the next.
        section_ = std::make_unique<VORNICS_Section>();
        vornics_section = section_.get();
        // The leading comma in ",news" is skipped, and "unknown" fires with no lookup only when
        // its range reaches -1.
        configure("", {{"", c.categories, c.range, "cat", ""}});
        queries.clear();
        Conn conn("shop.example");
        EXPECT_EQ(0, vornics_first(conn.c, nullptr));
        EXPECT_EQ(c.fires, conn.c->profiles.has("cat"));
        EXPECT_EQ(c.lookups, queries.size());
    }
}

TEST_F(Vornics, StagesAndCaching) {
    testcfg::TempDir dir;
    // Rule 1 adds cat and extra and removes gone. Rule 2 needs cat and adds news. Rule 3 asks for
    // a category the answer lacks.
    configure(dir.path(), {{"", "shopping", "50-100", "cat,extra", "gone"},
                           {"cat", "news", "10", "news", ""},
                           {"", "unknown", "1-100", "never", ""}});
    Conn conn("shop.example");
    conn.c->profiles.push_back("gone");
    vornics_first(conn.c, nullptr);
    // Stage 7: the unconditioned rules only; one query each.
    EXPECT_TRUE(conn.c->profiles.has("cat"));
    EXPECT_FALSE(conn.c->profiles.has("gone"));
    EXPECT_FALSE(conn.c->profiles.has("news"));
    // One query answers both categories, so rule 1 costs a lookup and rule 3 a second one.
    EXPECT_EQ(2u, queries.size());
    EXPECT_TRUE(testcfg::logged("cache updated for: site: shop.example scored: 60 in category: shopping"));

    vornics_second(conn.c, nullptr);
    EXPECT_TRUE(conn.c->profiles.has("news"));
    size_t cats = 0;
    for (const std::string &p : conn.c->profiles) cats += p == "cat";
    // Rule 1 runs again in the second stage, but cat is still present only once.
    EXPECT_EQ(1u, cats);
    // The known scores are cached; the unnamed category asks again.
    EXPECT_EQ(3u, queries.size());
    EXPECT_TRUE(testcfg::logged("cache hit! site: shop.example scored: 60 in category: shopping"));
    // Each learnt score is appended once, in answer order, with shopping before news.
    EXPECT_EQ(encode(key("shop.example", "shopping") + "\t60") + "\n" +
                  encode(key("shop.example", "news") + "\t10") + "\n",
              testcfg::read_file(dir.file("vornics.cache")));

    // Requests without a host, and those for the interface, ask nothing.
    Conn nohost(nullptr);
    Conn interface("velkaro.proxy");
    queries.clear();
    for (Conn *c : {&nohost, &interface}) {
        vornics_first(c->c, nullptr);
        vornics_second(c->c, nullptr);
    }
    EXPECT_TRUE(queries.empty());
    EXPECT_TRUE(interface.c->profiles.empty());
}

TEST_F(Vornics, MemoryOnlyWithoutHintsDirectory) {
    // Without a hints directory, scores are still cached in memory, but nothing is logged as a
    // cache update and no file is opened.
    configure("", {{"", "news", "10", "n", ""}});
    Conn conn("shop.example");
    vornics_first(conn.c, nullptr);
    EXPECT_TRUE(conn.c->profiles.has("n"));
    EXPECT_EQ(10, section_->check_vn_cache(key("shop.example", "news").c_str()));
    EXPECT_FALSE(testcfg::logged("cache updated"));
    EXPECT_FALSE(section_->file_open);
    EXPECT_EQ(-1, cfd);
}

TEST_F(Vornics, FailedLookupIsLogged) {
    configure("", {{"", "news", "10", "n", ""}});
    Conn conn("quiet.example");
    vornics_first(conn.c, nullptr);
    vornics_first(conn.c, nullptr);
    EXPECT_TRUE(testcfg::logged("Vornics: failed to lookup site: quiet.example"));
    // A failed lookup is not cached, so the second call asks again.
    EXPECT_EQ(2u, queries.size());
    EXPECT_FALSE(conn.c->profiles.has("n"));
    // A name too long for a query is not asked at all, rather than cut.
    const std::string host = std::string(250, 'h') + ".example";
    Conn longhost(host.c_str());
    vornics_first(longhost.c, nullptr);
    EXPECT_EQ(2u, queries.size());
}

// The real resolver path, in a child whose only name server is the stub
// service on its private loopback.
TEST_F(Vornics, LooksUpThroughTheResolverInPrivateNetwork) {
    // The stub is removed so that getmx goes through the system resolver, which the child points
    // at serve_dns.
    vornics_query_set_for_test(nullptr);
    testcfg::TempDir dir;
    // stdout is flushed before the fork so that buffered output is not printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        std::string why;
        if (!isolate(dir.path(), why)) {
            printf("not isolated: %s\n", why.c_str());
            // Exit status 77 tells the parent to skip the test rather than fail it.
            _exit(77);
        }
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd == -1 || bind(fd, (struct sockaddr *)&a, sizeof a) == -1) _exit(77);
        std::atomic<bool> stop{false};
        std::thread server(serve_dns, fd, std::cref(stop));
        char names[2048];
        int scores[VN_MAX_ANSWERS];
        // names receives the exchangers joined by commas, and scores receives their preferences in
        // answer order. The second call writes into the upper half of the buffer, so both results
        // can be checked.
        int count = getmx(names, scores, ("shop.example." + std::string(VN_ZONE)).c_str(),
                          sizeof names - 1);
        int missing = getmx(names + 1024, scores, "nothing.example.invalid", 1000);
        // A name that does not exist must return 0 and leave an empty string behind.
        bool ok = count == 2 && strcmp(names, "shopping,news") == 0 && scores[0] == 60 &&
                  scores[1] == 10 && missing == 0 && names[1024] == '\0';
        if (!ok) printf("count %d names %s missing %d\n", count, names, missing);
        stop = true;
        server.join();
        fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    ASSERT_NE(-1, pid);
    int status = 0;
    bool done = false;
    // The parent polls 600 times at 100 ms, about 60 seconds, which matches serve_dns's deadline.
    // After that it kills the child so the run cannot hang.
    for (int i = 0; i < 600 && !done; i++) {
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (!done) usleep(100000);
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs network and mount namespaces";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
