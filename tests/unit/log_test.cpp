#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "main.h"
#include "mem.h"

namespace {
std::string ring_text(LOGBUFFER *r) {
    std::string s;
    for (LOGBUFFER_NODE *n = r->newest; n != nullptr; n = n->older) s += std::string(n->text) + "|";
    return s;
}
}  // namespace

TEST(Log, MaskPrefixes) {
    EXPECT_STREQ("advice: ", log_mask_prefix(LOG_ADVICE));
    EXPECT_STREQ("request: ", log_mask_prefix(LOG_REQUEST));
    EXPECT_STREQ("cache: ", log_mask_prefix(LOG_CACHE));
    EXPECT_STREQ("error: ", log_mask_prefix(LOG_ERROR));
    EXPECT_STREQ("", log_mask_prefix(LOG_REQUEST | LOG_NETWORK));
    EXPECT_STREQ("requests", log_mask_help(0));
    EXPECT_STREQ("debug", log_mask_help(LOG_MASK_COUNT - 1));
}

TEST(Log, RingKeepsNewestAndResizes) {
    LOGBUFFER *r = logbuffer_create(3);
    for (const char *l : {"a", "b", "c", "d"}) logbuffer_add(r, l);
    EXPECT_EQ(3, r->count);
    EXPECT_EQ("d|c|b|", ring_text(r));
    logbuffer_resize(r, 0);
    EXPECT_EQ(0, r->count);
    logbuffer_add(r, "x");
    EXPECT_EQ("", ring_text(r));
    logbuffer_resize(r, 5);
    for (const char *l : {"1", "2", "3", "4", "5", "6"}) logbuffer_add(r, l);
    EXPECT_EQ("6|5|4|3|2|", ring_text(r));
    logbuffer_resize(r, 2);
    EXPECT_EQ("6|5|", ring_text(r));
    EXPECT_EQ(r->oldest->newer, r->newest);
    logbuffer_clear(r);
    EXPECT_EQ(0, r->count);
    EXPECT_EQ(2, r->capacity);
    delete r;
}

TEST(Log, RotatedName) {
    char out[256];
    ASSERT_TRUE(log_rotated_name("/var/log/p/general", "20260101120000", out, sizeof out));
    EXPECT_STREQ("/var/log/p/20260101120000-general", out);
    EXPECT_FALSE(log_rotated_name("general", "20260101120000", out, sizeof out));
}

TEST(Mem, UnitName) {
    char b[64];
    EXPECT_STREQ("src/mem", mem_unit_name("/work/x/src/mem.cpp", b, sizeof b));
    EXPECT_STREQ("src/log", mem_unit_name("src/log.cpp", b, sizeof b));
}
