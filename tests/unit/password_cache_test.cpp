/*
 * Unit tests for the password cache: a hash table of credential keys mapped to an accepted or
 * refused outcome. The raw table functions are tested for bucket arithmetic, exact key matching,
 * replacement, age-based expiry and bounded chains. The locked entry points check, update and
 * clean work on the table held by the process-wide GLOBAL. For those tests a fixture swaps in a
 * private GLOBAL and restores the original afterwards. A threaded test runs writers, readers and
 * the cleaner together. It checks that readers only see valid outcomes and that no key is ever
 * stored twice.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "main.h"
#include "password_cache.h"

namespace {
// Walks every bucket and every chain and counts the entries whose key equals key exactly. Tests
// use it to prove that no insert or update left a duplicate behind.
int count_key(PASSWORD_CACHE_TABLE *t, const char *key) {
    int n = 0;
    for (int i = 0; i < t->size; i++)
        for (PASSWORD_CACHE_ENTRY *e = t->buckets[i]; e != nullptr; e = e->next)
            if (std::string(e->key) == key) n++;
    return n;
}

// Length of one bucket's chain. It is zero for an empty bucket, and the bucket index must be below
// t->size.
int chain_length(PASSWORD_CACHE_TABLE *t, int bucket) {
    int n = 0;
    for (PASSWORD_CACHE_ENTRY *e = t->buckets[bucket]; e != nullptr; e = e->next) n++;
    return n;
}

// The process never frees its table; tests do, through the records.
void table_free(PASSWORD_CACHE_TABLE *t) {
    if (t == nullptr) return;
    // An age of 0 measured at LONG_MAX makes every entry old enough, so all entries are released
    // before the bucket array and the table itself.
    password_cache_expire_at(t, 0, LONG_MAX);
    free(t->buckets);
    free(t);
}

// The process-wide state that the locked entry points use, private to a test.
class PasswordCacheGlobal : public ::testing::Test {
protected:
    void SetUp() override {
        // The real global pointer and expiry age are saved so the locked entry points can be
        // pointed at a private table and put back in TearDown.
        saved_ = global;
        saved_expire_ = password_cachexpire;
        // GLOBAL lives for the whole process (its statistics refuse to be
        // destroyed while counted), so each test gets one that is never freed.
        state_ = new GLOBAL;
        // A table with 100 buckets, matching the size used by the raw tests, so bucket numbers are
        // comparable.
        state_->password_cache = password_cache_create(100);
        global = state_;
    }
    void TearDown() override {
        // The global pointer is restored before the private table is freed, so nothing that reads
        // global afterwards reaches freed memory.
        global = saved_;
        password_cachexpire = saved_expire_;
        table_free(state_->password_cache);
        state_->password_cache = nullptr;
    }
    // Owned by the fixture's test only; deliberately leaked after TearDown, per the note in SetUp.
    GLOBAL *state_ = nullptr;
    GLOBAL *saved_ = nullptr;
    int saved_expire_ = 0;
};
}  // namespace

// The expected buckets are the wrapped byte-driven sum reduced modulo the size. For example, "a"
// with 100 buckets sums to 2070, and 2070 % 100 = 70. A size of zero or less and a null key both
// give bucket 0.
TEST(PasswordCache, KeyArithmetic) {
    const struct {
        int size;
        const char *key;
        int bucket;
    } cases[] = {
        {100, "a", 70},               // 100 + 1940 + 24 + 6 = 2070
        {100, "\xe9", 28},            // 100 - 468 wraps to 2^32 - 368
        {7, "\xe9\xe9", 6},           // twice (7 - 468), wrapped
        {100, "alice:secret", 51},
        {100, "", 0},
        {0, "a", 0},                  // no buckets: never a division by zero
        {-3, "a", 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.key);
        EXPECT_EQ(tc.bucket, password_cache_key(tc.size, tc.key));
    }
    // A null key hashes to bucket 0 instead of being dereferenced.
    EXPECT_EQ(0, password_cache_key(100, nullptr));
}

TEST(PasswordCache, KeysCompareByteForByte) {
    // One bucket, so a case-blind comparison would have the chance to match.
    PASSWORD_CACHE_TABLE *t = password_cache_create(1);
    // With a single bucket every key lands in the same chain, so only the byte comparison
    // separates them.
    password_cache_insert(t, "alice:Secret", PASSWORD_CACHE_ACCEPTED);
    ASSERT_NE(nullptr, password_cache_search(t, "alice:Secret"));
    for (const char *other : {"alice:secret", "ALICE:Secret", "Alice:SECRET", "alice:Secret "}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(nullptr, password_cache_search(t, other));
        // Purging a key that differs only in case or by a trailing space must not touch the stored
        // entry.
        password_cache_purge(t, other);
    }
    // The one entry survived all four purges.
    EXPECT_EQ(1, chain_length(t, 0));
    // Null keys are harmless: search finds nothing, insert returns null and purge does nothing.
    EXPECT_EQ(nullptr, password_cache_search(t, nullptr));
    EXPECT_EQ(nullptr, password_cache_insert(t, nullptr, 1));
    password_cache_purge(t, nullptr);
    table_free(t);
}

TEST(PasswordCache, CollidingKeysAreBothFound) {
    PASSWORD_CACHE_TABLE *t = password_cache_create(100);
    // The bucket is a sum over the bytes, so anagrams collide.
    ASSERT_EQ(password_cache_key(100, "ab:c"), password_cache_key(100, "ba:c"));
    // Both anagram keys share this bucket, so the chain must hold two entries.
    const int bucket = password_cache_key(100, "ab:c");
    password_cache_insert(t, "ab:c", PASSWORD_CACHE_ACCEPTED);
    password_cache_insert(t, "ba:c", PASSWORD_CACHE_REFUSED);
    EXPECT_EQ(2, chain_length(t, bucket));
    EXPECT_EQ(PASSWORD_CACHE_ACCEPTED, password_cache_search(t, "ab:c")->value);
    EXPECT_EQ(PASSWORD_CACHE_REFUSED, password_cache_search(t, "ba:c")->value);
    // Purging one colliding key unlinks only its own entry; the other keeps its refused value.
    password_cache_purge(t, "ab:c");
    EXPECT_EQ(nullptr, password_cache_search(t, "ab:c"));
    ASSERT_NE(nullptr, password_cache_search(t, "ba:c"));
    EXPECT_EQ(PASSWORD_CACHE_REFUSED, password_cache_search(t, "ba:c")->value);
    table_free(t);
}

TEST(PasswordCache, InsertingAPresentKeyLeavesOneEntry) {
    PASSWORD_CACHE_TABLE *t = password_cache_create(1);
    password_cache_insert(t, "a:1", PASSWORD_CACHE_ACCEPTED);
    password_cache_insert(t, "b:2", PASSWORD_CACHE_ACCEPTED);
    // Re-inserting a present key updates it in place: the value becomes refused, "a:1" is counted
    // once, and the chain stays at two.
    password_cache_insert(t, "a:1", PASSWORD_CACHE_REFUSED);
    EXPECT_EQ(1, count_key(t, "a:1"));
    EXPECT_EQ(PASSWORD_CACHE_REFUSED, password_cache_search(t, "a:1")->value);
    EXPECT_EQ(2, chain_length(t, 0));
    table_free(t);
}

TEST(PasswordCache, AtLeastOneBucket) {
    for (int size : {0, -5}) {
        SCOPED_TRACE(size);
        // A requested size of 0 or -5 is raised to one bucket, so inserts and searches still work.
        PASSWORD_CACHE_TABLE *t = password_cache_create(size);
        EXPECT_EQ(1, t->size);
        password_cache_insert(t, "u:p", PASSWORD_CACHE_ACCEPTED);
        ASSERT_NE(nullptr, password_cache_search(t, "u:p"));
        table_free(t);
    }
}

TEST(PasswordCache, ExpireRemovesEntriesAtTheAge) {
    PASSWORD_CACHE_TABLE *t = password_cache_create(10);
    const time_t now = 1700000000;
    const struct {
        const char *key;
        time_t inserted;
        bool stays;
    } stamps[] = {{"exactly:600", now - 600, false},
                  {"younger:599", now - 599, true},
                  {"ancient:0", 0, false},
                  {"future:1", now + 1, true}};
    // Insert returns the new entry, so its timestamp can be set directly to place each key at a
    // chosen age.
    for (const auto &s : stamps) password_cache_insert(t, s.key, 1)->inserted = s.inserted;
    // Entries at least 600 seconds old are removed: exactly 600 and the zero timestamp go, 599 and
    // the future stamp stay, giving a count of 2.
    EXPECT_EQ(2, password_cache_expire_at(t, 600, now));
    for (const auto &s : stamps) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ(s.stays, password_cache_search(t, s.key) != nullptr);
    }
    // An age longer than the clock has run removes nothing (no wrap-around).
    EXPECT_EQ(0, password_cache_expire_at(t, UINT_MAX, 1000));
    EXPECT_NE(nullptr, password_cache_search(t, "younger:599"));
    table_free(t);
}

// All keys go into one bucket, three more than the chain limit.
TEST(PasswordCache, ChainsAreBounded) {
    PASSWORD_CACHE_TABLE *t = password_cache_create(1);
    const int total = PASSWORD_CACHE_CHAIN_MAX + 3;
    for (int i = 0; i < total; i++)
        password_cache_insert(t, ("user" + std::to_string(i) + ":x").c_str(), 2);
    // The chain never grows past PREFETCH limit PASSWORD_CACHE_CHAIN_MAX entries.
    EXPECT_EQ(PASSWORD_CACHE_CHAIN_MAX, chain_length(t, 0));
    for (int i = 0; i < total; i++) {
        SCOPED_TRACE(i);
        // The three earliest keys (i = 0, 1, 2) are the ones dropped; every later key is still
        // found.
        EXPECT_EQ(i >= 3, password_cache_search(t, ("user" + std::to_string(i) + ":x").c_str()) !=
                              nullptr);
    }
    table_free(t);
}

TEST_F(PasswordCacheGlobal, UpdateReplacesTheOutcome) {
    // An unknown key and a null key both read as 0, meaning no cached outcome.
    EXPECT_EQ(0, check_password_cache("bob:pw"));
    EXPECT_EQ(0, check_password_cache(nullptr));
    update_password_cache("bob:pw", PASSWORD_CACHE_ACCEPTED);
    EXPECT_EQ(PASSWORD_CACHE_ACCEPTED, check_password_cache("bob:pw"));
    EXPECT_EQ(0, check_password_cache("BOB:pw"));
    // Backdating the entry to time 5 lets the test see whether the next update refreshes the
    // timestamp.
    password_cache_search(state_->password_cache, "bob:pw")->inserted = 5;
    const time_t before = time(nullptr);
    update_password_cache("bob:pw", PASSWORD_CACHE_REFUSED);
    EXPECT_EQ(PASSWORD_CACHE_REFUSED, check_password_cache("bob:pw"));
    EXPECT_EQ(1, count_key(state_->password_cache, "bob:pw"));
    // Updating a present key replaces the outcome, keeps one entry and restamps it with the
    // current time.
    EXPECT_GE(password_cache_search(state_->password_cache, "bob:pw")->inserted, before);
}

TEST_F(PasswordCacheGlobal, CleaningTimerUsesTheConfiguredAge) {
    password_cachexpire = 600;
    update_password_cache("old:pw", PASSWORD_CACHE_ACCEPTED);
    update_password_cache("new:pw", PASSWORD_CACHE_REFUSED);
    password_cache_search(state_->password_cache, "old:pw")->inserted = time(nullptr) - 700;
    password_cache_search(state_->password_cache, "new:pw")->inserted = time(nullptr) - 10;
    // Cleaning takes its age from password_cachexpire: with 600, the entry aged 700 seconds is
    // removed and the one aged 10 seconds stays.
    password_cache_clean(nullptr);
    EXPECT_EQ(0, check_password_cache("old:pw"));
    EXPECT_EQ(PASSWORD_CACHE_REFUSED, check_password_cache("new:pw"));
}

TEST_F(PasswordCacheGlobal, WithoutATableNothingIsKnown) {
    PASSWORD_CACHE_TABLE *t = state_->password_cache;
    // With no table, update and clean must do nothing and check must report 0.
    state_->password_cache = nullptr;
    update_password_cache("a:b", PASSWORD_CACHE_ACCEPTED);
    password_cache_clean(nullptr);
    EXPECT_EQ(0, check_password_cache("a:b"));
    // The table is put back so TearDown can free it.
    state_->password_cache = t;
}

// Four jobs run at once: jobs with an even id write and jobs with an odd id read. A fifth thread
// cleans 100 times. All of them use the same 16 keys through the locked entry points.
TEST_F(PasswordCacheGlobal, ReadersWritersAndCleanerTogether) {
    constexpr int kRounds = 400;
    struct Job {
        int id;
        int bad = 0;
    } jobs[4] = {{0}, {1}, {2}, {3}};
    auto worker = [](void *arg) -> void * {
        Job *j = static_cast<Job *>(arg);
        for (int r = 0; r < kRounds; r++) {
            // (r + id) % 16 spreads the jobs over the keys in a different order, so writers and
            // readers collide on the same key.
            std::string key = "user" + std::to_string((r + j->id) % 16) + ":pw";
            if (j->id % 2 == 0) {
                update_password_cache(key.c_str(), r % 2 ? PASSWORD_CACHE_REFUSED
                                                         : PASSWORD_CACHE_ACCEPTED);
            } else {
                int v = check_password_cache(key.c_str());
                // Any value other than 0, accepted or refused would mean a torn or freed entry was
                // read.
                if (v != 0 && v != PASSWORD_CACHE_ACCEPTED && v != PASSWORD_CACHE_REFUSED) j->bad++;
            }
        }
        return nullptr;
    };
    auto cleaner = [](void *) -> void * {
        for (int r = 0; r < kRounds / 4; r++) password_cache_clean(nullptr);
        return nullptr;
    };
    // With an age of 0, each cleaning run removes every entry, so removals race with inserts and
    // lookups.
    password_cachexpire = 0;  // every run empties the table
    pthread_t t[5];
    for (int i = 0; i < 4; i++) ASSERT_EQ(0, pthread_create(&t[i], nullptr, worker, &jobs[i]));
    ASSERT_EQ(0, pthread_create(&t[4], nullptr, cleaner, nullptr));
    for (pthread_t &th : t) pthread_join(th, nullptr);
    for (const Job &j : jobs) EXPECT_EQ(0, j.bad);
    // Once all threads are joined, each key may be present or absent but never stored twice.
    for (int i = 0; i < 16; i++) {
        std::string key = "user" + std::to_string(i) + ":pw";
        EXPECT_LE(count_key(state_->password_cache, key.c_str()), 1) << key;
    }
}

TEST(PasswordCacheDeathTest, NullTableIsFatal) {
    // The threadsafe style runs each death test in a freshly executed child process, and every
    // null-table call must exit with code 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(password_cache_search(nullptr, "a"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(password_cache_insert(nullptr, "a", 1), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(password_cache_purge(nullptr, "a"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(password_cache_expire(nullptr, 1), ::testing::ExitedWithCode(1), "");
}
