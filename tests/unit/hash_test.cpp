#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hash.h"

namespace {
void *text(const char *s) { return strdup(s); }

const char *data_of(HASH_NODE *n) { return static_cast<const char *>(n->data); }

int chain_length(HASH_TABLE *t, int bucket) {
    int n = 0;
    for (HASH_NODE *p = t->buckets[bucket]; p != nullptr; p = p->next) n++;
    return n;
}
}  // namespace

struct KeyCase {
    int n;
    std::string key;
    int bucket;
};

TEST(Hash, KeyArithmetic) {
    const KeyCase cases[] = {
        {256, "k", 43},                      // 107*20 + 26 + 6 + 8111 = 10283
        {1000000, "\xe9", 7643},             // signed byte: -460 - 6 - 2 + 8111
        {104729, "k\xe9", 17926},            // the two terms add
        {256, "\x80", 135},                  // -128: shifts round towards minus infinity
        {256, std::string(500000, 'k'), 96}, // the sum wraps at 32 bits
        {104729, std::string(500000, 'k'), 8197},
        {8111, "www.example.com", 6447},
        {1, "anything", 0},
        {256, "", 0},
        {104729, "", 0},
    };
    for (const KeyCase &tc : cases) {
        SCOPED_TRACE(tc.key.substr(0, 16) + " n=" + std::to_string(tc.n));
        EXPECT_EQ(tc.bucket, hash_key(tc.n, tc.key.c_str()));
    }
    EXPECT_EQ(0, hash_key(256, nullptr));
}

TEST(Hash, InsertKeepsFirstEntry) {
    HASH_TABLE *t = hash_create(8111);
    HASH_NODE *first = hash_insert(t, "example.com", text("1.2.3.4"));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0, first->time);
    EXPECT_STREQ("example.com", first->key);
    // The second data block is the table's to free; the sanitizer reports a
    // leak or a double free if that goes wrong.
    EXPECT_EQ(first, hash_insert(t, "example.com", text("5.6.7.8")));
    EXPECT_STREQ("1.2.3.4", data_of(hash_search(t, "example.com")));
    EXPECT_EQ(nullptr, hash_insert(t, nullptr, text("lost")));
    EXPECT_EQ(nullptr, hash_search(t, nullptr));
    hash_destroy(t);
}

TEST(Hash, SearchIgnoresCaseWithinTheKeysBucket) {
    HASH_TABLE *one = hash_create(1);
    hash_insert(one, "Example.COM", text("a"));
    ASSERT_NE(nullptr, hash_search(one, "example.com"));
    EXPECT_STREQ("a", data_of(hash_search(one, "EXAMPLE.com")));
    // Within one bucket a key in other case is the same key: the first stays.
    hash_insert(one, "example.com", text("b"));
    EXPECT_EQ(1, chain_length(one, 0));
    hash_destroy(one);

    // Across buckets it is not: users store lower-cased keys.
    HASH_TABLE *t = hash_create(8111);
    ASSERT_NE(hash_key(8111, "example.com"), hash_key(8111, "EXAMPLE.COM"));
    hash_insert(t, "example.com", text("a"));
    EXPECT_EQ(nullptr, hash_search(t, "EXAMPLE.COM"));
    hash_destroy(t);
}

TEST(Hash, PurgeRemovesOnlyTheKey) {
    HASH_TABLE *t = hash_create(1);
    for (const char *k : {"a", "b", "c"}) hash_insert(t, k, text(k));
    hash_purge(t, "B");
    hash_purge(t, "missing");
    hash_purge(t, nullptr);
    EXPECT_EQ(nullptr, hash_search(t, "b"));
    EXPECT_STREQ("a", data_of(hash_search(t, "a")));
    EXPECT_STREQ("c", data_of(hash_search(t, "c")));
    EXPECT_EQ(2, chain_length(t, 0));
    hash_purge(t, "a");
    hash_purge(t, "c");
    EXPECT_EQ(nullptr, t->buckets[0]);
    hash_destroy(t);
}

TEST(Hash, ExpireRemovesEntriesAtTheAge) {
    HASH_TABLE *t = hash_create(16);
    const time_t now = 1700000000;
    struct Stamp {
        const char *key;
        time_t time;
        bool stays;
    } stamps[] = {
        {"exactly", now - 3600, false}, {"younger", now - 3599, true},
        {"unstamped", 0, false},        {"future", now + 10, true},
        {"ancient", 1, false},
    };
    for (const Stamp &s : stamps) hash_insert(t, s.key, text(s.key))->time = s.time;
    EXPECT_EQ(3, hash_expire_at(t, 3600, now));
    for (const Stamp &s : stamps) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ(s.stays, hash_search(t, s.key) != nullptr);
    }
    // With the real clock: far past goes, far future stays.
    hash_insert(t, "old", text("x"))->time = 1;
    hash_search(t, "younger")->time = time(nullptr) + 100000;
    hash_search(t, "future")->time = time(nullptr) + 100000;
    EXPECT_EQ(1, hash_expire(t, 3600));
    EXPECT_NE(nullptr, hash_search(t, "younger"));
    EXPECT_NE(nullptr, hash_search(t, "future"));
    hash_destroy(t);
}

TEST(Hash, CollidingKeysCannotGrowAChainWithoutLimit) {
    // Anagrams share a bucket: the key is a sum over the bytes.
    HASH_TABLE *t = hash_create(8111);
    std::string k = "abcdefg";
    const int bucket = hash_key(8111, k.c_str());
    std::vector<std::string> inserted;
    for (int i = 0; i < HASH_CHAIN_MAX + 20 && std::next_permutation(k.begin(), k.end()); i++) {
        ASSERT_EQ(bucket, hash_key(8111, k.c_str()));
        HASH_NODE *n = hash_insert(t, k.c_str(), text(k.c_str()));
        ASSERT_NE(nullptr, n);
        inserted.push_back(k);
    }
    ASSERT_EQ(HASH_CHAIN_MAX + 20, (int)inserted.size());
    EXPECT_EQ(HASH_CHAIN_MAX, chain_length(t, bucket));
    // The earliest entries made room; the latest are all there.
    EXPECT_EQ(nullptr, hash_search(t, inserted.front().c_str()));
    EXPECT_EQ(nullptr, hash_search(t, inserted[19].c_str()));
    for (size_t i = 20; i < inserted.size(); i++) {
        SCOPED_TRACE(inserted[i]);
        ASSERT_NE(nullptr, hash_search(t, inserted[i].c_str()));
    }
    hash_destroy(t);
}

TEST(HashDeathTest, NullTableAndZeroBucketsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hash_search(nullptr, "a"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(hash_expire(nullptr, 1), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(hash_create(0), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(hash_key(0, "a"), ::testing::ExitedWithCode(1), "");
}
