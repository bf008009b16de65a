#include <gtest/gtest.h>

#include <string>
#include <sys/time.h>

#include "accesslog.h"

namespace {
bool not_before(const timeval &a, const timeval &b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec >= b.tv_usec);
}
}  // namespace

TEST(AccessLog, NewRecordDefaults) {
    timeval before;
    gettimeofday(&before, nullptr);
    LogEntry e;
    EXPECT_TRUE(not_before(e.start, before));
    EXPECT_EQ(0, e.cachecode_value);
    EXPECT_EQ(0, e.peercode_value);
    EXPECT_EQ(0, e.status);
    EXPECT_EQ(0, e.size);
    EXPECT_EQ(0u, e.clientid);
    struct { const std::string &field; const char *want; } fields[] = {
        {e.client, "-"},   {e.username, "-"}, {e.useragent, "-"}, {e.referer, "-"},
        {e.url, "-"},      {e.peer, "-"},     {e.mime, "-"},      {e.filter, "-"},
        {e.reason, "-"},   {e.profiles, "-"}, {e.method, ""},     {e.interface, ""},
        {e.port, ""},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.want);
        EXPECT_EQ(f.want, f.field);
    }
}

// The record is reused for every request of a connection: Reset clears
// what each request sets anew and keeps what belongs to the connection or
// is set again by the road.
TEST(AccessLog, ResetClearsRequestFieldsOnly) {
    LogEntry e;
    e.set_cachecode(CACHE_CODE_TCP_DENIED);
    e.set_peercode(PEER_CODE_DIRECT);
    e.client = "10.0.0.9";
    e.status = 403;
    e.size = 5000000000LL;
    e.method = "GET";
    e.url = "http://a.example/";
    e.username = "ann";
    e.peer = "a.example";
    e.mime = "text/html";
    e.useragent = "ua";
    e.referer = "http://r.example/";
    e.filter = "url-filter";
    e.reason = "why";
    e.profiles = "a,b";
    e.interface = "10.0.0.1";
    e.port = "8080";
    e.clientid = 7;
    e.start = {1, 0};

    e.Reset();
    EXPECT_GT(e.start.tv_sec, 1);
    EXPECT_EQ(0, e.cachecode_value);
    EXPECT_EQ(0, e.peercode_value);
    EXPECT_EQ(0, e.status);
    EXPECT_EQ(0, e.size);
    for (const std::string *f : {&e.url, &e.peer, &e.mime, &e.filter, &e.reason, &e.profiles})
        EXPECT_EQ("-", *f);
    EXPECT_EQ("10.0.0.9", e.client);
    EXPECT_EQ("GET", e.method);
    EXPECT_EQ("ann", e.username);
    EXPECT_EQ("ua", e.useragent);
    EXPECT_EQ("http://r.example/", e.referer);
    EXPECT_EQ("10.0.0.1", e.interface);
    EXPECT_EQ("8080", e.port);
    EXPECT_EQ(7u, e.clientid);
}

TEST(AccessLog, CodeNames) {
    struct Case { int code; const char *cache; const char *peer; };
    const Case cases[] = {
        {0, "UNSPECIFIED", "NONE"},
        {1, "TCP_HIT", "DIRECT"},
        {4, "TCP_REF_FAIL_HIT", "FIRST_UP_PARENT"},
        {9, "TCP_DENIED", "PARENT_HIT"},
        {14, "UDP_INVALID", "PASSTHROUGH_PARENT"},
        {15, "UNSPECIFIED", "SSL_PARENT_MISS"},
        {19, "UNSPECIFIED", "CLOEST_DIRECT"},
        {PEER_CODE_CARP, "UNSPECIFIED", "NONE"},
        {-1, "UNSPECIFIED", "NONE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        LogEntry e;
        e.set_cachecode(c.code);
        e.set_peercode(c.code);
        EXPECT_STREQ(c.cache, e.cachecode());
        EXPECT_STREQ(c.peer, e.peercode());
    }
}
