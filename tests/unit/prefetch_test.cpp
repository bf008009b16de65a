#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "config_helpers.h"
#include "header.h"
#include "prefetch.h"
#include "url.h"

namespace {

std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The bundled section file and the prefetch section built from it.
class Prefetching : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        section = std::make_unique<PrefetchSection>();
        testcfg::log_reset();
    }
    void add(const char *text, const std::list<HTTP_HEADER> *headers = nullptr,
             unsigned size = PREFETCH_UNLIMITED, int depth = 1) {
        URL *url = url_parse(text);
        ASSERT_NE(nullptr, url) << text;
        section->queue_add(url, headers, size, depth);
    }
    // URL texts of the queue, head first.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        section->mutex_lock();
        for (PREFETCH_QUEUE *e = section->queue; e != nullptr; e = e->next) {
            char *t = url_create(e->url);
            out.push_back(t);
            free(t);
        }
        section->unlock();
        return out;
    }
    std::unique_ptr<PrefetchSection> section;
};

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
    add("http://a.test/one", &headers, 1000, 2);
    add("http://b.test/two");
    EXPECT_EQ((std::vector<std::string>{"http://a.test:80/one", "http://b.test:80/two"}), queued());
    EXPECT_EQ(2, section->queue_count);
    PREFETCH_QUEUE *head = section->queue;
    ASSERT_NE(nullptr, head->headers);
    EXPECT_EQ("tester", head->headers->front().value);
    EXPECT_EQ(1000u, head->size);
    EXPECT_EQ(2, head->depth);
    EXPECT_EQ(nullptr, head->next->headers);
    EXPECT_EQ(PREFETCH_UNLIMITED, head->next->size);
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
        section = std::make_unique<PrefetchSection>();
        *section->queuesize = c.queuesize;
        *section->hostlimit = c.hostlimit;
        add("http://a.test/x");
        add("http://b.test/y");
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
    EXPECT_EQ((std::vector<std::string>{"http://a.test:80/1", "http://b.test:80/1",
                                        "http://a.test:80/2", "http://b.test:80/2"}),
              queued());
}

TEST_F(Prefetching, NullURLIsIgnored) {
    section->queue_add(nullptr, nullptr, 0, 1);
    EXPECT_EQ(0, section->queue_count);
}

}  // namespace
