/*
 * Exercises CacheSection against memory and disk stores. The tests cover storing and looking up
 * objects, the journal each store keeps and reloads, eviction by clean, and the deletion queue and
 * its thread. They also cover the rules for creating an object, readers that follow a writer,
 * freshness and revalidation, choice of store, and the cacheable checks. The Cache fixture builds
 * a section from the XML that config_text produces and installs it as the global cache_section.
 * restart() stands in for a new process by loading the same text into a new section over the same
 * directories. The store and fetch helpers wrap the cache_open, add/read_filebuf and cache_close
 * sequence, and locked() holds the section mutex for direct inspection of fields. expect_accounts
 * checks that no reference remains and that the memory and store counters equal the sums over the
 * hash chains.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "hash.h"
#include "header.h"
#include "lock.h"
#include "mem.h"
#include "socket.h"

namespace {

// Path of a bundled file in the conf directory of the source tree.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// Keys are full URLs with an explicit port, the form the journal lines below carry.
const char kKey[] = "http://origin.test:80/page";
const char kOther[] = "http://origin.test:80/other";

// A response header as an origin sends it.
std::string response(const std::string &lines) {
    // Each header line ends in CRLF and a blank line ends the header; with no lines the result is
    // just the status line and the blank line. With "X-A: 1" the header is 27 bytes (17 + 8 + 2).
    return "HTTP/1.1 200 OK\r\n" + (lines.empty() ? "" : lines + "\r\n") + "\r\n";
}

// An HTTP date naming t (the utc_time clock; tests run with no offset).
std::string http_date(time_t t) {
    // gmtime_r gives UTC fields, and strftime turns them into the weekday, day, month, year, time
    // and GMT form.
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &tm);
    return buf;
}

// One <store> element: directory, size and extra as configuration text, whether files carry an MD5
// digest, whether the store is enabled, and the profiles it serves.
struct StoreSpec {
    std::string directory;
    std::string size = "1G";
    std::string extra = "0";
    bool md5 = false;
    bool enabled = true;
    std::string profiles;
};

// Shorthand for an enabled store without digest or profiles.
StoreSpec store_at(const std::string &directory, const char *size = "1G", const char *extra = "0") {
    StoreSpec s;
    s.directory = directory;
    s.size = size;
    s.extra = extra;
    return s;
}

// One <refresh> rule. An object loaded from a five-piece journal line takes its maxage and
// lmfactor from the first enabled rule without profiles, as JournalLastLineDecides shows.
struct RefreshSpec {
    bool cacheable = true;
    unsigned minage = 0, maxage = 86400, validate = 3600, lmfactor = 10;
    std::string profiles;
    bool enabled = true;
};

// With no stores the cache is memory only. The single default refresh rule lets objects be cached.
struct Settings {
    bool enabled = true;
    bool violations = false;
    std::string memsize = "64M", memextra = "0", minsize = "0", maxsize = "0";
    int prefetchwindow = 300;
    int storepolicy = 0;
    unsigned journallines = 0, cleaninterval = 0;
    std::vector<StoreSpec> stores;
    std::vector<RefreshSpec> refreshes{RefreshSpec{}};
};

// Booleans as the text values of the XML elements.
const char *flag(bool b) { return b ? "true" : "false"; }

// Builds the configuration document in a fixed element order. Values are inserted as given,
// without escaping.
std::string config_text(const Settings &s) {
    std::string x = "<velkaro><cache>";
    x += std::string("<enabled>") + flag(s.enabled) + "</enabled><violations>" + flag(s.violations) +
         "</violations><memsize>" + s.memsize + "</memsize><memextra>" + s.memextra +
         "</memextra><minsize>" + s.minsize + "</minsize><maxsize>" + s.maxsize +
         "</maxsize><prefetchwindow>" + std::to_string(s.prefetchwindow) +
         "</prefetchwindow><icpport>0</icpport><icptimeout>1000</icptimeout><storepolicy>" +
         std::to_string(s.storepolicy) + "</storepolicy><journallines>" +
         std::to_string(s.journallines) + "</journallines><cleaninterval>" +
         std::to_string(s.cleaninterval) + "</cleaninterval>";
    for (const StoreSpec &st : s.stores)
        x += std::string("<store><enabled>") + flag(st.enabled) + "</enabled><comment></comment><profiles>" +
             st.profiles + "</profiles><directory>" + st.directory + "</directory><size>" + st.size +
             "</size><extra>" + st.extra + "</extra><md5>" + flag(st.md5) + "</md5></store>";
    for (const RefreshSpec &r : s.refreshes)
        x += std::string("<refresh><enabled>") + flag(r.enabled) + "</enabled><comment></comment><profiles>" +
             r.profiles + "</profiles><cacheable>" + flag(r.cacheable) + "</cacheable><minage>" +
             std::to_string(r.minage) + "</minage><maxage>" + std::to_string(r.maxage) +
             "</maxage><validate>" + std::to_string(r.validate) + "</validate><lmfactor>" +
             std::to_string(r.lmfactor) + "</lmfactor></refresh>";
    return x + "</cache></velkaro>";
}

// Path of an object's file in a store directory, as the layout fixes it.
std::string object_path(const std::string &dir, const char *key) {
    // md5_string writes 32 hex digits and a terminator, hence 33 bytes. The subdirectory is
    // hash_key over 256 buckets, printed as two lowercase hex digits, so bucket 5 becomes "05".
    char digest[33];
    md5_string(key, digest);
    char sub[8];
    snprintf(sub, sizeof sub, "%.2x", hash_key(256, key));
    return dir + "/" + sub + "/" + digest;
}

// stat succeeds for any existing entry, file or directory.
bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Splits on '\n'. A final newline adds no empty piece, and a last line without one, such as a cut
// journal line, still counts.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The bundled section file, one cache section (cache_section while the test
// runs) and one connection.
class Cache : public testcfg::ConfigTest {
protected:
    // SIGPIPE is ignored, so writing to a socket pair whose peer is gone returns an error instead
    // of ending the process.
    void SetUp() override {
        ConfigTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        std::string error;
        // Section definitions load before any CacheSection is made, and the current global is
        // saved for TearDown to restore.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_ = cache_section;
        section = std::make_unique<CacheSection>();
        cache_section = section.get();
        // conn is the connection writers pass; lookups pass nullptr.
        conn = connection_new();
    }
    void TearDown() override {
        // The global is put back before the test's section is destroyed, so it never points at
        // freed memory.
        cache_section = saved_;
        section.reset();
        connection_free(conn);
        ConfigTest::TearDown();
    }

    // The settings are kept so restart can load the same text into a new section.
    void configure(const Settings &s) {
        settings_ = s;
        section->load(config_doc(config_text(s)), 1);
    }
    // A new process over the same stores: the old section goes with its
    // memory, a new one loads the journals.
    void restart() {
        // The old section is destroyed before the new one exists, so the new section knows objects
        // only from the journals.
        section.reset();
        section = std::make_unique<CacheSection>();
        cache_section = section.get();
        configure(settings_);
    }
    // Settings with one store in the fixture's temporary directory.
    Settings with_store() {
        Settings s;
        s.stores.push_back(store_at(dir.path()));
        return s;
    }

    // Runs f with the section mutex held. An ASSERT inside f returns only from f, so the unlock
    // still runs.
    template <typename F>
    void locked(F f) {
        ASSERT_EQ(0, section->mutex_lock());
        f();
        ASSERT_EQ(0, section->unlock());
    }

    // Creates, fills and finishes an object; false when it was not created.
    bool store(const char *key, const std::string &header, const std::string &body,
               int flags = CACHE_WRITING) {
        // cache_open returns nullptr when it refuses. Otherwise the object is held until
        // cache_close, where true marks the write as finished.
        CACHEMAP *o = section->cache_open(conn, key, header.c_str(), flags);
        if (o == nullptr) return false;
        if (!body.empty()) section->add(o, body.data(), (unsigned)body.size());
        section->cache_close(o, true);
        return true;
    }
    // The body a lookup finds, or "(none)".
    std::string fetch(const char *key, int flags = 0) {
        // A lookup without a connection. The Filebuf copy is taken before the reference is dropped
        // and is used after the close.
        CACHEMAP *o = section->cache_open(nullptr, key, nullptr, flags);
        if (o == nullptr) return "(none)";
        std::unique_ptr<Filebuf> fb(section->read_filebuf(o));
        section->cache_close(o, false);
        // An object found with an empty body gives "", which differs from "(none)".
        return fb != nullptr && fb->size > 0 ? std::string(fb->data, (size_t)fb->size) : "";
    }
    std::vector<std::string> queued() {
        // unlink_lock guards the deletion queue, so the copy is taken under it.
        MutexGuard g(section->unlink_lock, LK_INTERNAL);
        return std::vector<std::string>(section->unlink_queue.begin(), section->unlink_queue.end());
    }
    // Runs the deletion queue dry (bounded by what is queued).
    int drain() {
        int n = 0;
        // unlink_next(0) returns 1 for each entry it takes; the cap of 10000 ends the loop if it
        // never stopped returning 1.
        for (int i = 0; i < 10000 && section->unlink_next(0) == 1; i++) n++;
        return n;
    }
    std::string journal() { return testcfg::read_file(dir.file("journal")); }
    // Nobody holds an object; the memory and store counters add up.
    void expect_accounts();

    // The section under test; cache_section points at it while the test runs.
    std::unique_ptr<CacheSection> section;
    // Writer connection made in SetUp and freed in TearDown.
    CONNECTION_T *conn = nullptr;
    // Temporary directory of the default store.
    testcfg::TempDir dir;

private:
    // The global section as it was before SetUp.
    CacheSection *saved_ = nullptr;
    // The settings last given to configure, reused by restart.
    Settings settings_;
};

// ---- objects, files and journals ----

TEST_F(Cache, StoredObjectIsFoundAgainAfterRestart) {
    // Three objects are stored, one is invalidated, and the section is restarted over the same
    // directory.
    configure(with_store());
    std::string head = response("Content-Length: 5\r\nCache-Control: max-age=600");
    ASSERT_TRUE(store(kKey, head, "hello"));
    ASSERT_TRUE(store(kOther, response("Content-Length: 3"), "bye"));

    // Without a declared length the file grows in steps and is cut to the
    // bytes at the end.
    const char kUnknown[] = "http://origin.test:80/unknown";
    ASSERT_TRUE(store(kUnknown, response("X-A: 1"), "no length"));
    // The file holds the header and exactly the nine body bytes, with no unused room left from
    // growing.
    EXPECT_EQ(response("X-A: 1") + "no length", testcfg::read_file(object_path(dir.path(), kUnknown)));

    // An object's file is its header followed by its body, at object_path.
    std::string path = object_path(dir.path(), kKey);
    EXPECT_EQ(head + "hello", testcfg::read_file(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Object files are created with permission bits 0644.
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ("hello", fetch(kKey));

    // Invalidation queues the file for removal instead of deleting it, so the file is still there
    // until the queue runs.
    section->invalidate_key(kOther);
    EXPECT_EQ("(none)", fetch(kOther));
    // The new section loads the journal. kOther's last line marks it invalid, so the load queues
    // its file again.
    restart();
    // The load compacted the journal: one line per object left.
    std::vector<std::string> lines = lines_of(journal());
    ASSERT_EQ(2u, lines.size()) << journal();
    // The surviving page line begins with flags, key and size: the header length plus the 5 body
    // bytes.
    const std::string page_line = "128\thttp://origin.test:80/page\t" + std::to_string(head.size() + 5) + "\t";
    EXPECT_TRUE(lines[0].find(page_line) == 0 || lines[1].find(page_line) == 0) << journal();
    EXPECT_EQ("hello", fetch(kKey));
    EXPECT_EQ("no length", fetch(kUnknown));
    EXPECT_EQ("(none)", fetch(kOther));
    // The one queued file is kOther's; kKey's stays.
    EXPECT_EQ(1, drain());
    EXPECT_FALSE(file_exists(object_path(dir.path(), kOther)));
    EXPECT_TRUE(file_exists(path));
}

// Each case writes a journal, or only journal.new, into a fresh directory and loads a section over
// it. It then checks which keys load, which files are queued, whether damage is logged, and that
// the rewritten journal has one line per loaded object.
TEST_F(Cache, JournalLastLineDecides) {
    const std::string a = "http://h.test:80/a", b = "http://h.test:80/b";
    struct Case {
        const char *name;
        const char *file;
        std::string text;
        std::vector<std::string> present;
        std::vector<std::string> queued;
        bool damaged;
    };
    // A ten-piece line for a finished disk object: flags, key, size 100, two times of 1000, four
    // numbers and the digest "0".
    const std::string ok_a = "128\t" + a + "\t100\t1000\t1000\t1\t2\t3\t4\t0\n";
    // The last valid line for a key decides it, a damaged line changes nothing, and a line that
    // drops an object also queues its file.
    const Case cases[] = {
        {"a disk line loads", "journal", ok_a, {a}, {}, false},
        {"a later invalid line drops the object and its file", "journal",
         ok_a + "130\t" + a + "\t100\t1000\t1000\t1\t2\t3\t4\t0\n", {}, {a}, false},
        {"an unfinished download is dropped", "journal",
         "129\t" + a + "\t100\t1000\t1000\t1\t2\t3\t4\t0\n", {}, {a}, false},
        {"a temporary object is dropped", "journal",
         "4224\t" + a + "\t100\t1000\t1000\t1\t2\t3\t4\t0\n", {}, {a}, false},
        {"five pieces load", "journal", "128\t" + a + "\t100\t1000\t1000\n", {a}, {}, false},
        {"runs of tabs are one separator", "journal", "128\t\t" + a + "\t100\t\t1000\t1000\n", {a}, {},
         false},
        {"four pieces are ignored", "journal", "128\t" + a + "\t100\t1000\n", {}, {}, true},
        {"a bad number leaves the earlier line standing", "journal",
         ok_a + "130\t" + a + "\tabc\t1000\t1000\t1\t2\t3\t4\t0\n", {a}, {}, true},
        {"a cut last line is ignored", "journal", ok_a + "130\t" + a + "\t100\t10", {a}, {}, true},
        {"lines run together are one damaged line", "journal",
         "128\t" + a + "\t10" + "128\t" + b + "\t100\t1000\t1000\t1\t2\t3\t4\t0\n", {}, {}, true},
        {"more than ten pieces", "journal", "128\t" + a + "\t100\t1000\t1000\t1\t2\t3\t4\t0\tx\n", {},
         {}, true},
        {"a digest that is none", "journal", "128\t" + a + "\t100\t1000\t1000\t1\t2\t3\t4\tzz\n", {}, {},
         true},
        {"the new journal stands in for a missing one", "journal.new", ok_a, {a}, {}, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        testcfg::TempDir d;
        testcfg::write_file(d.file(tc.file), tc.text);
        // The log is cleared for each case, so the damage message is judged for this load alone.
        testcfg::log_reset();
        Settings s;
        s.stores.push_back(store_at(d.path()));
        // The profiled rule comes first, so a five-piece line must pass over it: max_age 22 from
        // the plain rule, not 11.
        RefreshSpec with_profiles;
        with_profiles.profiles = "staff";
        with_profiles.maxage = 11;
        RefreshSpec plain;
        plain.maxage = 22;
        s.refreshes = {with_profiles, plain};
        configure(s);
        for (const std::string &k : {a, b}) {
            bool want = false;
            for (const std::string &p : tc.present) want = want || p == k;
            // exists returns 1 when the key is in the section and 0 otherwise.
            EXPECT_EQ(want ? 1 : 0, section->exists(k.c_str())) << k;
        }
        std::vector<std::string> want_queue;
        for (const std::string &k : tc.queued) want_queue.push_back(object_path(d.path(), k.c_str()));
        EXPECT_EQ(want_queue, queued());
        EXPECT_EQ(tc.damaged, testcfg::logged("damaged journal lines ignored")) << testcfg::log_text();
        // Loading rewrites the journal: exactly the objects that stayed.
        EXPECT_EQ(tc.present.size(), lines_of(testcfg::read_file(d.file("journal"))).size());
        if (!tc.present.empty()) {
            locked([&] {
                const CACHEMAP *o = section->hash_find(a.c_str());
                ASSERT_NE(nullptr, o);
                // Size 100 and atime 1000 come from the line, and so does the digest "0" when the
                // line has ten pieces.
                EXPECT_EQ(100u, o->size);
                EXPECT_EQ(1000, o->atime);
                EXPECT_STREQ("0", o->md5);
                // Five pieces: the first rule without profiles; else the line's values.
                bool short_line = tc.text.find("\t1\t2\t3\t4") == std::string::npos;
                // A ten-piece line supplies max_age 2 and lm_factor 4 from its seventh and ninth
                // pieces. A five-piece line takes 22 and the default 10 from the plain rule.
                EXPECT_EQ(short_line ? 22u : 2u, o->max_age);
                EXPECT_EQ(short_line ? 10u : 4u, o->lm_factor);
            });
        }
        drain();
        // Draining comes first, so queued files of this case's directory are handled while it
        // still exists.
        configure(Settings{});  // detaches the store before its directory goes
    }
}

TEST_F(Cache, AppendedLinesFollowACutLine) {
    configure(with_store());
    ASSERT_TRUE(store(kKey, response("Content-Length: 1"), "x"));
    // The disk fills in the middle of a line: the next line starts on its own.
    struct rlimit saved;
    // The file-size limit is saved and restored around the cut. Ignoring SIGXFSZ makes a write
    // past the limit fail with an error instead of ending the process.
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    // Only 12 more bytes fit, and the next journal line is longer, so only its start reaches the
    // file.
    tight.rlim_cur = journal().size() + 12;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
    locked([&] {
        CACHEMAP *o = section->hash_find(kKey);
        o->journaled = {};  // a line even though it would repeat the last
        section->journal_add(o);
    });
    // journal_flush writes the buffered line, which the limit cuts short.
    section->journal_flush();
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, old_handler);
    // The journal now ends in a partial line.
    EXPECT_NE('\n', journal().back());

    ASSERT_TRUE(store(kOther, response("Content-Length: 1"), "y"));
    // The cut line, then the new object's first line on a line of its own.
    std::string first = std::to_string(CACHE_WRITING | CACHE_DISK | cond_ready) + "\t" + kOther + "\t";
    // The new object's line follows a newline written before it, so the cut line stays one damaged
    // line and does not swallow the next.
    EXPECT_NE(std::string::npos, journal().find("\n" + first)) << journal();
    testcfg::log_reset();
    restart();
    // On load the cut line is the one damaged line, and both objects come back from their other
    // lines.
    EXPECT_TRUE(testcfg::logged("cache: 1 damaged journal lines ignored"));
    EXPECT_EQ("x", fetch(kKey));
    EXPECT_EQ("y", fetch(kOther));
}

TEST_F(Cache, FullDiskLosesNoOtherObject) {
    configure(with_store());
    for (int i = 0; i < 20; i++) {
        std::string key = std::string(kKey) + std::to_string(i);
        ASSERT_TRUE(store(key.c_str(), response("Content-Length: 4"), "body"));
    }
    // The journal as it stands; it must survive as the start of the file.
    std::string before = journal();
    // A last_rewrite of 0 lets journal_write rewrite at once.
    locked([&] { section->stores.front().last_rewrite = 0; });

    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    tight.rlim_cur = 200;  // below every file the store would grow now
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
    // journal_write builds journal.new to replace the journal. With writes cut at 200 bytes it
    // fails, logs, and leaves no journal.new behind.
    locked([&] { section->journal_write(&section->stores.front()); });
    // A body that cannot get its space is dropped, not stored half.
    CACHEMAP *o = section->cache_open(conn, kOther, response("Content-Length: 4000").c_str(),
                                      CACHE_WRITING);
    // added stays 0 if the create was refused, which would fail the -1 check below.
    int added = 0;
    if (o != nullptr) {
        std::string big(4000, 'z');
        added = section->add(o, big.data(), (unsigned)big.size());
        section->cache_close(o, true);
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, old_handler);

    // -1: the body could not get its file space, so none of it is kept.
    EXPECT_EQ(-1, added);
    EXPECT_TRUE(testcfg::logged("cache: unable to write journal for")) << testcfg::log_text();
    EXPECT_FALSE(file_exists(dir.file("journal.new")));
    // The old journal is still the start of the file: no short new journal replaced it.
    EXPECT_EQ(0u, journal().find(before)) << "the old journal was replaced by a short one";
    restart();
    for (int i = 0; i < 20; i++) {
        std::string key = std::string(kKey) + std::to_string(i);
        EXPECT_EQ("body", fetch(key.c_str())) << key;
    }
    EXPECT_EQ("(none)", fetch(kOther));
}

TEST_F(Cache, JournalIsRewrittenPastItsLineCount) {
    Settings s = with_store();
    s.journallines = 6;
    configure(s);
    // Four misses on an empty cache write no journal line.
    for (int i = 0; i < 4; i++) EXPECT_EQ("(none)", fetch(kKey));
    ASSERT_TRUE(store(kKey, response("Content-Length: 1"), "x"));
    // An access within the second of the last line would only repeat it.
    EXPECT_EQ("x", fetch(kKey));
    // After the create and close lines, further hits within the same second add nothing.
    size_t lines = lines_of(journal()).size();
    for (int i = 0; i < 3; i++) EXPECT_EQ("x", fetch(kKey));
    EXPECT_EQ(lines, lines_of(journal()).size()) << journal();
    // Lines of one object: creation, close, each access in a later second
    // (the last line's time is moved back instead of waiting).
    auto later_access = [&] {
        // Moving the recorded atime back 10 seconds makes the next hit count as a later second,
        // which adds a line.
        locked([&] { section->hash_find(kKey)->journaled.atime -= 10; });
        EXPECT_EQ("x", fetch(kKey));
    };
    for (int i = 0; i < 4; i++) later_access();
    // The load rewrote the journal moments ago: no second rewrite yet.
    EXPECT_GE(lines_of(journal()).size(), 6u);
    // Moving the last rewrite back 31 seconds lets the next line trigger a rewrite, leaving the
    // single line of the one object.
    locked([&] { section->stores.front().last_rewrite -= 31; });
    later_access();
    EXPECT_EQ(1u, lines_of(journal()).size()) << journal();
    // After the rewrite, later accesses append again, one line each.
    later_access();
    EXPECT_EQ(2u, lines_of(journal()).size());
}

TEST_F(Cache, DigestCatchesAChangedFile) {
    Settings s = with_store();
    s.stores[0].md5 = true;
    configure(s);
    std::string head = response("Content-Length: 5");
    ASSERT_TRUE(store(kKey, head, "hello"));
    char digest[33];
    // The digest is read under the lock; s_strncpy bounds it by the 33-byte buffer.
    locked([&] { s_strncpy(digest, section->hash_find(kKey)->md5, sizeof digest); });
    EXPECT_EQ(32u, strlen(digest));
    // The digest is the last piece of the object's journal line.
    EXPECT_NE(std::string::npos, journal().find(std::string("\t") + digest + "\n"));
    EXPECT_EQ("hello", fetch(kKey));

    // Unmapped, then changed on disk behind the cache's back.
    locked([&] { section->mem_delete(section->hash_find(kKey)); });
    // Same length, other bytes, so only the digest can notice the change.
    testcfg::write_file(object_path(dir.path(), kKey), head + "HELLO");
    // The changed file is refused, the mismatch is logged with the expected digest, and the object
    // is dropped.
    EXPECT_EQ("(none)", fetch(kKey));
    EXPECT_TRUE(testcfg::logged(std::string("cache: md5 mismatch, expected: ") + digest));
    EXPECT_EQ(0, section->exists(kKey));
}

TEST_F(Cache, ReaderDuringTheDownloadLeavesNoWrongDigest) {
    Settings s = with_store();
    s.stores[0].md5 = true;
    configure(s);
    CACHEMAP *w = section->cache_open(conn, kKey, response("Content-Length: 4").c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, w);
    section->add(w, "ab", 2);
    // A reader that opens during the download gets the writer's own object.
    CACHEMAP *r = section->cache_open(nullptr, kKey, nullptr, 0);
    ASSERT_EQ(w, r);
    // The reader closes while only "ab" is written; a digest taken then would not match the
    // finished file.
    section->cache_close(r, false);
    section->add(w, "cd", 2);
    section->cache_close(w, true);
    // Unmapping makes the next lookup read the file and check its digest.
    locked([&] { section->mem_delete(section->hash_find(kKey)); });
    EXPECT_EQ("abcd", fetch(kKey));
}

// ---- eviction ----

TEST_F(Cache, FullStoreLosesItsLeastRecentlyUsedObjects) {
    // 25 objects of 1000000 bytes, accessed one after the other, in a store
    // of 20000000 bytes.
    std::string text;
    // Keys 0 to 24. The journal lists them from 24 down with atime 5000 + 10 i, so key 0 is the
    // least recently used.
    std::vector<std::string> keys;
    for (int i = 0; i < 25; i++) keys.push_back("http://h.test:80/" + std::to_string(i));
    for (int i = 24; i >= 0; i--)
        text += "128\t" + keys[(size_t)i] + "\t1000000\t5000\t" + std::to_string(5000 + 10 * i) +
                "\t0\t0\t0\t0\t0\n";
    testcfg::write_file(dir.file("journal"), text);
    Settings s = with_store();
    s.stores[0].size = "20000000";
    configure(s);
    locked([&] {
        // 25 objects of 1000000 bytes make 25000000 used against a size of 20000000.
        EXPECT_EQ(25000000u, section->stores.front().used);
        // A last_clean of 0 lets clean run now instead of waiting out its interval.
        section->last_clean = 0;
        section->clean();
        const Store &st = section->stores.front();
        // In this test and the next, a store over its size gets a target of bytes used less the
        // larger of extra and 10000000: 25000000 - 10000000 = 15000000.
        EXPECT_EQ(15000000, st.target);
        EXPECT_EQ(15000000u, st.used);
        // Ten objects go: the 15 left, of 1000000 bytes each, meet the target exactly.
        EXPECT_EQ(15, st.entries);
        EXPECT_EQ(0, section->clean_state);
    });
    std::vector<std::string> want;
    for (int i = 0; i < 10; i++) want.push_back(object_path(dir.path(), keys[(size_t)i].c_str()));
    // The ten removed files are queued oldest first.
    EXPECT_EQ(want, queued());
    for (int i = 0; i < 25; i++) EXPECT_EQ(i >= 10 ? 1 : 0, section->exists(keys[(size_t)i].c_str())) << i;

    // A second clean within the interval is refused, and pauses caching.
    time_t now = utc_time();
    // The refused clean sets clean_state 1 and moves next_cache to at least 150 seconds past the
    // last clean, and at most 151 seconds from now.
    locked([&] {
        section->clean();
        EXPECT_EQ(1, section->clean_state);
        EXPECT_GE(next_cache, section->last_clean + 30 + 120);
        EXPECT_LE(next_cache, now + 1 + 30 + 120);
    });
}

// Two objects of 75000000 bytes, 150000000 used. With size 100000000 the target is 150000000 less
// 10000000 or less 50000000. With size 200000000 the store is within its size, the target equals
// the size, and nothing on disk goes.
TEST_F(Cache, CleanTargetsAndMemoryCopies) {
    struct Case {
        const char *name;
        const char *size;
        const char *extra;
        int64_t target;
        int left;
    };
    // Two objects of 75000000 bytes; the older one goes when the target
    // is below the bytes used.
    const Case cases[] = {
        {"over its size, small extra frees 10000000", "100000000", "1000000", 140000000, 1},
        {"over its size, large extra", "100000000", "50000000", 100000000, 1},
        {"within its size: memory copies only", "200000000", "50000000", 200000000, 2},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        testcfg::TempDir d;
        testcfg::write_file(d.file("journal"), "128\thttp://h.test:80/old\t75000000\t1\t100\t0\t0\t0\t0\t0\n"
                                               "128\thttp://h.test:80/new\t75000000\t1\t200\t0\t0\t0\t0\t0\n");
        Settings s;
        s.stores.push_back(store_at(d.path(), tc.size, tc.extra));
        configure(s);
        locked([&] {
            section->last_clean = 0;
            section->clean();
            EXPECT_EQ(tc.target, section->stores.front().target);
        });
        // The older object, atime 100, stays only in the third case; the newer one, atime 200,
        // always stays.
        EXPECT_EQ(tc.left == 2 ? 1 : 0, section->exists("http://h.test:80/old"));
        EXPECT_EQ(1, section->exists("http://h.test:80/new"));
        drain();
        configure(Settings{});
    }
}

TEST_F(Cache, CleanFreesMemoryObjectsAndOldTemporaries) {
    configure(Settings{});
    ASSERT_TRUE(store(kKey, response("Content-Length: 5"), "hello"));
    // A temporary object, written with CACHE_DISCARD and CACHE_FORCE, which is kept only for a
    // minute.
    ASSERT_TRUE(store(kOther, response("Content-Length: 3"), "tmp",
                      CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE));
    // The held reference keeps kKey through the clean.
    CACHEMAP *held = section->cache_open(nullptr, kKey, nullptr, 0);
    ASSERT_NE(nullptr, held);
    locked([&] {
        // Moving mtime back 61 seconds puts the temporary object past its minute.
        section->hash_find(kOther)->mtime -= 61;
        section->last_clean = 0;
        section->clean();
    });
    // The held object stays; the old temporary one is gone.
    EXPECT_EQ(1, section->exists(kKey));
    EXPECT_EQ(0, section->exists(kOther));
    section->cache_close(held, false);
    // With the reference dropped, the next clean frees every memory object, and a memory-only
    // object has nowhere else to live.
    locked([&] {
        section->last_clean = 0;
        section->clean();
        EXPECT_EQ(0u, section->memory_bytes);
        EXPECT_EQ(0, section->memory_objects);
    });
    EXPECT_EQ(0, section->exists(kKey));

    // Nothing left to clean: said so, and caching pauses.
    time_t now = utc_time();
    // A clean that finds nothing logs so and pauses caching for at least 150 seconds.
    locked([&] {
        section->last_clean = 0;
        section->clean();
        EXPECT_GE(next_cache, now + 30 + 120);
    });
    EXPECT_TRUE(testcfg::logged("cache: no new objects to clean"));
}

TEST_F(Cache, DeletionQueueKeepsOrderAndCancels) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4; i++) {
        paths.push_back(dir.file("f" + std::to_string(i)));
        testcfg::write_file(paths.back(), "x");
        // Four existing files are queued in order.
        section->unlink_list_add(paths.back().c_str());
    }
    section->unlink_list_add(dir.file("missing").c_str());  // logged at debug, forgotten
    // Zapping takes an entry out of the queue and leaves its file in place. Four files plus the
    // missing path, less the zapped entry, make 4 entries.
    section->unlink_list_zap(paths[2].c_str());
    EXPECT_EQ(4, section->unlink_count);
    // Draining removes f0, f1 and f3 and tries the missing path.
    EXPECT_EQ(4, drain());
    EXPECT_EQ(0, section->unlink_count);
    for (int i = 0; i < 4; i++) EXPECT_EQ(i == 2, file_exists(paths[(size_t)i])) << i;
    // An empty queue gives 0.
    EXPECT_EQ(0, section->unlink_next(50));
}

TEST_F(Cache, RecreatedFileIsNotDeleted) {
    configure(with_store());
    ASSERT_TRUE(store(kKey, response("Content-Length: 3"), "old"));
    // Invalidation queues the old file.
    section->invalidate_key(kKey);
    ASSERT_EQ(1u, queued().size());
    // Creating a new file at the same path takes that path out of the queue, so draining cannot
    // remove the new file.
    ASSERT_TRUE(store(kKey, response("Content-Length: 3"), "new"));
    EXPECT_TRUE(queued().empty());
    drain();
    EXPECT_EQ("new", fetch(kKey));
    restart();
    EXPECT_EQ("new", fetch(kKey));
}

// A removal already under way when a new file of the same path is made:
// the new file waits for it to end, so the removal takes only the old one.
TEST_F(Cache, RemovalUnderWayIsWaitedFor) {
    configure(with_store());
    ASSERT_TRUE(store(kKey, response("Content-Length: 3"), "old"));
    section->invalidate_key(kKey);
    std::vector<std::string> paths = queued();
    ASSERT_EQ(1u, paths.size());
    {
        // As the deletion thread does: out of the queue, marked as being removed.
        MutexGuard g(section->unlink_lock, LK_INTERNAL);
        // Empties the queue and names the path as the removal under way. The deletion thread holds
        // this state between taking an entry and unlinking it.
        section->unlink_queue.clear();
        section->unlink_count = 0;
        section->unlink_current = paths[0];
    }
    std::atomic<bool> stored{false};
    // stored becomes true only once the create succeeded.
    std::thread writer([&] { stored = store(kKey, response("Content-Length: 3"), "new"); });
    // Give a writer that would not wait every chance to make its file first.
    for (int i = 0; i < 20 && !stored; i++) poll(nullptr, 0, 10);
    // The old file is removed only now. A writer that had not waited would already have made its
    // file, and would lose it here.
    unlink(paths[0].c_str());
    {
        MutexGuard g(section->unlink_lock, LK_INTERNAL);
        // Clearing unlink_current and broadcasting unlink_done is what releases a waiting writer.
        section->unlink_current.clear();
        pthread_cond_broadcast(&section->unlink_done);
    }
    writer.join();
    ASSERT_TRUE(stored);
    // The file left is the writer's new one.
    EXPECT_TRUE(file_exists(paths[0]));
    EXPECT_EQ("new", fetch(kKey));
    restart();
    EXPECT_EQ("new", fetch(kKey));
}

TEST_F(Cache, DeletionThreadRemovesQueuedFiles) {
    pthread_t thread;
    // unlink_thread works through the queue of the global cache_section in the background.
    ASSERT_EQ(0, pthread_create(&thread, nullptr, unlink_thread, nullptr));
    pthread_detach(thread);
    // The thread lives on with this section; it is never destroyed.
    std::vector<std::string> paths;
    for (int i = 0; i < 20; i++) {
        paths.push_back(dir.file("g" + std::to_string(i)));
        testcfg::write_file(paths.back(), "x");
        section->unlink_list_add(paths.back().c_str());
    }
    bool gone = false;
    // Waits up to about five seconds, in 10 ms steps, for the last queued file; the queue is
    // worked in order, so it goes last.
    for (int i = 0; i < 500 && !gone; i++) {
        gone = !file_exists(paths.back());
        if (!gone) poll(nullptr, 0, 10);
    }
    EXPECT_TRUE(gone);
    for (const std::string &p : paths) EXPECT_FALSE(file_exists(p));
    // release leaves the unique_ptr empty, so TearDown's reset frees nothing the thread could
    // still use.
    section.release();
}

// ---- opening, appending, closing ----

TEST_F(Cache, CreateRefusedByCase) {
    // Each case gives settings, a header, open flags and connection flags, and says whether an
    // object is created and whether it starts invalid.
    struct Case {
        const char *name;
        Settings settings;
        std::string header;
        int flags;
        unsigned conn_flags;
        bool created;
        bool invalid;
    };
    Settings off;
    off.enabled = false;
    Settings small;
    small.maxsize = "100";
    Settings minimum;
    minimum.minsize = "1000";
    Settings refuse;
    refuse.refreshes[0].cacheable = false;
    const std::string len200 = response("Content-Length: 200");
    // Each row differs from a working create in one thing. minsize cannot refuse at the header
    // stage, and CACHE_FORCE overrides both maxsize and a rule that does not cache.
    const Case cases[] = {
        {"cache off", off, len200, CACHE_WRITING, 0, false, false},
        {"another array member caches the URL", Settings{}, len200, CACHE_WRITING, CONN_CARP_PEER,
         false, false},
        {"declared length past maxsize", small, len200, CACHE_WRITING, 0, false, false},
        {"forced past maxsize", small, len200, CACHE_WRITING | CACHE_FORCE, 0, true, false},
        {"header alone below minsize", minimum, len200, CACHE_WRITING, 0, true, false},
        {"rule that does not cache", refuse, len200, CACHE_WRITING, 0, false, false},
        {"forced past the rule", refuse, len200, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE, 0, true,
         false},
        {"not a status line", Settings{}, "garbage\r\n\r\n", CACHE_WRITING, 0, false, false},
        {"status other than 200", Settings{}, "HTTP/1.1 404 Not Found\r\n\r\n", CACHE_WRITING, 0,
         false, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        configure(tc.settings);
        // Connection flags apply only to this create and are cleared after it.
        conn->flags = tc.conn_flags;
        CACHEMAP *o = section->cache_open(conn, kKey, tc.header.c_str(), tc.flags);
        EXPECT_EQ(tc.created, o != nullptr);
        if (o != nullptr) {
            EXPECT_EQ(tc.invalid, (section->flag_get(o) & CACHE_INVALID) != 0);
            section->cache_close(o, true);
        }
        conn->flags = 0;
        // Invalidation clears the key, so the next case starts without the object.
        section->invalidate_key(kKey);
        EXPECT_EQ(0, section->exists(kKey));
    }
}

// The smallest object kept is judged by the finished object, never by the
// part of it that has arrived so far.
TEST_F(Cache, MinsizeJudgesTheFinishedObject) {
    // minsize 1000, with bodies of 2000 and 100 bytes written in pieces of 300.
    Settings s = with_store();
    s.minsize = "1000";
    configure(s);
    struct Case {
        const char *key;
        size_t body;
        bool kept;
    };
    const Case cases[] = {{"http://h.test:80/big", 2000, true}, {"http://h.test:80/small", 100, false}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.key);
        const std::string body(tc.body, 'b');
        CACHEMAP *o = section->cache_open(
            conn, tc.key, response("Content-Length: " + std::to_string(tc.body)).c_str(), CACHE_WRITING);
        ASSERT_NE(nullptr, o);
        for (size_t at = 0; at < body.size(); at += 300) {
            unsigned n = (unsigned)std::min<size_t>(300, body.size() - at);
            // Every piece is taken, even for the small object: nothing is refused early.
            EXPECT_EQ((int)n, section->add(o, body.data() + at, n)) << at;
        }
        section->cache_close(o, true);
        EXPECT_EQ(tc.kept ? body : "(none)", fetch(tc.key));
        std::vector<std::string> q = queued();
        // The dropped object's file is queued for removal; the kept object's file is not.
        EXPECT_EQ(!tc.kept, std::find(q.begin(), q.end(), object_path(dir.path(), tc.key)) != q.end());
    }
    // After the restart the journal agrees: only the big object is back.
    restart();
    EXPECT_EQ(std::string(2000, 'b'), fetch("http://h.test:80/big"));
    EXPECT_EQ("(none)", fetch("http://h.test:80/small"));
}

TEST_F(Cache, BodyPastMaxsizeIsDropped) {
    Settings s;
    s.maxsize = "200";
    configure(s);
    // head is 27 bytes: 17 for the status line, 8 for "X-A: 1" and 2 for the blank line.
    std::string head = response("X-A: 1");
    CACHEMAP *o = section->cache_open(conn, kKey, head.c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, o);
    std::string piece(50, 'p');
    int results[6];
    for (int &r : results) r = section->add(o, piece.data(), (unsigned)piece.size());
    // Header plus n pieces passes 200 bytes at some piece; from then on
    // nothing is taken.
    size_t fit = (200 - head.size()) / 50;
    // fit = (200 - 27) / 50 = 3. Three pieces bring the object to 177 bytes and a fourth would
    // make 227, so adds 4 to 6 return -1.
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(i < fit ? 50 : -1, results[i]) << i;
    // Passing maxsize marks the object invalid.
    EXPECT_NE(0u, section->flag_get(o) & CACHE_INVALID);
    section->cache_close(o, true);
    EXPECT_EQ(0, section->exists(kKey));
    // The dropped object leaves no memory counted.
    EXPECT_EQ(0u, section->memory_bytes);
}

TEST_F(Cache, DeclaredLengthReservesNoMoreThanAStep) {
    configure(with_store());
    // A length no body will reach is not mapped or reserved at once.
    CACHEMAP *o = section->cache_open(conn, kKey, response("Content-Length: 1000000000000000").c_str(),
                                      CACHE_WRITING);
    // The object is created despite the huge declared length.
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(10, section->add(o, "0123456789", 10));
    // len, the mapped length, is still at most 65536 after ten bytes.
    locked([&] { EXPECT_LE(o->len, 65536u); });
    section->cache_close(o, true);
    // Ten bytes of a declared 10^15 is a cut body, so nothing is kept.
    EXPECT_EQ(0, section->exists(kKey));
}

TEST_F(Cache, EmptyObjectFileIsDroppedOnLookup) {
    // A journal line for a disk object whose file will be empty.
    testcfg::write_file(dir.file("journal"), std::string("128\t") + kKey + "\t100\t1000\t1000\t0\t0\t0\t0\t0\n");
    std::string path = object_path(dir.path(), kKey);
    // The bucket directory is made by hand so the empty file can be placed in it.
    ASSERT_EQ(0, mkdir(path.substr(0, path.rfind('/')).c_str(), 0755));
    testcfg::write_file(path, "");
    configure(with_store());
    // The journal line alone makes the key exist.
    ASSERT_EQ(1, section->exists(kKey));
    // Opening the empty file fails and is logged with the key, and the object is dropped.
    EXPECT_EQ("(none)", fetch(kKey));
    EXPECT_TRUE(testcfg::logged(std::string("cache: failed to open cache file: ") + kKey));
    EXPECT_EQ(0, section->exists(kKey));
}

TEST_F(Cache, ZeroMemoryBudgetCleansWithoutFault) {
    Settings s = with_store();
    s.memsize = "0";
    configure(s);
    // Every open is over the budget and cleans; the percentages of a zero
    // budget are 0.
    EXPECT_TRUE(store(kKey, response("Content-Length: 1"), "x"));
    // A last_clean of 0 lets the second open clean as well.
    locked([&] { section->last_clean = 0; });
    EXPECT_TRUE(store(kOther, response("Content-Length: 1"), "y"));
    // 77 bytes fit kKey's 39 (a 38-byte header and 1 body byte) plus kOther's 38-byte header at
    // its open.
    EXPECT_TRUE(testcfg::logged("before cleaning: memory: 2 entries, bytes 77, used: 0%"))
        << testcfg::log_text();
}

TEST_F(Cache, CutShortBodyIsNotKept) {
    configure(with_store());
    // The header declares 10 bytes; only 5 follow.
    CACHEMAP *o = section->cache_open(conn, kKey, response("Content-Length: 10").c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, o);
    section->add(o, "12345", 5);
    section->cache_close(o, true);
    // A body shorter than its declared length is dropped at close and its file queued.
    EXPECT_EQ("(none)", fetch(kKey));
    EXPECT_EQ(std::vector<std::string>{object_path(dir.path(), kKey)}, queued());
    // A failed transfer: the worker invalidates instead of closing.
    o = section->cache_open(conn, kOther, response("").c_str(), CACHE_WRITING);
    // No declared length here, so only the invalidate marks the transfer as failed.
    ASSERT_NE(nullptr, o);
    section->add(o, "12345", 5);
    section->invalidate(o);
    EXPECT_EQ("(none)", fetch(kOther));
    // After the restart neither object comes back.
    restart();
    EXPECT_EQ("(none)", fetch(kKey));
    EXPECT_EQ("(none)", fetch(kOther));
}

TEST_F(Cache, CreateLeavesHeldAndPrefetchedObjectsAlone) {
    configure(Settings{});
    std::string head = response("Content-Length: 1");
    ASSERT_TRUE(store(kKey, head, "a"));
    // A reader holds kKey.
    CACHEMAP *held = section->cache_open(nullptr, kKey, nullptr, 0);
    ASSERT_NE(nullptr, held);
    // A new write of a held key is refused.
    EXPECT_FALSE(store(kKey, head, "b"));
    section->cache_close(held, false);
    // Once the reader has closed, the object may be replaced.
    EXPECT_TRUE(store(kKey, head, "b"));
    EXPECT_EQ("b", fetch(kKey));

    // A prefetched object.
    ASSERT_TRUE(store(kOther, head, "p", CACHE_WRITING | CACHE_PREFETCHED));
    // It cannot be replaced within the prefetch window, 300 seconds by default.
    EXPECT_FALSE(store(kOther, head, "q"));
    // Moving mtime back 301 seconds passes that window.
    locked([&] { section->hash_find(kOther)->mtime -= 301; });
    EXPECT_TRUE(store(kOther, head, "q"));
    EXPECT_EQ("q", fetch(kOther));
}

TEST_F(Cache, LookupsByObjectState) {
    // A no-cache object goes to the offline command, and to plain lookups
    // only while violations are served.
    configure(Settings{});
    // no-cache in the stored response.
    ASSERT_TRUE(store(kKey, response("Content-Length: 1\r\nCache-Control: no-cache"), "v"));
    EXPECT_EQ("(none)", fetch(kKey));
    // CACHE_OFFLINE finds it even without violations.
    EXPECT_EQ("v", fetch(kKey, CACHE_OFFLINE));
    Settings serve;
    serve.violations = true;
    // With violations served, a plain lookup also finds it.
    configure(serve);
    ASSERT_TRUE(store(kKey, response("Content-Length: 1\r\nCache-Control: no-cache"), "v"));
    EXPECT_EQ("v", fetch(kKey));
    // One kept under rules no longer in force (no-store, private, a
    // cookie, a Vary without the request's digest) is dropped at its first
    // lookup, whatever the lookup and the setting.
    const char *old_rules[] = {"Cache-Control: no-store", "Cache-Control: max-age=60, PRIVATE",
                               "Set-Cookie: session=secret", "Vary: Cookie"};
    // Each old rule is tried with a plain and an offline lookup. The object is stored again each
    // time because its first lookup drops it.
    for (const char *lines : old_rules) {
        SCOPED_TRACE(lines);
        for (int lookup : {0, (int)CACHE_OFFLINE}) {
            ASSERT_TRUE(store(kKey, response(std::string("Content-Length: 1\r\n") + lines), "v"));
            EXPECT_EQ("(none)", fetch(kKey, lookup));
            EXPECT_EQ(0, section->exists(kKey));
        }
    }
    EXPECT_TRUE(testcfg::logged(std::string("cache: dropped ") + kKey +
                                ": stored under rules no longer in force"));

    // A temporary object is found for a minute.
    ASSERT_TRUE(store(kOther, response("Content-Length: 1"), "t",
                      CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE));
    // Found while its minute lasts.
    EXPECT_EQ("t", fetch(kOther));
    // Moving mtime back 61 seconds ends the minute, and the object is dropped at lookup.
    locked([&] { section->hash_find(kOther)->mtime -= 61; });
    EXPECT_EQ("(none)", fetch(kOther));
    EXPECT_EQ(0, section->exists(kOther));

    // A download whose client got the progress page is returned as it is.
    CACHEMAP *w = section->cache_open(conn, kOther, response("").c_str(), CACHE_WRITING);
    // A download of unknown length.
    ASSERT_NE(nullptr, w);
    std::string body(1000, 'b');
    section->add(w, body.data(), 1000);
    // BUFFERWAIT and PREFETCHED: a client was sent the progress page.
    section->flag_set(w, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    CACHEMAP *r = section->cache_open(nullptr, kOther, nullptr, 0);
    ASSERT_EQ(w, r);
    // send_status puts the bytes so far in TRANSFERRED and 0 in SIZE, since no length was
    // declared.
    section->send_status(conn, r);
    EXPECT_EQ("1000", conn->variables["TRANSFERRED"]);
    EXPECT_EQ("0", conn->variables["SIZE"]);
    section->cache_close(r, false);
    // With BUFFERWAIT cleared and the writer closed, the whole body is stored.
    section->flag_unset(w, CACHE_BUFFERWAIT);
    section->cache_close(w, true);
    EXPECT_EQ(body, fetch(kOther));
}

// A header a 304 updated takes the old object's place as a new object of
// its own: a new file with its digest, the store's usage and one journal
// line; a reader of the old object finishes on the old bytes, and the file
// stays when the old object goes.  Both a verifying store and memory alone.
TEST_F(Cache, ReplacedHeaderTakesTheOldObjectsPlace) {
    for (bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "store" : "memory");
        Settings s = on_disk ? with_store() : Settings{};
        if (on_disk) s.stores[0].md5 = true;
        configure(s);
        const std::string old_head = response("Content-Length: 4\r\nX-A: old");
        const std::string new_head = response("Content-Length: 4\r\nX-A: new, longer");
        ASSERT_TRUE(store(kKey, old_head, "body"));
        // reader and validator are two references to the same object.
        CACHEMAP *reader = section->cache_open(nullptr, kKey, nullptr, 0);
        CACHEMAP *validator = section->cache_open(conn, kKey, nullptr, 0);
        ASSERT_NE(nullptr, reader);
        ASSERT_EQ(reader, validator);
        // replace_header returns a new object standing in for the old one.
        CACHEMAP *updated = section->replace_header(validator, new_head.c_str());
        ASSERT_NE(nullptr, updated);
        EXPECT_NE(reader, updated);
        // Only one replacement of an object at a time, and only of the current one.
        EXPECT_EQ(nullptr, section->replace_header(reader, old_head.c_str()));

        // The reader still reads the old header and the old body.
        std::unique_ptr<char, XFree> text(section->header_text(reader));
        EXPECT_EQ(old_head, text.get());
        std::unique_ptr<Filebuf> body(section->read_filebuf(reader));
        EXPECT_EQ("body", std::string(body->data, (size_t)body->size));
        section->cache_close(reader, false);
        section->cache_close(updated, false);
        // After both closes and the drain the old file stays, because the new object owns it.
        drain();

        CACHEMAP *found = section->cache_open(nullptr, kKey, nullptr, 0);
        ASSERT_NE(nullptr, found);
        text.reset(section->header_text(found));
        EXPECT_EQ(new_head, text.get());
        // The new size is the new header plus the 4 body bytes.
        EXPECT_EQ(new_head.size() + 4, found->size);
        section->cache_close(found, false);
        if (!on_disk) {
            locked([&] {
                // Only the new object is counted in memory.
                EXPECT_EQ(new_head.size() + 4, section->memory_bytes);
                EXPECT_EQ(1, section->memory_objects);
            });
            section->invalidate_key(kKey);
            // A temporary object only holds a body for its processing.
            ASSERT_TRUE(store(kOther, old_head, "body", CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE));
            // A temporary object cannot have its header replaced.
            CACHEMAP *temporary = section->cache_open(conn, kOther, nullptr, 0);
            ASSERT_NE(nullptr, temporary);
            EXPECT_EQ(nullptr, section->replace_header(temporary, new_head.c_str()));
            section->cache_close(temporary, false);
            section->invalidate_key(kOther);
            continue;
        }
        // No reference is left and the counters add up.
        expect_accounts();
        // The file holds the new header followed by the old body.
        EXPECT_EQ(new_head + "body", testcfg::read_file(object_path(dir.path(), kKey)));
        locked([&] {
            EXPECT_EQ(new_head.size() + 4, section->stores.front().used);
            EXPECT_EQ(1, section->stores.front().entries);
        });
        restart();
        EXPECT_EQ("body", fetch(kKey));
        found = section->cache_open(nullptr, kKey, nullptr, 0);
        ASSERT_NE(nullptr, found);
        text.reset(section->header_text(found));
        EXPECT_EQ(new_head, text.get());
        // The digest is back after the restart, 32 hex digits.
        EXPECT_EQ(32u, strlen(found->md5));
        section->cache_close(found, false);
        section->invalidate_key(kKey);
        drain();
    }
}

TEST_F(Cache, RefcountProbeMarksALoneDownload) {
    configure(Settings{});
    CACHEMAP *w = section->cache_open(conn, kKey, response("").c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, w);
    CACHEMAP *r = section->cache_open(nullptr, kKey, nullptr, 0);
    ASSERT_EQ(w, r);
    // Two references: the writer and the reader.
    EXPECT_EQ(2, section->refcount(w));
    // Not invalid while another reference shares the download.
    EXPECT_EQ(0u, section->flag_get(w) & CACHE_INVALID);
    section->cache_close(r, false);
    // With only the writer left, refcount reports 1 and marks the download invalid, so closing it
    // keeps nothing.
    EXPECT_EQ(1, section->refcount(w));
    EXPECT_NE(0u, section->flag_get(w) & CACHE_INVALID);
    section->cache_close(w, true);
    EXPECT_EQ(0, section->exists(kKey));
}

TEST_F(Cache, FlagNames) {
    // Only flags is set on this object before flag_string reads it.
    CACHEMAP o;
    struct Case {
        unsigned flags;
        const char *names;
    } cases[] = {
        {CACHE_DISK | CACHE_MEM | CACHE_CLEAN, "CACHE_DISK, CACHE_MEM, CACHE_CLEAN"},
        {cond_ready, ""},
        {0, ""},
        {CACHE_WRITING | cond_ready | CACHE_FORCE, "CACHE_WRITING, CACHE_FORCE"},
    };
    for (const Case &tc : cases) {
        o.flags = tc.flags;
        // Names come in a fixed order joined by ", ". cond_ready has no name, and no flags gives
        // an empty string; the result is freed through XFree.
        std::unique_ptr<char, XFree> s(section->flag_string(&o));
        EXPECT_STREQ(tc.names, s.get());
    }
}

TEST_F(Cache, ReadersFollowTheWriter) {
    configure(with_store());
    CACHEMAP *w = section->cache_open(conn, kKey, response("").c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, w);
    // Two readers share the writer's object.
    CACHEMAP *r1 = section->cache_open(nullptr, kKey, nullptr, 0);
    CACHEMAP *r2 = section->cache_open(nullptr, kKey, nullptr, 0);
    ASSERT_EQ(w, r1);
    ASSERT_EQ(w, r2);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    CONNECTION_T *reader = connection_new();
    reader->client = new Socket(fds[0]);
    int64_t sent = -2;
    std::unique_ptr<Filebuf> copy;
    // send streams r1's body to the reader's socket as the writer adds it, while read_filebuf
    // copies r2's whole body.
    std::thread sender([&] { sent = section->send(r1, reader, 0); });
    std::thread copier([&] { copy.reset(section->read_filebuf(r2)); });
    std::string body;
    for (int i = 0; i < 300; i++) body += "block " + std::to_string(i) + " of the body;";
    // Pieces of 97 bytes, so the readers see many partial states.
    for (size_t at = 0; at < body.size(); at += 97)
        section->add(w, body.data() + at, (unsigned)std::min<size_t>(97, body.size() - at));
    section->cache_close(w, true);
    sender.join();
    copier.join();
    // send returns the number of body bytes sent.
    EXPECT_EQ((int64_t)body.size(), sent);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(body, std::string(copy->data, (size_t)copy->size));
    // The client socket is deleted before the peer end is read to its end.
    delete reader->client;
    reader->client = nullptr;
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    close(fds[1]);
    EXPECT_EQ(body, got);
    // A whole body sets no failure flag.
    EXPECT_EQ(0u, reader->flags & CONN_TRANSFER_FAILED);
    section->cache_close(r1, false);
    section->cache_close(r2, false);
    connection_free(reader);
    EXPECT_EQ(body, fetch(kKey));
}

// A reader copies the stored header while the writer's mapping moves under
// it, step after step, as a body of unknown length grows.
TEST_F(Cache, HeaderTextWhileTheMappingMoves) {
    configure(Settings{});
    const std::string head = response("X-A: 1");
    CACHEMAP *w = section->cache_open(conn, kKey, head.c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, w);
    CACHEMAP *r = section->cache_open(nullptr, kKey, nullptr, 0);
    ASSERT_EQ(w, r);
    std::atomic<bool> done{false};
    int copies = 0, wrong = 0;
    std::thread reader([&] {
        // Copies the header up to 100000 times, stopping once the writer is done.
        for (int i = 0; i < 100000 && !done; i++, copies++) {
            std::unique_ptr<char, XFree> text(section->header_text(r));
            if (text == nullptr || head != text.get()) wrong++;
        }
    });
    const std::string piece(65536, 'p');
    // 64 pieces of 65536 bytes, 4 MiB with no declared length, so the mapping grows again and
    // again while the reader copies.
    for (int i = 0; i < 64; i++) section->add(w, piece.data(), (unsigned)piece.size());
    done = true;
    reader.join();
    EXPECT_EQ(0, wrong) << copies;
    section->cache_close(w, true);
    std::unique_ptr<char, XFree> text(section->header_text(r));
    // After the close the header is still the same text.
    EXPECT_STREQ(head.c_str(), text.get());
    section->cache_close(r, false);
}

TEST_F(Cache, ReaderOfADroppedDownloadIsToldSo) {
    configure(Settings{});
    CACHEMAP *w = section->cache_open(conn, kKey, response("Content-Length: 100").c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, w);
    CACHEMAP *r = section->cache_open(nullptr, kKey, nullptr, 0);
    ASSERT_EQ(w, r);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    CONNECTION_T *reader = connection_new();
    reader->client = new Socket(fds[0]);
    int64_t sent = -2;
    std::thread sender([&] { sent = section->send(r, reader, 0); });
    section->add(w, "0123456789", 10);
    section->invalidate(w);  // the worker's answer to a failed transfer
    sender.join();
    // The sender returns the 10 bytes it sent and sets CONN_TRANSFER_FAILED on the reader's
    // connection.
    EXPECT_EQ(10, sent);
    EXPECT_NE(0u, reader->flags & CONN_TRANSFER_FAILED);
    section->cache_close(r, false);
    EXPECT_EQ(0, section->exists(kKey));
    delete reader->client;
    reader->client = nullptr;
    connection_free(reader);
    close(fds[1]);
}

// A whole body that goes invalid while its reader holds it (another
// client's revalidation failed, or it is under minsize) still reaches that
// reader whole: only a download that was cut is a failed transfer.
TEST_F(Cache, WholeBodyInvalidatedUnderItsReaderIsNoFailure) {
    Settings s;
    s.minsize = "200";
    configure(s);
    struct Case {
        const char *what;
        bool followed;  // the reader came while the body was being written
    };
    const Case cases[] = {{"complete when the reader came", false}, {"followed, under minsize", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A key suffix from the case index keeps the cases apart.
        const std::string key = std::string(kKey) + std::to_string(&c - cases);
        // The followed body is 100 bytes, under minsize 200; the complete one is 300 bytes.
        const std::string body(c.followed ? 100 : 300, 'w');
        CACHEMAP *w = section->cache_open(
            conn, key.c_str(), response("Content-Length: " + std::to_string(body.size())).c_str(),
            CACHE_WRITING);
        ASSERT_NE(nullptr, w);
        if (!c.followed) {
            section->add(w, body.data(), (unsigned)body.size());
            section->cache_close(w, true);
        }
        CACHEMAP *r = section->cache_open(nullptr, key.c_str(), nullptr, 0);
        ASSERT_NE(nullptr, r);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        CONNECTION_T *reader = connection_new();
        reader->client = new Socket(fds[0]);
        int64_t sent = -2;
        if (c.followed) {
            std::thread sender([&] { sent = section->send(r, reader, 0); });
            section->add(w, body.data(), (unsigned)body.size());
            section->cache_close(w, true);  // whole, but under minsize: dropped
            sender.join();
        } else {
            // Invalidated after the reader holds a whole body; send still delivers all of it.
            section->invalidate_key(key.c_str());
            sent = section->send(r, reader, 0);
        }
        EXPECT_EQ((int64_t)body.size(), sent);
        EXPECT_EQ(0u, reader->flags & CONN_TRANSFER_FAILED);
        section->cache_close(r, false);
        EXPECT_EQ(0, section->exists(key.c_str()));
        delete reader->client;
        reader->client = nullptr;
        connection_free(reader);
        close(fds[1]);
    }
}

// A reader whose header said chunked gets chunks however far the writer
// was when it came, and the last chunk only for a whole body.
TEST_F(Cache, ChunkedReaderEndsOnlyAWholeBody) {
    struct Case {
        const char *what;
        bool finished_first;  // the writer is done before the reader starts
        bool dropped;         // the download fails instead of finishing
    };
    const Case cases[] = {{"followed, whole", false, false},
                          {"followed, dropped", false, true},
                          {"complete", true, false}};
    configure(Settings{});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = std::string(kKey) + std::to_string(&c - cases);
        CACHEMAP *w = section->cache_open(conn, key.c_str(), response("").c_str(), CACHE_WRITING);
        ASSERT_NE(nullptr, w);
        CACHEMAP *r = section->cache_open(nullptr, key.c_str(), nullptr, 0);
        ASSERT_EQ(w, r);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        CONNECTION_T *reader = connection_new();
        reader->client = new Socket(fds[0]);
        std::string got;
        // Reads the peer end until read returns 0 or an error. It is joined only after the client
        // socket is deleted.
        std::thread drain([&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[1], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        });
        const std::string body = "first piece;second piece";
        std::thread sender;
        if (!c.finished_first) sender = std::thread([&] { section->send_chunked(r, reader); });
        // Two adds of 12 bytes each: "first piece;" and "second piece".
        section->add(w, body.data(), 12);
        section->add(w, body.data() + 12, (unsigned)body.size() - 12);
        if (c.dropped) section->invalidate(w);
        else section->cache_close(w, true);
        if (c.finished_first) section->send_chunked(r, reader);
        else sender.join();
        delete reader->client;
        reader->client = nullptr;
        drain.join();
        close(fds[1]);
        // Strictly decoded: size line, data, CRLF; the last chunk and its CRLF.
        std::string data;
        bool whole = false;
        // Decodes each chunk as a hex size up to CRLF, then the data and a CRLF; "c\r\nfirst
        // piece;\r\n" carries 12 bytes. A zero size must be followed by exactly CRLF to count as
        // whole.
        for (size_t at = 0; at < got.size();) {
            size_t eol = got.find("\r\n", at);
            ASSERT_NE(std::string::npos, eol) << got;
            size_t n = strtoul(got.c_str() + at, nullptr, 16);
            at = eol + 2;
            if (n == 0) {
                whole = got.substr(at) == "\r\n";
                break;
            }
            ASSERT_EQ("\r\n", got.substr(at + n, 2)) << got;
            data += got.substr(at, n);
            at += n + 2;
        }
        EXPECT_EQ(body, data);
        // The last chunk appears only for a finished body, and the failure flag only for a dropped
        // one.
        EXPECT_EQ(!c.dropped, whole) << got;
        EXPECT_EQ(c.dropped, (reader->flags & CONN_TRANSFER_FAILED) != 0);
        section->cache_close(r, false);
        connection_free(reader);
    }
}

TEST_F(Cache, ConcurrentUseKeepsTheAccounts) {
    configure(with_store());
    std::atomic<int> served{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; t++) {
        workers.emplace_back([&, t] {
            CONNECTION_T *c = connection_new();
            for (int i = 0; i < 60; i++) {
                // Seven keys shared by six threads, so writers and readers of one key meet.
                std::string key = "http://h.test:80/" + std::to_string((i + t) % 7);
                // Each thread writes its own letter, with lengths of 100 + 37 i.
                std::string body(100 + 37 * i, (char)('a' + t));
                std::string head = response("Content-Length: " + std::to_string(body.size()));
                if (CACHEMAP *o = section->cache_open(c, key.c_str(), head.c_str(), CACHE_WRITING)) {
                    for (size_t at = 0; at < body.size(); at += 64)
                        section->add(o, body.data() + at, (unsigned)std::min<size_t>(64, body.size() - at));
                    // Every fifth write is dropped as a failed transfer.
                    if (i % 5 == 0) section->invalidate(o);
                    else section->cache_close(o, true);
                }
                if (CACHEMAP *o = section->cache_open(nullptr, key.c_str(), nullptr, 0)) {
                    // A body made entirely of one byte value comes from one writer.
                    std::unique_ptr<Filebuf> fb(section->read_filebuf(o));
                    // Whatever a reader gets is one writer's whole body.
                    if (fb != nullptr && fb->size > 0 &&
                        std::string(fb->data, (size_t)fb->size) ==
                            std::string((size_t)fb->size, fb->data[0]))
                        served++;
                    section->cache_close(o, false);
                }
            }
            connection_free(c);
        });
    }
    for (std::thread &w : workers) w.join();
    // At least one read was served.
    EXPECT_GT(served.load(), 0);
    expect_accounts();
}

// Hits that map evicted files again and follow downloads, stores, checks,
// invalidations, cleans, journal rewrites and the deletion queue, all at
// once on a few keys.  Run under ThreadSanitizer as well.
TEST_F(Cache, EveryOperationAtOnceKeepsTheAccounts) {
    Settings s = with_store();
    // A limit of 25 journal lines makes rewrites happen during the run.
    s.journallines = 25;
    s.stores[0].md5 = true;
    configure(s);
    std::atomic<int> whole{0}, partial{0};
    // running counts live workers for the main thread's deletion loop.
    std::atomic<int> running{6};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            CONNECTION_T *c = connection_new();
            int fds[2];
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
            c->client = new Socket(fds[0]);
            std::string got;
            char buf[8192];
            for (int i = 0; i < 50; i++) {
                // Four keys shared by six threads.
                std::string key = "http://h.test:80/" + std::to_string((i * 7 + t) % 4);
                // Five kinds of work in turn: two of writing, then sending, checking and cleaning.
                switch ((i + t) % 5) {
                case 0:
                case 1: {
                    // Bodies of 200 to 1170 bytes.
                    std::string body(200 + 97 * ((i + t) % 11), (char)('a' + t));
                    std::string head = response("Content-Length: " + std::to_string(body.size()));
                    CACHEMAP *o = section->cache_open(c, key.c_str(), head.c_str(), CACHE_WRITING);
                    if (o == nullptr) break;
                    for (size_t at = 0; at < body.size(); at += 150) {
                        section->add(o, body.data() + at, (unsigned)std::min<size_t>(150, body.size() - at));
                        // CACHE_CLEAN is set partway through a write.
                        if (at == 300) section->flag_set(o, CACHE_CLEAN);
                    }
                    // Every seventh write is dropped as a failed transfer.
                    if (i % 7 == 0) section->invalidate(o);
                    else section->cache_close(o, true);
                    break;
                }
                case 2: {
                    CACHEMAP *o = section->cache_open(nullptr, key.c_str(), nullptr, 0);
                    if (o == nullptr) break;
                    // The failure flag is cleared so it reflects this send only.
                    c->flags &= ~CONN_TRANSFER_FAILED;
                    int64_t sent = section->send(o, c, 0);
                    section->cache_close(o, false);
                    got.clear();
                    // Reads back exactly the bytes send reported.
                    for (int64_t left = sent; left > 0;) {
                        ssize_t n = read(fds[1], buf, sizeof buf);
                        if (n <= 0) break;
                        got.append(buf, (size_t)n);
                        left -= n;
                    }
                    // One writer's bytes, whole unless that download failed.
                    if (!got.empty() && got == std::string(got.size(), got[0]))
                        (c->flags & CONN_TRANSFER_FAILED) ? partial++ : whole++;
                    else if (!got.empty())
                        ADD_FAILURE() << "mixed bytes for " << key;
                    break;
                }
                case 3: {
                    // A request with no-cache asks the check to revalidate the key.
                    std::string req = "GET " + key + " HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n";
                    HEADER *h = http_header_parse_request(req.c_str());
                    ASSERT_NE(nullptr, h);
                    section->check(h);
                    http_header_free(h);
                    // Every third check also invalidates the key.
                    if (i % 3 == 0) section->invalidate_key(key.c_str());
                    else section->exists(key.c_str());
                    break;
                }
                default:
                    // Eviction: unmapped copies are mapped again by the next hits.
                    locked([&] {
                        // Zeroing last_clean and last_rewrite lets every clean run and rewrite the
                        // journal.
                        section->last_clean = 0;
                        section->stores.front().last_rewrite = 0;
                        section->clean();
                    });
                    break;
                }
            }
            delete c->client;
            c->client = nullptr;
            close(fds[1]);
            connection_free(c);
            // Tells the main thread's deletion loop that this worker is done.
            running--;
        });
    }
    // The deletion thread's work, until the others are done (bounded).
    for (int i = 0; i < 20000 && running > 0; i++) section->unlink_next(1);
    for (std::thread &th : threads) th.join();
    EXPECT_GT(whole.load(), 0);
    expect_accounts();
    // The journal, written by whichever thread came along, lost no line:
    // every finished object on disk comes back, and nothing else.
    auto on_disk = [&] {
        // Keys of finished disk objects: CACHE_DISK set, neither writing nor invalid.
        std::set<std::string> keys;
        locked([&] {
            for (const auto &chain : section->cachemaplist)
                for (const CACHEMAP *o : chain)
                    if ((o->flags & (CACHE_DISK | CACHE_WRITING | CACHE_INVALID)) == CACHE_DISK)
                        keys.insert(o->key);
        });
        return keys;
    };
    // The set to compare with after the restart.
    const std::set<std::string> before = on_disk();
    drain();
    restart();
    expect_accounts();
    // The restarted section has exactly the same finished disk objects.
    EXPECT_EQ(before, on_disk());
}

// Sums the sizes and counts of CACHE_MEM objects and of CACHE_DISK objects over all hash chains,
// expecting a refcount of 0 on each. The totals are compared with memory_bytes, memory_objects and
// the first store's used and entries.
void Cache::expect_accounts() {
    locked([&] {
        uint64_t mapped = 0, used = 0;
        int objects = 0, entries = 0;
        for (const auto &chain : section->cachemaplist) {
            for (const CACHEMAP *o : chain) {
                EXPECT_EQ(0, o->refcount);
                if (o->flags & CACHE_MEM) {
                    mapped += o->size;
                    objects++;
                }
                if (o->flags & CACHE_DISK) {
                    used += o->size;
                    entries++;
                }
            }
        }
        EXPECT_EQ(mapped, section->memory_bytes);
        EXPECT_EQ(objects, section->memory_objects);
        EXPECT_EQ(used, section->stores.front().used);
        EXPECT_EQ(entries, section->stores.front().entries);
    });
}

TEST_F(Cache, StorePolicies) {
    struct Case {
        const char *name;
        int policy;
        const char *size1, *size2;
        uint64_t used1, used2;
        int chosen;  // 0 none, 1 or 2
    };
    // Policy 0 picks the fewest bytes used, keeping the first store on a tie. Policy 1 picks the
    // lowest used share: 500/1000 = 0.5 against 1000/10000 = 0.1 chooses the second.
    const Case cases[] = {
        {"fewest bytes, tie keeps the first", 0, "1000", "1000", 100, 100, 1},
        {"fewest bytes", 0, "1000", "1000", 200, 100, 2},
        {"lowest share", 1, "1000", "10000", 500, 1000, 2},
        {"other policies choose none", 2, "1000", "1000", 0, 0, 0},
    };
    testcfg::TempDir d2;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Settings s;
        s.storepolicy = tc.policy;
        s.stores = {store_at(dir.path(), tc.size1), store_at(d2.path(), tc.size2)};
        configure(s);
        locked([&] {
            // Usage is set by hand under the lock.
            Store &a = section->stores.front(), &b = section->stores.back();
            a.used = tc.used1;
            b.used = tc.used2;
            CACHEMAP o;
            // select_store sets o.store to the chosen store or to nullptr.
            section->select_store(conn, &o);
            EXPECT_EQ(tc.chosen == 0 ? nullptr : tc.chosen == 1 ? &a : &b, o.store);
            // Usage goes back to 0 before the next configure.
            a.used = b.used = 0;
        });
    }
    // A store over its size is marked full and stays eligible; a disabled
    // one, one without directory or size, or with other profiles is skipped.
    Settings s;
    // Store two is disabled; store one has a size of 10.
    s.stores = {store_at(dir.path(), "10"), store_at(d2.path())};
    s.stores[1].enabled = false;
    configure(s);
    locked([&] {
        // 11 bytes used against 10: marked full, yet still chosen.
        section->stores.front().used = 11;
        CACHEMAP o;
        section->select_store(conn, &o);
        EXPECT_EQ(&section->stores.front(), o.store);
        EXPECT_TRUE(section->stores.front().diskfull);
        section->stores.front().used = 0;
    });
    // Store one now serves only the "staff" profile.
    s.stores[0].profiles = "staff";
    configure(s);
    locked([&] {
        CACHEMAP o;
        section->select_store(conn, &o);
        EXPECT_EQ(nullptr, o.store);
        // The connection gains that profile, and the store becomes eligible.
        conn->profiles.push_back("staff");
        section->select_store(conn, &o);
        EXPECT_EQ(&section->stores.front(), o.store);
    });
}

// ---- freshness ----

TEST_F(Cache, FreshnessOfAStoredResponse) {
    // Some rows sit exactly on a second (fresh in its second, expired one
    // after), and the cache reads the clock again as it judges: the table
    // starts as a second turns, so that a slow, loaded run still ends in it.
    const time_t before = utc_time();
    // Waits up to about 1.2 seconds for the second to turn.
    for (int i = 0; i < 120 && utc_time() == before; i++) usleep(10 * 1000);
    const time_t now = utc_time();
    struct Case {
        const char *name;
        std::string lines;
        time_t age;  // seconds since stored
        unsigned max_age, max_age_without_expiry, min_lm_age, lm_factor;
        bool expired;
        bool violation;
        time_t expires_after_store;  // -1: not set
        time_t lm_expiry_after_store;
    };
    // Worked rows. "heuristic from Last-Modified" was 1000 seconds old when stored 50 seconds ago;
    // lm_factor 10 gives 100, so it stays fresh at age 50. With the capped row the heuristic
    // records 10000, but validate 40 expires it at age 50. max-age 600 less a Date 100 seconds
    // old, or less an Age of 100, gives 500. Expires 600 after Date gives 600; Expires 500 before
    // Date gives -500.
    const Case cases[] = {
        {"max-age within the rule", "Cache-Control: max-age=60", 59, 86400, 3600, 0, 10, false, false, 60, -1},
        {"max-age passed", "Cache-Control: max-age=60", 61, 86400, 3600, 0, 10, true, false, 60, -1},
        {"rule shorter than max-age", "Cache-Control: max-age=60", 31, 30, 3600, 0, 10, true, false, 60, -1},
        {"rule shorter, not yet", "Cache-Control: max-age=60", 30, 30, 3600, 0, 10, false, false, 60, -1},
        {"no rule: expired a second after", "Cache-Control: max-age=60", 1, 0, 0, 0, 0, true, false, 60, -1},
        {"no rule: fresh in its second", "Cache-Control: max-age=60", 0, 0, 0, 0, 0, false, false, 60, -1},
        {"nothing to go by", "X-A: 1", 0, 86400, 3600, 0, 10, true, false, -1, -1},
        {"Expires ahead", "Expires: " + http_date(now + 100), 10, 86400, 3600, 0, 10, false, false, 110, -1},
        {"Expires passed", "Expires: " + http_date(now - 5), 10, 86400, 3600, 0, 10, true, false, 5, -1},
        {"max-age replaces Expires", "Expires: " + http_date(now - 5) + "\r\nCache-Control: max-age=100", 10,
         86400, 3600, 0, 10, false, false, 100, -1},
        {"heuristic from Last-Modified", "Last-Modified: " + http_date(now - 1050), 50, 86400, 3600, 0, 10,
         false, false, -1, 100},
        {"heuristic passed", "Last-Modified: " + http_date(now - 1101), 101, 86400, 3600, 0, 10, true, false,
         -1, 100},
        {"heuristic capped by the validate age", "Last-Modified: " + http_date(now - 100050), 50, 86400, 40,
         0, 10, true, false, -1, 10000},
        {"Last-Modified younger than the minimum age", "Cache-Control: max-age=600\r\nLast-Modified: " +
         http_date(now - 10), 0, 86400, 3600, 60, 10, true, false, 600, 1},
        {"must-revalidate only forbids serving stale", "Cache-Control: max-age=600,must-revalidate", 0, 86400,
         3600, 0, 10, false, false, 600, -1},
        {"no-store is a violation", "Cache-Control: no-store", 0, 86400, 3600, 0, 10, true, true, -1, -1},
        {"a blank changes nothing", "Cache-Control: max-age=0, no-cache", 1, 86400, 3600, 0, 10, true, true, 0,
         -1},
        {"s-maxage over max-age", "Cache-Control: max-age=60, s-maxage=600", 100, 86400, 3600, 0, 10, false,
         false, 600, -1},
        {"received Age", "Cache-Control: max-age=600\r\nAge: 100", 0, 86400, 3600, 0, 10, false, false, 500, -1},
        {"Date in the past", "Cache-Control: max-age=600\r\nDate: " + http_date(now - 100), 0, 86400, 3600, 0, 10,
         false, false, 500, -1},
        {"Expires counted from Date", "Date: " + http_date(now + 1000) + "\r\nExpires: " + http_date(now + 1600),
         0, 86400, 3600, 0, 10, false, false, 600, -1},
        {"Expires before Date", "Date: " + http_date(now + 1000) + "\r\nExpires: " + http_date(now + 500), 0,
         86400, 3600, 0, 10, true, false, -500, -1},
        {"directives ignore case", "Cache-Control: Max-Age=600,No-Cache", 0, 86400, 3600, 0, 10, true, true,
         600, -1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        CACHEMAP *o = cachemap_new(false);
        std::string text = response(tc.lines);
        o->header = http_header_parse_response(text.c_str());
        ASSERT_NE(nullptr, o->header);
        // chunked is set to 1 to show that check_header resets it.
        o->header->chunked = 1;
        // mtime is set to now - age, as if stored age seconds ago.
        o->mtime = now - tc.age;
        o->max_age = tc.max_age;
        o->max_age_without_expiry = tc.max_age_without_expiry;
        o->min_lm_age = tc.min_lm_age;
        o->lm_factor = tc.lm_factor;
        // Starting with CACHE_EXPIRED shows that check_header also clears the flag for fresh
        // objects.
        o->flags = CACHE_EXPIRED | CACHE_MEM;
        locked([&] { section->check_header(o); });
        EXPECT_EQ(tc.expired, (o->flags & CACHE_EXPIRED) != 0);
        EXPECT_EQ(tc.violation, (o->flags & CACHE_VIOLATION) != 0);
        EXPECT_EQ(tc.expires_after_store == -1 ? 0 : o->mtime + tc.expires_after_store, o->expires);
        EXPECT_EQ(tc.lm_expiry_after_store < 0 ? 0 : o->mtime + tc.lm_expiry_after_store, o->lm_expiry);
        EXPECT_EQ(0, o->header->chunked);
        // Flags are cleared before cache_free.
        o->flags = 0;
        section->cache_free(o);
    }
}

TEST_F(Cache, RequestAsksForRevalidation) {
    const time_t now = utc_time();
    const std::string kVariantLine = std::string(CACHE_VARIANT_FIELD) + ": 0123456789abcdef0123456789abcdef";
    struct Case {
        const char *name;
        std::string stored;  // response lines
        time_t age;
        const char *request_cc;  // null: none
        bool prefetched;
        bool validate;
    };
    // Worked rows. min-fresh 600 at age 10 leaves 590 seconds, too few, so it must validate.
    // max-stale 1000 at age 700 is 100 seconds stale and covered; at age 1700 it is 1100 seconds
    // stale and must validate.
    const Case cases[] = {
        {"fresh, no demand", "Cache-Control: max-age=600", 10, nullptr, false, false},
        {"expired", "Cache-Control: max-age=600", 700, nullptr, false, true},
        {"no-cache", "Cache-Control: max-age=600", 10, "no-cache", false, true},
        {"max-age younger than the copy", "Cache-Control: max-age=600", 20, "max-age=10", false, true},
        {"max-age older than the copy", "Cache-Control: max-age=600", 5, "max-age=10", false, false},
        {"min-fresh beyond the expiry", "Cache-Control: max-age=600", 10, "min-fresh=600", false, true},
        {"min-fresh within the expiry", "Cache-Control: max-age=600", 10, "min-fresh=100", false, false},
        {"max-stale covers the staleness", "Cache-Control: max-age=600", 700, "max-stale=1000", false, false},
        {"max-stale too short", "Cache-Control: max-age=600", 1700, "max-stale=1000", false, true},
        {"the later piece wins", "Cache-Control: max-age=600", 700, "max-stale=1000,no-cache", false, true},
        {"a prefetched object is left alone", "Cache-Control: max-age=600", 10, "no-cache", true, false},
        {"max-stale against must-revalidate", "Cache-Control: max-age=600, must-revalidate", 700,
         "max-stale=1000", false, true},
        {"max-stale against s-maxage", "Cache-Control: s-maxage=600", 700, "max-stale=1000", false, true},
        {"a blank before the directive", "Cache-Control: max-age=600", 20, "no-transform, max-age=10", false, true},
        {"no-cache before max-stale", "Cache-Control: max-age=600", 700, "no-cache, max-stale=1000", false, true},
        {"a stale prefetched must-revalidate", "Cache-Control: max-age=100, must-revalidate", 200, nullptr, true,
         true},
        {"expired, varying", "Cache-Control: max-age=600\r\nVary: Accept\r\n" + kVariantLine, 700, nullptr, false, true},
        {"fresh, varying", "Cache-Control: max-age=600\r\nVary: Accept\r\n" + kVariantLine, 10, nullptr, false, false},
    };
    configure(Settings{});
    // Judged by URL, on the object the request already holds, or by the
    // lookup itself (and where it cannot, on the object held): the same.
    enum Way { BY_URL, HELD, LOOKUP };
    // Trace suffixes, indexed by Way.
    const char *const way_names[] = {"", " (held)", " (lookup)"};
    for (Way way : {BY_URL, HELD, LOOKUP})
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + way_names[way]);
        // Each case stores the object again, prefetched where the row asks.
        ASSERT_TRUE(store(kKey, response(tc.stored + "\r\nContent-Length: 1"), "x",
                          CACHE_WRITING | (tc.prefetched ? (int)CACHE_PREFETCHED : 0)));
        // Sets the object's age through its mtime.
        locked([&] { section->hash_find(kKey)->mtime = now - tc.age; });
        std::string req = std::string("GET ") + kKey + " HTTP/1.1\r\nHost: origin.test\r\n" +
                          (tc.request_cc ? std::string("Cache-Control: ") + tc.request_cc + "\r\n" : "") +
                          "\r\n";
        HEADER *h = http_header_parse_request(req.c_str());
        ASSERT_NE(nullptr, h);
        CACHEMAP *o = nullptr;
        if (way == LOOKUP) {
            bool judged = false;
            // open_judged looks up and may judge in the same step.
            o = section->open_judged(h, 0, &judged);
            ASSERT_NE(nullptr, o);
            // A request's Cache-Control, and another user's variant, are
            // judged after the lookup.
            const bool varying = tc.stored.find("Vary") != std::string::npos;
            // It judges only when the request has no Cache-Control and the stored object does not
            // vary; otherwise check_object runs after it.
            EXPECT_EQ(tc.request_cc == nullptr && !varying, judged);
            if (!judged) section->check_object(h, o);
        } else if (way == HELD) {
            // Held through an offline lookup.
            o = section->cache_open(nullptr, kKey, nullptr, CACHE_OFFLINE);
            ASSERT_NE(nullptr, o);
            int refs = 0;
            locked([&] { refs = o->refcount; });
            // check_object leaves the reference count as it was.
            section->check_object(h, o);
            locked([&] { EXPECT_EQ(refs, o->refcount); });
        } else {
            // Checked by URL, then opened offline to read the flags.
            section->check(h);
            o = section->cache_open(nullptr, kKey, nullptr, CACHE_OFFLINE);
            ASSERT_NE(nullptr, o);
        }
        http_header_free(h);
        EXPECT_EQ(tc.validate, (section->flag_get(o) & CACHE_VALIDATE) != 0);
        // Revalidated: counts as stored now.
        section->validated(o);
        // validated clears CACHE_VALIDATE and sets mtime to the present.
        EXPECT_EQ(0u, section->flag_get(o) & CACHE_VALIDATE);
        locked([&] { EXPECT_GE(o->mtime, now); });
        section->cache_close(o, false);
        locked([&] { section->hash_find(kKey)->flags &= ~CACHE_PREFETCHED; });
        section->invalidate_key(kKey);
    }
}

TEST_F(Cache, CacheableMessages) {
    struct Case {
        const char *text;
        int cacheable;
    };
    const Case cases[] = {
        {"GET http://a.test/x HTTP/1.1\r\n\r\n", 1},
        {"get http://a.test/x HTTP/1.1\r\n\r\n", 1},
        {"POST http://a.test/x HTTP/1.1\r\n\r\n", 0},
        {"HEAD http://a.test/x HTTP/1.1\r\n\r\n", 0},
        {"GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", 0},
        {"GET http://a.test/x HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n", 0},
        {"GET http://a.test/x HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", 0},
        {"GET http://Anonymous:pw@a.test/x HTTP/1.1\r\n\r\n", 1},
        {"GET http://bob:pw@a.test/x HTTP/1.1\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 1},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", 0},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 0},
    };
    {
        // next_cache is set under the no_cache write lock; 0 means no pause.
        WriteGuard g(no_cache, LK_INTERNAL);
        next_cache = 0;
    }
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        HEADER *h = strncmp(tc.text, "HTTP/", 5) == 0 ? http_header_parse_response(tc.text)
                                                       : http_header_parse_request(tc.text);
        ASSERT_NE(nullptr, h);
        // The two checks agree when no pause is in force.
        EXPECT_EQ(tc.cacheable, cacheable2(h));
        EXPECT_EQ(tc.cacheable, cacheable(h));
        http_header_free(h);
    }
    // A null header is never cacheable.
    EXPECT_EQ(0, cacheable2(nullptr));
    // Paused: nothing is cacheable until 120 seconds past next_cache.
    HEADER *h = http_header_parse_request("GET http://a.test/x HTTP/1.1\r\n\r\n");
    ASSERT_NE(nullptr, h);
    time_t now = utc_time();
    // Nothing is cacheable 119 seconds after next_cache, nor 60 seconds before it.
    for (time_t pause : {now - 119, now + 60}) {
        {
            WriteGuard g(no_cache, LK_INTERNAL);
            next_cache = pause;
        }
        EXPECT_EQ(0, cacheable(h));
    }
    {
        WriteGuard g(no_cache, LK_INTERNAL);
        // 122 seconds after next_cache the pause has ended.
        next_cache = now - 122;
    }
    EXPECT_EQ(1, cacheable(h));
    http_header_free(h);
}

TEST_F(Cache, StartPausesCaching) {
    time_t now = utc_time();
    // The section made in SetUp set the pause: 60 s, then 120 more.
    EXPECT_GE(next_cache, now + 59);
    // One second of margin below covers a clock that turned since the section was made.
    EXPECT_LE(next_cache, now + 60);
    HEADER *h = http_header_parse_request("GET http://a.test/x HTTP/1.1\r\n\r\n");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, cacheable(h));
    http_header_free(h);
}

// Loads the bundled configuration as shipped.
TEST_F(Cache, BundledConfigurationLoads) {
    section->load(config_doc(testcfg::read_file(conf("velkaro.xml"))), 1);
    locked([&] {
        EXPECT_EQ(1, *section->enabled);
        // Section settings are read through pointers: 64 MiB of memory cache, a 16 MiB maxsize,
        // one store of 1 GiB and one refresh rule that caches.
        EXPECT_EQ(64u << 20, *section->memory_cache_size);
        EXPECT_EQ(16u << 20, *section->maxsize);
        ASSERT_EQ(1u, section->stores.size());
        EXPECT_EQ("/var/cache/velkaro", section->stores.front().directory);
        EXPECT_EQ(1ull << 30, section->stores.front().size);
        ASSERT_EQ(1u, section->refreshes.size());
        EXPECT_EQ(1, section->refreshes.front().cacheable);
    });
}

}  // namespace
