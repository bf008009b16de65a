// The cipher's own OpenSSL counterpart serves as a reference on seeded keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "blowfish.h"
#include "lock.h"

namespace {
// Turns each pair of hex digits into one byte; a trailing odd digit is ignored, so "abc" gives a
// single byte.
std::vector<unsigned char> from_hex(const char *hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Reads four bytes as a big-endian word: 01 23 45 67 becomes 0x01234567.
uint32_t be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// One block under key through the low-level calls.
void encipher_block(const std::vector<unsigned char> &key, uint32_t *l, uint32_t *r) {
    // blowfish_lock is held from init through encipher, so no other thread can install its key
    // between the two calls.
    MutexGuard g(blowfish_lock, LK_INTERNAL);
    blowfish_init(key.data(), static_cast<int>(key.size()), 0);
    blowfish_encipher(l, r);
}

// Copies a string from blowfish_encrypt or blowfish_decrypt and then frees it with free, so each
// call's buffer is released.
std::string owned(char *s) {
    std::string out = s;
    free(s);
    return out;
}
}  // namespace

// A key, a plaintext block and its ciphertext, each as hex text.
struct Vector {
    const char *key, *plain, *cipher;
};

// Known triples of one 8-byte block each, checked in both directions.
TEST(Blowfish, KnownVectors) {
    const Vector vectors[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.key);
        std::vector<unsigned char> key = from_hex(v.key), plain = from_hex(v.plain),
                                   cipher = from_hex(v.cipher);
        // The left half is the first four bytes of the block and the right half the last four.
        uint32_t l = be32(plain.data()), r = be32(plain.data() + 4);
        encipher_block(key, &l, &r);
        EXPECT_EQ(be32(cipher.data()), l);
        EXPECT_EQ(be32(cipher.data() + 4), r);
        // Deciphering sets its key again under the lock, because encipher_block has let the lock
        // go.
        MutexGuard g(blowfish_lock, LK_INTERNAL);
        blowfish_init(key.data(), static_cast<int>(key.size()), 0);
        blowfish_decipher(&l, &r);
        EXPECT_EQ(be32(plain.data()), l);
        EXPECT_EQ(be32(plain.data() + 4), r);
    }
}

// Keys of 1 to 80 bytes and blocks drawn from a fixed seed, so a failure repeats on every run.
// Each block is enciphered by OpenSSL's BF_set_key and BF_encrypt and by the code under test, and
// the two results must match.
TEST(Blowfish, MatchesReferenceOnSeededKeys) {
    std::mt19937 rng(20240611);
    for (int length = 1; length <= 80; length++) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> key(length);
        for (unsigned char &b : key) b = static_cast<unsigned char>(rng());
        BF_KEY ref;
        BF_set_key(&ref, length, key.data());
        // The same two words go to both ciphers; BF_encrypt works on block in place.
        BF_LONG block[2] = {static_cast<BF_LONG>(rng()), static_cast<BF_LONG>(rng())};
        uint32_t l = block[0], r = block[1];
        BF_encrypt(block, &ref);
        encipher_block(key, &l, &r);
        ASSERT_EQ(block[0], l);
        ASSERT_EQ(block[1], r);
    }
}

// Each started 8-byte block of text becomes 12 characters. "" gives 0, one to eight bytes give 12,
// nine give 24, and the 29 bytes of the last case fill four blocks, 48.
TEST(Blowfish, TextEncodingOfBlocks) {
    struct Case {
        const char *text;
        size_t length;
    } cases[] = {{"", 0}, {"a", 12}, {"12345678", 12}, {"123456789", 24},
                 {"admin:very-long-password-here", 48}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        std::string enc = owned(blowfish_encrypt("admin:pw", tc.text));
        ASSERT_EQ(tc.length, enc.size());
        // Only characters found in the base64 alphabet string appear.
        EXPECT_EQ(std::string::npos, enc.find_first_not_of(base64));
        EXPECT_EQ(tc.text, owned(blowfish_decrypt("admin:pw", enc.c_str())));
        if (tc.length > 0) {
            // A key that differs in one character must not give the text back. The empty text is
            // skipped because it decrypts to empty under any key.
            EXPECT_NE(tc.text, owned(blowfish_decrypt("admin:pX", enc.c_str()))) << "wrong key";
        }
    }
    // Layout: six characters of the right half, then six of the left, lowest
    // six bits first.
    std::string enc = owned(blowfish_encrypt("key", "abcdefgh"));
    // The same block is enciphered directly, so its halves can be compared with the characters.
    uint32_t l = be32(reinterpret_cast<const unsigned char *>("abcd"));
    uint32_t r = be32(reinterpret_cast<const unsigned char *>("efgh"));
    encipher_block({'k', 'e', 'y'}, &l, &r);
    uint32_t got_r = 0, got_l = 0;
    // Character i holds bits 6i to 6i + 5 of its half. The highest shift is 30, and any bits above
    // 31 fall off the 32-bit result.
    for (int i = 0; i < 6; i++) {
        got_r |= static_cast<uint32_t>(base64dec(enc[i])) << (6 * i);
        got_l |= static_cast<uint32_t>(base64dec(enc[6 + i])) << (6 * i);
    }
    EXPECT_EQ(r, got_r);
    EXPECT_EQ(l, got_l);
    // Equality with r >> 30, a value from 0 to 3, means the four higher bits of that character are
    // zero.
    EXPECT_EQ(base64[r >> 30], enc[5]);  // the sixth character holds the top two bits
}

// An empty key still gives one 12-character block and decrypts it; the one-character key "k" gives
// another text.
TEST(Blowfish, EmptyKeyStillWorks) {
    std::string enc = owned(blowfish_encrypt("", "text"));
    EXPECT_EQ(12u, enc.size());
    EXPECT_EQ("text", owned(blowfish_decrypt("", enc.c_str())));
    EXPECT_NE(enc, owned(blowfish_encrypt("k", "text")));
}

// Only whole 12-character groups are decrypted. Five characters after a valid text are dropped,
// and input shorter than one group decrypts to an empty string.
TEST(Blowfish, DecryptReadsWholeGroupsOnly) {
    std::string enc = owned(blowfish_encrypt("k", "secret!"));
    EXPECT_EQ("secret!", owned(blowfish_decrypt("k", (enc + "abcde").c_str())));
    EXPECT_EQ("", owned(blowfish_decrypt("k", "short")));
    EXPECT_EQ("", owned(blowfish_decrypt("k", "")));
}

// base64dec follows the order '.', '/', digits, lowercase, uppercase. A character outside that
// set, including the terminator, gives 0, the same as '.'.
TEST(Blowfish, AlphabetIndex) {
    const struct {
        char c;
        int index;
    } cases[] = {{'.', 0}, {'/', 1}, {'0', 2}, {'9', 11}, {'a', 12},
                 {'z', 37}, {'A', 38}, {'Z', 63}, {'*', 0}, {'\0', 0}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.c);
        EXPECT_EQ(tc.index, base64dec(tc.c));
    }
}

TEST(Blowfish, ScheduleCacheReplacesSlotZeroWhenFull) {
    // Empties the schedule cache, so slot numbers start from a known state.
    blowfish_reset_for_test();
    const unsigned char *k[] = {reinterpret_cast<const unsigned char *>("one"),
                                reinterpret_cast<const unsigned char *>("two"),
                                reinterpret_cast<const unsigned char *>("six"),
                                reinterpret_cast<const unsigned char *>("ten")};
    // Four 3-byte keys into a cache that holds three here: the fourth takes slot 0, replacing
    // "one".
    int slots[4];
    {
        MutexGuard g(blowfish_lock, LK_INTERNAL);
        for (int i = 0; i < 4; i++) slots[i] = blowfish_init(k[i], 3, 0);
    }
    EXPECT_EQ(0, slots[0]);
    EXPECT_EQ(1, slots[1]);
    EXPECT_EQ(2, slots[2]);
    EXPECT_EQ(0, slots[3]);
    // "one" is no longer cached, "two" keeps slot 1, and "ten" now owns slot 0.
    EXPECT_EQ(-1, blowfish_cached_slot_for_test(k[0], 3));
    EXPECT_EQ(1, blowfish_cached_slot_for_test(k[1], 3));
    EXPECT_EQ(0, blowfish_cached_slot_for_test(k[3], 3));
    // Same text, other length: another key.
    EXPECT_EQ(-1, blowfish_cached_slot_for_test(k[1], 2));
    {
        MutexGuard g(blowfish_lock, LK_INTERNAL);
        // Initialising a key that is still cached returns its slot again.
        EXPECT_EQ(1, blowfish_init(k[1], 3, 0));  // reused, not refilled
    }
    // A refilled slot enciphers as the first schedule of its key did.
    std::string before = owned(blowfish_encrypt("one", "payload"));
    std::string again = owned(blowfish_encrypt("two", "payload"));
    EXPECT_NE(before, again);
    EXPECT_EQ(before, owned(blowfish_encrypt("one", "payload")));
}

// Five threads each encrypt and decrypt their own text 150 times and compare with a result made on
// one thread beforehand.
TEST(Blowfish, ConcurrentUseKeepsEachKeysSchedule) {
    // More keys than slots, so every call refills a slot and switches the
    // current schedule: without one lock held through each call, a block
    // would be enciphered under another thread's key.
    constexpr int kThreads = 5;
    constexpr int kRounds = 150;
    struct Job {
        std::string key, text, expected;
        int failures = 0;
    } jobs[kThreads];
    for (int i = 0; i < kThreads; i++) {
        jobs[i].key = "user" + std::to_string(i) + ":password";
        jobs[i].text = jobs[i].key + " some text of several blocks";
        // The expected texts are made before any thread starts.
        jobs[i].expected = owned(blowfish_encrypt(jobs[i].key.c_str(), jobs[i].text.c_str()));
    }
    // A lambda without captures converts to the function pointer pthread_create takes. kRounds is
    // constexpr, so the lambda can use it without capturing.
    auto run = [](void *arg) -> void * {
        Job *j = static_cast<Job *>(arg);
        for (int r = 0; r < kRounds; r++) {
            std::string enc = owned(blowfish_encrypt(j->key.c_str(), j->text.c_str()));
            std::string dec = owned(blowfish_decrypt(j->key.c_str(), enc.c_str()));
            // Failures are counted per job, so the threads share no counter.
            if (enc != j->expected || dec != j->text) j->failures++;
        }
        return nullptr;
    };
    pthread_t t[kThreads];
    for (int i = 0; i < kThreads; i++) ASSERT_EQ(0, pthread_create(&t[i], nullptr, run, &jobs[i]));
    for (pthread_t &th : t) pthread_join(th, nullptr);
    for (const Job &j : jobs) EXPECT_EQ(0, j.failures) << j.key;
}

// ---- standard base64 ----

TEST(Base64, EncodeTable) {
    // to64frombits returns the length written without the terminator, while base64_encoded_size
    // counts the terminator: "a" gives "YQ==", 4, and a size of 5. The three bytes that include a
    // NUL are passed by explicit length.
    const struct {
        std::string in;
        const char *out;
    } cases[] = {{"", ""},        {"a", "YQ=="},   {"ab", "YWI="},
                 {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
                 {std::string("\xff\xfe\x00", 3), "//4A"},
                 {"user:password", "dXOdmcazLCVlf29zKA=="}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.out);
        char out[64];
        EXPECT_EQ((int)strlen(tc.out), to64frombits(out, sizeof out, tc.in.data(), tc.in.size()));
        EXPECT_STREQ(tc.out, out);
        EXPECT_EQ(strlen(tc.out) + 1, base64_encoded_size(tc.in.size()));
    }
}

// "abcd" encodes to 8 characters, so only a size of 9 succeeds; each smaller size returns -1.
TEST(Base64, EncodeNeverWritesPastItsBuffer) {
    const char in[] = "abcd";  // needs 8 characters and the terminator
    for (size_t size : {0, 1, 8, 9}) {
        SCOPED_TRACE(size);
        char buf[16];
        // '#' marks bytes never written; nothing at or past the given size may change.
        memset(buf, '#', sizeof buf);
        int n = to64frombits(buf, size, in, 4);
        EXPECT_EQ(size == 9 ? 8 : -1, n);
        // A failed encode into a nonempty buffer leaves an empty string; size 0 leaves the buffer
        // untouched.
        if (size > 0 && n == -1) {
            EXPECT_EQ('\0', buf[0]);
        }
        for (size_t i = size; i < sizeof buf; i++) ASSERT_EQ('#', buf[i]) << i;
    }
}

// from64tobits returns the byte count or -1. out is zeroed and passed one byte short, so it always
// stays a terminated string, and the table records what it holds even after -1. Groups decoded
// before a failure stay in it: "YWJjZA" keeps "abc". A CR after whole groups ends the input.
TEST(Base64, DecodeTable) {
    const struct {
        const char *in;
        int result;
        const char *bytes;  // what out holds (also after -1)
    } cases[] = {
        {"YWI=", 2, "ab"},          {"YQ==", 1, "a"},           {"YWJj", 3, "abc"},
        {"dXOdmcazLCVlf29zKA==", 13, "user:password"},
        {"+ YWJj", 3, "abc"},       {"\rYWJj", 0, ""},          {"YWJj\r\nYQ==", 3, "abc"},
        {"YQ==ignored", 1, "a"},    {"YW", -1, ""},             {"", -1, ""},
        {"YW*j", -1, ""},           {"YWJjZA", -1, "abc"},      {"YWJj*", -1, "abc"},
        {"YQ=A", -1, ""},           {"=QUI", -1, ""},           {"Y=Q=", -1, ""},
        {"YWJj\n", -1, "abc"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        char out[64] = {};
        EXPECT_EQ(tc.result, from64tobits(out, sizeof out - 1, tc.in));
        EXPECT_STREQ(tc.bytes, out);
    }
}

// Sixteen characters decode to 12 bytes, so only size 12 succeeds.
TEST(Base64, DecodeNeverWritesPastItsBuffer) {
    const char *text = "YWJjZGVmZ2hpamts";  // "abcdefghijkl"
    for (size_t size : {0, 2, 7, 11, 12}) {
        SCOPED_TRACE(size);
        char buf[32];
        memset(buf, '#', sizeof buf);
        int n = from64tobits(buf, size, text);
        EXPECT_EQ(size == 12 ? 12 : -1, n);
        // Whole groups that fit are kept, as the credentials parser expects.
        size_t kept = size / 3 * 3;
        // kept is the bytes of whole 3-byte groups that fit: size 7 keeps 6, size 11 keeps 9, size
        // 2 keeps none.
        EXPECT_EQ(0, memcmp(buf, "abcdefghijkl", kept));
        // Nothing is written at or past size, not even part of a group.
        for (size_t i = size; i < sizeof buf; i++) ASSERT_EQ('#', buf[i]) << i;
    }
}

// Data of 1 to 100 bytes from a fixed seed. Each round trip uses a text buffer of exactly
// base64_encoded_size and an output of exactly length bytes, so an overrun or a miscount in either
// function shows.
TEST(Base64, SeededRoundTrips) {
    std::mt19937 rng(7);
    for (size_t length = 1; length <= 100; length++) {
        SCOPED_TRACE(length);
        std::string in(length, '\0');
        for (char &c : in) c = static_cast<char>(rng());
        std::vector<char> text(base64_encoded_size(length));
        ASSERT_EQ((int)text.size() - 1, to64frombits(text.data(), text.size(), in.data(), length));
        std::vector<char> out(length);
        ASSERT_EQ((int)length, from64tobits(out.data(), out.size(), text.data()));
        EXPECT_EQ(in, std::string(out.data(), length));
    }
}
