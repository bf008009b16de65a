/*
 * Tests for prefetching. URLs go into a bounded queue that also limits entries per host. Links on
 * a page are resolved against the page's address. A PrefetchLinks fixture makes the section the
 * process's own and feeds HTML through a connection's stream, so the section's link rules queue
 * matching links one level deeper. The queue is a linked list guarded by the section mutex:
 * queue_add appends at queue_tail and raises queue_count. The queued helper reads the list under
 * the same lock.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "config_helpers.h"
#include "connection.h"
#include "header.h"
#include "hstream.h"
#include "mem.h"
#include "prefetch.h"
#include "url.h"

namespace {

// Full path of a file in the source tree's conf directory.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The bundled section file and the prefetch section built from it.
class Prefetching : public testcfg::ConfigTest {
protected:
    // Loads section.xml before building a PrefetchSection from it, and clears the captured log so
    // each test sees only its own lines.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        section = std::make_unique<PrefetchSection>();
        testcfg::log_reset();
    }
    // Parses the text and queues it with the given headers, size allowance and depth. A parse
    // failure stops only this helper.
    void add(const char *text, const std::list<HTTP_HEADER> *headers = nullptr,
             unsigned size = PREFETCH_UNLIMITED, int depth = 1) {
        URL *url = url_parse(text);
        ASSERT_NE(nullptr, url) << text;
        // queue_add decides whether the URL is actually added, based on the section's bounds.
        section->queue_add(url, headers, size, depth);
    }
    // URL texts of the queue, head first.
    std::vector<std::string> queued() {
        // Walks the queue under the section mutex, because queue_add and the link scanner change
        // it.
        std::vector<std::string> out;
        section->mutex_lock();
        for (PREFETCH_QUEUE *e = section->queue; e != nullptr; e = e->next) {
            // url_create returns text that the caller frees, which happens once it has been
            // copied.
            char *t = url_create(e->url);
            out.push_back(t);
            free(t);
        }
        section->unlock();
        return out;
    }
    std::unique_ptr<PrefetchSection> section;
};

// The defaults come from the section file: disabled, one thread, room for 100 entries and no host
// limit.
TEST_F(Prefetching, BuiltWithItsDefaults) {
    EXPECT_EQ(0, *section->enabled);
    EXPECT_EQ(1, *section->threads);
    EXPECT_EQ(100, *section->queuesize);
    EXPECT_EQ(0, *section->hostlimit);
    EXPECT_EQ(nullptr, section->queue);
    EXPECT_EQ(0, section->queue_count);
    EXPECT_TRUE(section->rules.empty());
}

TEST_F(Prefetching, QueueKeepsOrderAndEntryFields) {
    std::list<HTTP_HEADER> headers;
    headers.push_back(HTTP_HEADER{1, "User-Agent", "tester"});
    // Only this first entry carries headers, an allowance of 1000 and depth 2; the second gets the
    // defaults.
    add("http://a.test/one", &headers, 1000, 2);
    add("http://b.test/two");
    // URL text always shows the port, here the default 80.
    EXPECT_EQ((std::vector<std::string>{"http://a.test:80/one", "http://b.test:80/two"}), queued());
    EXPECT_EQ(2, section->queue_count);
    PREFETCH_QUEUE *head = section->queue;
    ASSERT_NE(nullptr, head->headers);
    EXPECT_EQ("tester", head->headers->front().value);
    EXPECT_EQ(1000u, head->size);
    EXPECT_EQ(2, head->depth);
    EXPECT_EQ(nullptr, head->next->headers);
    EXPECT_EQ(PREFETCH_UNLIMITED, head->next->size);
    // queue_tail points at the last entry, where the next add appends.
    EXPECT_EQ(section->queue_tail, head->next);
}

// A third URL beyond the bounds is dropped, with the advice line for a
// full queue or a busy host; a URL already queued is dropped quietly.
TEST_F(Prefetching, BoundsDropTheNewURL) {
    struct Case {
        const char *name;
        int queuesize, hostlimit;
        const char *third;
        const char *line;  // expected advice, null for none
    } cases[] = {
        {"full queue", 2, 0, "http://c.test/", "prefetch: max quesize: 2 cannot add this request"},
        {"host limit", 10, 1, "http://A.test/other",
         "prefetch: max hostlimit: 1 cannot add this request"},
        {"already queued", 10, 0, "http://a.test:80/x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh section, so earlier cases leave nothing queued.
        section = std::make_unique<PrefetchSection>();
        *section->queuesize = c.queuesize;
        *section->hostlimit = c.hostlimit;
        add("http://a.test/x");
        add("http://b.test/y");
        // The log is cleared after the first two adds, so only the third add's advice line is
        // checked.
        testcfg::log_reset();
        add(c.third);
        EXPECT_EQ((std::vector<std::string>{"http://a.test:80/x", "http://b.test:80/y"}), queued());
        EXPECT_EQ(2, section->queue_count);
        if (c.line != nullptr)
            EXPECT_TRUE(testcfg::logged(c.line)) << testcfg::log_text();
        else
            EXPECT_FALSE(testcfg::logged("cannot add")) << testcfg::log_text();
    }
}

TEST_F(Prefetching, HostLimitCountsOnlyThatHost) {
    *section->hostlimit = 2;
    add("http://a.test/1");
    add("http://b.test/1");
    add("http://a.test/2");
    add("http://a.test/3");
    add("http://b.test/2");
    // With a limit of 2 per host, a.test/3 is refused, but b.test/2 is still accepted because
    // b.test has only one entry.
    EXPECT_EQ((std::vector<std::string>{"http://a.test:80/1", "http://b.test:80/1",
                                        "http://a.test:80/2", "http://b.test:80/2"}),
              queued());
}

TEST(PrefetchLink, ResolvedAgainstThePage) {
    HEADER *req = header_new();
    req->protocol = xstrdup("http");
    req->host = xstrdup("h.test");
    req->port = 8080;
    req->path = xstrdup("/dir/a.html");
    struct Case {
        const char *value;
        const char *url;  // null: no URL
    } cases[] = {
        {"b.html", "http://h.test:8080/dir/b.html"},
        {"/c.html", "http://h.test:8080/c.html"},
        {"sub/d e.html#frag", "http://h.test:8080/dir/sub/de.html"},
        {"http://other.test/x", "http://other.test:80/x"},
        {"ftp://files.test:2121/f", "ftp://files.test:2121/f"},
        {"http://bad.test:99999/", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        URL *url = prefetch_link_url(req, c.value);
        if (c.url == nullptr) {
            EXPECT_EQ(nullptr, url);
            continue;
        }
        ASSERT_NE(nullptr, url);
        char *text = url_create(url);
        EXPECT_STREQ(c.url, text);
        // A resolved link never carries user information.
        EXPECT_EQ(nullptr, url->user);
        free(text);
        url_free(url);
    }
    http_header_free(req);
}

// A response connection of a client's page /dir/a.html on h.test:8080,
// and one link rule, with the section as the process's own.
class PrefetchLinks : public Prefetching {
protected:
    void SetUp() override {
        Prefetching::SetUp();
        // The link scanner uses this global, so it is pointed at the test's section and cleared
        // again in TearDown.
        prefetch_section = section.get();
        *section->enabled = 1;
        conn = connection_new();
        conn->request = header_new();
        conn->request->protocol = xstrdup("http");
        conn->request->host = xstrdup("h.test");
        conn->request->port = 8080;
        conn->request->path = xstrdup("/dir/a.html");
        conn->response = header_new();
        // Mixed case and a charset parameter test that the type is still recognised as HTML.
        conn->response->content_type = xstrdup("Text/HTML; charset=utf-8");
    }
    void TearDown() override {
        // The stream created by setup_callbacks is deleted here, before the connection is freed.
        delete conn->htmlstream;
        conn->htmlstream = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        // The header pointers are cleared after freeing, before connection_free runs.
        conn->request = conn->response = nullptr;
        connection_free(conn);
        prefetch_section = nullptr;
        Prefetching::TearDown();
    }
    void rule(const char *tag, const char *attribute, const char *pattern, unsigned max_size,
              int max_depth) {
        Subsection &sub = section->subsections[0];
        // Appends an item to subsection 0, sets the tag, attribute, pattern, size allowance and
        // depth limit, and then rebuilds the rules with update under the mutex.
        sub.items.emplace_back(sub, nullptr);
        FieldVector &f = sub.items.back().fields;
        f[PREFETCH_TAG].text = tag;
        f[PREFETCH_ATTRIBUTE].text = attribute;
        f[PREFETCH_PATTERN].text = pattern;
        f[PREFETCH_MAX_SIZE].uvalue = max_size;
        f[PREFETCH_MAX_DEPTH].value = max_depth;
        section->mutex_lock();
        section->update();
        section->unlock();
    }
    // Prepares the response and streams html through it.
    void stream(const std::string &html) {
        // setup_callbacks attaches an HTML stream only to responses that should be scanned, so no
        // stream means nothing is queued.
        section->setup_callbacks(conn);
        if (conn->htmlstream != nullptr) conn->htmlstream->Add(html.data(), (int)html.size());
    }
    CONNECTION_T *conn = nullptr;
};

TEST_F(PrefetchLinks, FirstMatchingLinkOfATagIsQueuedOneLevelDeeper) {
    // Tag and attribute are given in upper case, and the page's tags are matched regardless of
    // case.
    rule("A", "HREF", "\\.html$", 1000, 1);
    stream("<p><a name=x href=\"mailto:me@x\" HREF=\"pic.png\" href=\"b.html\" href=/c.html>"
           "</a><a href=\"/c.html\"></a><img src=/d.html></p>");
    // The first tag's mailto and pic.png values do not match, b.html does, and the later /c.html
    // in the same tag is skipped. The second tag queues /c.html, and img is not a rule tag.
    ASSERT_EQ((std::vector<std::string>{"http://h.test:8080/dir/b.html", "http://h.test:8080/c.html"}),
              queued());
    // The page is at depth 0, so its links are queued at depth 1 with the rule's allowance of
    // 1000.
    EXPECT_EQ(1, section->queue->depth);
    EXPECT_EQ(1000u, section->queue->size);
}

TEST_F(PrefetchLinks, ResponsesThatAreNotScanned) {
    struct Case {
        const char *name;
        const char *type;
        uint32_t flags;
        int enabled;
        int depth;
    } cases[] = {
        {"at the depth limit", "text/html", 0, 1, 1},
        {"over SSL", "text/html", CONN_SSL, 1, 0},
        {"section disabled", "text/html", 0, 0, 0},
        {"not HTML", "text/plain", 0, 1, 0},
    };
    // The rule has an empty pattern, so it matches any href, with allowance 0 and depth limit 1.
    rule("a", "href", "", 0, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case removes the previous stream, so setup_callbacks decides again.
        delete conn->htmlstream;
        conn->htmlstream = nullptr;
        free(conn->response->content_type);
        conn->response->content_type = xstrdup(c.type);
        conn->flags = c.flags;
        // The cases are: a page already at the depth limit, an SSL connection, a disabled section,
        // and a non-HTML type.
        conn->prefetch_depth = c.depth;
        *section->enabled = c.enabled;
        stream("<a href=b.html>");
        EXPECT_EQ(0, section->queue_count);
    }
    // The same page at depth 0 does queue, with no allowance.
    conn->flags = 0;
    // Every blocking condition is lifted at once, so the same link is now queued.
    conn->prefetch_depth = 0;
    *section->enabled = 1;
    free(conn->response->content_type);
    conn->response->content_type = xstrdup("text/html");
    delete conn->htmlstream;
    conn->htmlstream = nullptr;
    stream("<a href=b.html>");
    ASSERT_EQ(1, section->queue_count);
    // A rule allowance of 0 gives the entry PREFETCH_UNLIMITED.
    EXPECT_EQ(PREFETCH_UNLIMITED, section->queue->size);
}

// A null URL adds nothing to the queue.
TEST_F(Prefetching, NullURLIsIgnored) {
    section->queue_add(nullptr, nullptr, 0, 1);
    EXPECT_EQ(0, section->queue_count);
}

}  // namespace
