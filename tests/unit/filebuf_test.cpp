/*
 * Tests Filebuf, a growable byte buffer, through its capacity steps, its refusals near INT_MAX,
 * in-place editing, line splitting, file and pipe I/O, gzip and deflate compression,
 * Content-Encoding decoding and encoding, and zlib error texts. Helpers near the top build inputs:
 * sample text that compresses well, noise that does not, and streams made by zlib itself so
 * Filebuf's reader is checked against another writer. The tests that check logging clear
 * global->logbuffer before each case and then look for the expected line through a LogRing, so a
 * line from an earlier case cannot satisfy a later one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "filebuf.h"
#include "log.h"
#include "main.h"
#include "test_support.h"
#include "mem.h"
#include "misc.h"

namespace {


// Copies exactly size bytes and treats null data as empty, so embedded NULs survive and a fresh
// buffer gives "".
std::string bytes(const Filebuf &fb) { return std::string(fb.data ? fb.data : "", fb.size); }

void fill(Filebuf *fb, const std::string &s) {
    // An ASSERT in a void helper returns only from the helper, so the calling test carries on
    // after a failed Add.
    ASSERT_EQ(1, fb->Add(s.data(), static_cast<int>(s.size())));
}

// Text that compresses, but not to nothing: lines with a running number.
std::string sample(int lines) {
    std::string s;
    // The multiply and modulo make the number differ from line to line, e.g. i = 2 gives 15838 %
    // 10007 = 5831, so the text repeats in shape but is not one line over and over.
    for (int i = 0; i < lines; i++) s += "line " + std::to_string(i * 7919 % 10007) + " of text\n";
    return s;
}

// Deterministic noise that deflate cannot shrink.
std::string noise(size_t n) {
    std::string s(n, '\0');
    unsigned seed = 12345;
    // A fixed seed with rand_r gives the same bytes on every run, so sizes and failures are
    // reproducible.
    for (char &c : s) c = static_cast<char>(rand_r(&seed) >> 7);
    return s;
}

// A private directory; the tests that use it create only the file "body".
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/filebuf_test.XXXXXX";
        const char *made = mkdtemp(tmpl);
        // An empty path marks a failed mkdtemp; the tests assert on it before using the directory.
        path = made != nullptr ? made : "";
    }
    ~TempDir() {
        // Only "body" is removed, so any other file left behind makes rmdir fail and the directory
        // stay.
        unlink((path + "/body").c_str());
        rmdir(path.c_str());
    }
};

TEST(Filebuf, GrowthSteps) {
    Filebuf fb;
    EXPECT_EQ(0, fb.size);
    EXPECT_EQ(0, fb.capacity);
    EXPECT_EQ(nullptr, fb.data);
    EXPECT_EQ(nullptr, fb.type);
    struct Step {
        int resize, size, capacity;
    } steps[] = {{1, 1, 65536},        {65537, 65537, 131072}, {10, 10, 65536},
                 {65536, 65536, 65536}, {200000, 200000, 262144}, {0, 0, 262144},
                 {5, 5, 65536},        {131073, 131073, 196608}, {65537, 65537, 131072}};
    // Capacity is the smallest multiple of 65536 that holds the size, e.g. 200000 needs 4 × 65536
    // = 262144 and 131073 needs 3 × 65536 = 196608; shrinking to 10 or 5 drops it back to 65536,
    // but resizing to 0 keeps the 262144 already held.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.resize);
        ASSERT_EQ(1, fb.Resize(s.resize));
        EXPECT_EQ(s.size, fb.size);
        EXPECT_EQ(s.capacity, fb.capacity);
    }
    Filebuf one;
    // Add on a fresh buffer takes the same first 65536 step as Resize.
    ASSERT_EQ(1, one.Add("x", 1));
    EXPECT_EQ(1, one.size);
    EXPECT_EQ(65536, one.capacity);
}

TEST(Filebuf, ResizeKeepsBytes) {
    Filebuf fb;
    std::string s = noise(100000);
    fill(&fb, s);
    ASSERT_EQ(1, fb.Resize(300000));
    // Growing keeps every old byte, and shrinking keeps the leading ones, here the first 50.
    EXPECT_EQ(0, memcmp(fb.data, s.data(), s.size()));
    ASSERT_EQ(1, fb.Resize(50));
    EXPECT_EQ(s.substr(0, 50), bytes(fb));
}

TEST(Filebuf, GrowthPastIntMaxIsRefused) {
    Filebuf fb;
    // A negative size is refused outright.
    EXPECT_EQ(0, fb.Resize(-1));
    // Pretend to hold almost INT_MAX bytes: every refusal happens before
    // the bytes are touched.
    fb.size = INT_MAX - 10;
    // INT_MAX - 10 + 11 would pass INT_MAX, so Add refuses before reading or writing any byte, and
    // size stays put; data is still null, so touching it would crash.
    EXPECT_EQ(0, fb.Add("0123456789a", 11));
    EXPECT_EQ(INT_MAX - 10, fb.size);
    EXPECT_EQ(0, fb.Replace(0, 0, "0123456789a"));
    EXPECT_EQ(INT_MAX - 10, fb.size);
    fb.size = INT_MAX - 3;
    // Four bytes on INT_MAX - 3 also overflow, and Addf refuses the same way.
    EXPECT_EQ(0, fb.Addf("%s", "four"));
    EXPECT_EQ(INT_MAX - 3, fb.size);
    // Puts back a size that matches the empty storage before the buffer goes out of scope.
    fb.size = 0;
}

TEST(Filebuf, ReplaceMovesTail) {
    struct Case {
        int start, end;
        const char *text, *want;
    } cases[] = {
        {4, 6, "ABCDE", "0123ABCDE6789"},
        {4, 6, "A", "0123A6789"},
        {0, 0, "<", "<0123456789"},
        {10, 10, ">", "0123456789>"},
        {0, 10, "", ""},
        {3, 3, "", "0123456789"},
    };
    // Replace swaps bytes [start, end) for the text and moves the tail to fit, e.g. {4, 6,
    // "ABCDE"} keeps "0123", inserts "ABCDE" in place of "45", then "6789"; equal start and end
    // insert, and empty text deletes.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.want);
        Filebuf fb;
        fill(&fb, "0123456789");
        ASSERT_EQ(1, fb.Replace(tc.start, tc.end, tc.text));
        EXPECT_EQ(tc.want, bytes(fb));
    }
    Filebuf empty;
    // Replace also works on a buffer that has no storage yet.
    ASSERT_EQ(1, empty.Replace(0, 0, "abc"));
    EXPECT_EQ("abc", bytes(empty));
}

TEST(Filebuf, AddfCutsAt8191) {
    Filebuf fb;
    std::string big(10000, 'q');
    // Each Addf call formats at most 8191 bytes, so 10000 'q's arrive cut to 8191; later calls
    // append after that.
    ASSERT_EQ(1, fb.Addf("%s", big.c_str()));
    EXPECT_EQ(8191, fb.size);
    ASSERT_EQ(1, fb.Addf("[%d|%s]", 42, "x"));
    EXPECT_EQ(8191 + 6, fb.size);
    EXPECT_EQ("[42|x]", bytes(fb).substr(8191));
    // An empty result appends nothing and still succeeds.
    ASSERT_EQ(1, fb.Addf("%s", ""));
    EXPECT_EQ(8197, fb.size);
}

TEST(Filebuf, TrimShortenSwapDup) {
    Filebuf fb;
    fill(&fb, "abcdef");
    // Trim drops leading bytes; Trim(0) changes nothing and trimming the whole size leaves it
    // empty.
    fb.Trim(2);
    EXPECT_EQ("cdef", bytes(fb));
    fb.Trim(0);
    EXPECT_EQ("cdef", bytes(fb));
    fb.Trim(4);
    EXPECT_EQ(0, fb.size);

    fill(&fb, std::string("xyz\0", 4));
    // Shorten brings capacity down to size, here 4 counting the trailing NUL that lets data be
    // read as a C string.
    fb.Shorten();
    EXPECT_EQ(4, fb.capacity);
    EXPECT_STREQ("xyz", fb.data);

    fb.type = xstrdup("text/plain");
    // Dup copies the bytes into new storage with capacity equal to size and does not copy type.
    std::unique_ptr<Filebuf> copy = fb.Dup();
    EXPECT_EQ(bytes(fb), bytes(*copy));
    EXPECT_EQ(copy->size, copy->capacity);
    EXPECT_EQ(nullptr, copy->type);
    EXPECT_NE(fb.data, copy->data);

    Filebuf other;
    fill(&other, "other");
    other.type = xstrdup("text/html");
    // Swap moves the other buffer's bytes into this one and leaves the other empty, while each
    // type stays with its own buffer.
    fb.Swap(&other);
    EXPECT_EQ("other", bytes(fb));
    EXPECT_EQ(0, other.size);
    EXPECT_EQ(0, other.capacity);
    EXPECT_EQ(nullptr, other.data);
    EXPECT_STREQ("text/plain", fb.type);
    EXPECT_STREQ("text/html", other.type);
    // With nullptr, Swap simply empties the buffer.
    fb.Swap(nullptr);
    EXPECT_EQ(0, fb.size);
    EXPECT_EQ(nullptr, fb.data);

    Filebuf empty;
    std::unique_ptr<Filebuf> e = empty.Dup();
    EXPECT_EQ(0, e->size);
    EXPECT_EQ(nullptr, e->data);
}

TEST(Filebuf, ToStack) {
    struct Case {
        std::string in;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"\n\nx", {"", "", "x"}},
        {"one", {"one"}},
        {"\n", {""}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        Filebuf fb;
        fill(&fb, tc.in);
        // to_stack splits on '\n' into a doubly linked list; a final newline adds no empty last
        // line, yet "\n" alone gives one empty line, and an empty buffer gives null.
        STACK_T *head = fb.to_stack();
        std::vector<std::string> got;
        STACK_T *last = nullptr;
        for (STACK_T *n = head; n != nullptr; n = n->next) {
            // Each node's prev must point at the node walked before it, so both directions of the
            // list are checked.
            EXPECT_EQ(last, n->prev);
            got.emplace_back(n->text);
            last = n;
        }
        EXPECT_EQ(tc.lines, got);
        stack_free(head);
    }
    Filebuf none;
    EXPECT_EQ(nullptr, none.to_stack());
}

TEST(Filebuf, SaveAndRead) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir.path + "/body";
    std::string content = noise(300000);
    Filebuf fb;
    fill(&fb, content);
    // Save returns the count of bytes written.
    EXPECT_EQ(300000, fb.Save(path.c_str()));

    // A shorter save truncates what a longer one left behind.
    Filebuf small;
    fill(&small, "short");
    EXPECT_EQ(5, small.Save(path.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The 5-byte save shrank the file, proving Save truncates rather than overwrites in place.
    EXPECT_EQ(5, st.st_size);
    EXPECT_EQ(0644u, st.st_mode & 0777);

    ASSERT_EQ(300000, fb.Save(path.c_str()));
    Filebuf back;
    fill(&back, "head:");
    // Read appends after existing content and returns only the count read, not the new total.
    EXPECT_EQ(300000, back.Read(path.c_str()));
    EXPECT_EQ("head:" + content, bytes(back));

    // A missing file gives -1 and leaves the buffer's 300005 bytes as they were.
    EXPECT_EQ(-1, back.Read((dir.path + "/missing").c_str()));
    EXPECT_EQ(300005, back.size);
    EXPECT_EQ(-1, fb.Save((dir.path + "/no/such/dir").c_str()));
    // A directory opens but cannot be read: the buffer stays as it was.
    EXPECT_EQ(-1, back.Read(dir.path.c_str()));
    EXPECT_EQ(300005, back.size);
}

TEST(Filebuf, SaveToPipeWritesEverything) {
    // A pipe takes 64 KiB at a time; the rest must follow.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    std::string content = noise(1 << 20);
    std::string got;
    // The reader drains the pipe at the same time; without it Save would block once the pipe
    // filled.
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    Filebuf fb;
    fill(&fb, content);
    EXPECT_EQ(1 << 20, fb.Save(p[1]));
    // Save does not close the descriptor; closing the write end here is what gives the reader
    // end-of-file.
    close(p[1]);
    reader.join();
    close(p[0]);
    // EXPECT_TRUE on the comparison keeps a failure from printing a megabyte of bytes.
    EXPECT_TRUE(got == content);
}

TEST(Filebuf, CompressRoundTrips) {
    std::string inputs[] = {"", "x", sample(5000), noise(200000)};
    for (int gzip : {1, 0}) {
        for (const std::string &in : inputs) {
            SCOPED_TRACE("gzip " + std::to_string(gzip) + " size " + std::to_string(in.size()));
            Filebuf fb;
            fill(&fb, in);
            fb.type = xstrdup("text/html");
            // Compress(1) writes gzip and Compress(0) raw deflate, as the raw deflate case of the
            // test that takes every form shows.
            ASSERT_EQ(1, fb.Compress(gzip));
            if (gzip) {
                ASSERT_GE(fb.size, 20);
                // The gzip header is fixed: magic, method 8, no flags, zero time and no extra
                // flags, then the OS byte.
                EXPECT_EQ(0, memcmp(fb.data, "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
            }
            // Only sample text, which starts with 'l', must shrink below a third; noise is
            // expected not to shrink.
            if (in.size() > 10000 && in[0] == 'l') {
                EXPECT_LT(fb.size, static_cast<int>(in.size()) / 3);
            }
            // The 1 << 20 cap is above every input here, so no case hits it, and type survives the
            // round trip.
            ASSERT_EQ(1, fb.Uncompress(gzip, 1 << 20));
            EXPECT_TRUE(bytes(fb) == in);
            EXPECT_STREQ("text/html", fb.type);
        }
    }
}

TEST(Filebuf, CompressedFormIsStandard) {
    // What this buffer writes, zlib's own readers take.
    std::string in = sample(300);
    Filebuf fb;
    fill(&fb, in);
    ASSERT_EQ(1, fb.Compress(1));
    z_stream zs{};
    // Window bits 15 + 16 make inflate accept gzip only, so the header and trailer must be well
    // formed.
    ASSERT_EQ(Z_OK, inflateInit2(&zs, 15 + 16));
    std::string out(in.size() + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(fb.data);
    zs.avail_in = static_cast<uInt>(fb.size);
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, inflate(&zs, Z_FINISH));
    EXPECT_EQ(in.size(), zs.total_out);
    EXPECT_EQ(0u, zs.avail_in);  // the trailer was read and checked
    inflateEnd(&zs);
    out.resize(zs.total_out);
    EXPECT_EQ(in, out);
}

// A gzip member written by zlib itself, with a name, a comment, an extra
// field and a header CRC.
std::string gzip_with_flags(const std::string &in) {
    z_stream zs{};
    // 15 + 16 makes deflate write a gzip wrapper; the name, comment, extra field and header CRC
    // set below are fields a reader has to skip.
    EXPECT_EQ(Z_OK, deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY));
    gz_header h{};
    char name[] = "page.html", comment[] = "note";
    unsigned char extra[] = {'A', 'B', 2, 0, 'x', 'y'};
    h.name = reinterpret_cast<Bytef *>(name);
    h.comment = reinterpret_cast<Bytef *>(comment);
    h.extra = extra;
    h.extra_len = sizeof extra;
    h.hcrc = 1;
    h.os = 3;
    EXPECT_EQ(Z_OK, deflateSetHeader(&zs, &h));
    // deflateBound plus slack lets a single deflate call with Z_FINISH finish the stream.
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string zlib_wrapped(const std::string &in) {
    uLongf len = compressBound(in.size());
    std::string out(len, '\0');
    // compress2 writes the zlib wrapper, a two-byte header and an Adler-32 trailer, around the
    // deflate data.
    EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef *>(&out[0]), &len,
                              reinterpret_cast<const Bytef *>(in.data()), in.size(), 9));
    out.resize(len);
    return out;
}

std::string compressed(const std::string &in, int gzip) {
    Filebuf fb;
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_EQ(1, fb.Add(in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, fb.Compress(gzip));
    return bytes(fb);
}

TEST(Filebuf, UncompressAcceptsEveryForm) {
    std::string in = sample(2000);
    struct Case {
        const char *name;
        std::string encoded;
        int gzip;
        std::string want;
    } cases[] = {
        {"gzip with header flags", gzip_with_flags(in), 1, in},
        {"zlib-wrapped deflate", zlib_wrapped(in), 0, in},
        {"raw deflate", compressed(in, 0), 0, in},
        {"two gzip members", compressed("first,", 1) + compressed("second", 1), 1, "first,second"},
        {"gzip then padding", compressed(in, 1) + std::string(4, '\0'), 1, in},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Filebuf fb;
        fill(&fb, tc.encoded);
        // Mode 0 takes both zlib-wrapped and raw deflate; gzip mode joins consecutive members and
        // ignores trailing zero bytes.
        ASSERT_EQ(1, fb.Uncompress(tc.gzip, 1 << 24));
        EXPECT_TRUE(bytes(fb) == tc.want);
    }
}

TEST(Filebuf, UncompressFailuresLeaveBufferAlone) {
    LogRing ring;
    std::string in = sample(2000);
    std::string good = compressed(in, 1);
    std::string bad_crc = good;
    // A gzip trailer is the CRC-32 then the length, four bytes each, so size - 8 hits the CRC and
    // size - 1 the length's top byte.
    bad_crc[bad_crc.size() - 8] ^= 0x01;
    std::string bad_len = good;
    bad_len[bad_len.size() - 1] ^= 0x40;
    std::string bad_data = good;
    bad_data[good.size() / 2] ^= 0xff;
    struct Case {
        const char *name;
        std::string encoded;
        int gzip;
        int64_t limit;
        const char *log;
    } cases[] = {
        {"17 bytes", good.substr(0, 17), 1, 1 << 24, nullptr},
        {"corrupted CRC", bad_crc, 1, 1 << 24, "zlib: data error"},
        {"corrupted length", bad_len, 1, 1 << 24, "zlib: data error"},
        {"corrupted data", bad_data, 1, 1 << 24, "zlib: data error"},
        {"cut before the end", good.substr(0, good.size() - 12), 1, 1 << 24, "zlib: buffer error"},
        {"not compressed", sample(3), 0, 1 << 24, "zlib: "},
        {"one byte over the cap", good, 1, static_cast<int64_t>(in.size()) - 1,
         "zlib: decompressed content exceeds"},
        {"deflate over the cap", compressed(in, 0), 0, 100, "zlib: decompressed content exceeds"},
        {"zero cap", good, 1, 0, "zlib: decompressed content exceeds"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        logbuffer_clear(global->logbuffer);
        Filebuf fb;
        fill(&fb, tc.encoded);
        // Every failure returns 0 and leaves the compressed bytes exactly as they were.
        EXPECT_EQ(0, fb.Uncompress(tc.gzip, tc.limit));
        EXPECT_TRUE(bytes(fb) == tc.encoded);
        if (tc.log != nullptr) {
            EXPECT_TRUE(ring.has(tc.log));
        }
    }
    // Exactly at the cap is fine.
    Filebuf fb;
    fill(&fb, good);
    // A cap equal to the decompressed size passes; one byte less failed above.
    EXPECT_EQ(1, fb.Uncompress(1, static_cast<int64_t>(in.size())));
    EXPECT_EQ(in, bytes(fb));
}

TEST(Filebuf, DecodeByContentEncoding) {
    LogRing ring;
    std::string in = sample(100);
    struct Case {
        const char *encoding;
        std::string body;
        int result;
        const char *log;
    } cases[] = {
        {"gzip", compressed(in, 1), 1, nullptr},
        {"X-GZIP", compressed(in, 1), 1, nullptr},
        {"deflate", compressed(in, 0), 1, nullptr},
        {"Deflate", zlib_wrapped(in), 1, nullptr},
        {"gzip", "garbage that is long enough", 0, "failed to decompress gzip encoded content"},
        {"deflate", "garbage", 0, "failed to decompress deflate encoded content"},
        {"br", "whatever", 0, "unhandled content encoding: br"},
        // A list comes off from its last coding to its first; identity is none.
        {"gzip, gzip", compressed(compressed(in, 1), 1), 1, nullptr},
        {"deflate, identity, GZIP", compressed(compressed(in, 0), 1), 1, nullptr},
        {"identity", in, 1, nullptr},
        // A list that does not come off whole leaves the body as it came.
        {"gzip, br", compressed(in, 1), 0, "unhandled content encoding: gzip, br"},
        {"gzip, gzip", compressed("garbage that is long enough", 1), 0,
         "failed to decompress gzip encoded content"},
        {"gzip,gzip,gzip,gzip,gzip",
         compressed(compressed(compressed(compressed(compressed(in, 1), 1), 1), 1), 1), 0,
         "unhandled content encoding"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.encoding);
        logbuffer_clear(global->logbuffer);
        Filebuf fb;
        fill(&fb, tc.body);
        // Names match without regard to case, x-gzip counts as gzip, and deflate takes either the
        // zlib-wrapped or raw form; a list is undone from last coding to first, and a list of five
        // gzip layers is refused.
        EXPECT_EQ(tc.result, fb.Decode(tc.encoding, 1 << 20));
        // A failed decode must leave the body as it came, even when an inner layer would have come
        // off.
        EXPECT_EQ(tc.result ? in : tc.body, bytes(fb));
        if (tc.log != nullptr) {
            EXPECT_TRUE(ring.has(tc.log));
        }
    }
}

TEST(Filebuf, EncodeForTheClient) {
    std::string in = sample(100);
    struct Case {
        bool proxy_decode;
        const char *accept;
        int compressout;
        int result;
        const char *coding;
    } cases[] = {
        {false, "gzip, deflate", 1, 1, "gzip"},
        {false, "DEFLATE", 1, 1, "deflate"},
        {false, "br", 1, 0, nullptr},
        {false, nullptr, 1, 0, nullptr},
        {false, "gzip", 0, 0, nullptr},
        {true, "gzip", 1, 0, nullptr},
        // Quality values: 0 refuses a coding, the higher one wins.
        {false, "gzip;q=0", 1, 0, nullptr},
        {false, "gzip;q=0, deflate", 1, 1, "deflate"},
        {false, "deflate, gzip; Q=0.5", 1, 1, "deflate"},
        {false, "*", 1, 1, "gzip"},
        {false, "*;q=0, x-gzip", 1, 1, "gzip"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.accept != nullptr ? tc.accept : "(none)");
        Filebuf fb;
        fill(&fb, in);
        const char *coding = nullptr;
        // A coding is applied only when compressout is set, proxy_decode is false and
        // Accept-Encoding allows gzip or deflate; q=0 refuses a coding, the higher q wins, gzip
        // wins a tie, and "*" or x-gzip give gzip.
        EXPECT_EQ(tc.result, fb.Encode(tc.proxy_decode, tc.accept, tc.compressout, &coding));
        if (tc.result == 0) {
            EXPECT_EQ(in, bytes(fb));
            EXPECT_EQ(nullptr, coding);
            continue;
        }
        EXPECT_STREQ(tc.coding, coding);
        // Decoding with the returned name must give the original back, which checks name and bytes
        // agree.
        ASSERT_EQ(1, fb.Decode(coding, 1 << 20));
        EXPECT_EQ(in, bytes(fb));
    }
}

// What decoding may hold beside the body is bounded apart from the buffer
// limit: running out of it is told apart, and the body stays as it came.
TEST(Filebuf, DecodeWithinTheRoomGiven) {
    LogRing ring;
    const std::string in = sample(100);
    const std::string twice = compressed(compressed(in, 1), 1);
    Filebuf fb;
    fill(&fb, twice);
    // The third argument bounds the room for intermediate buffers: running out of it gives -1,
    // while passing the buffer limit in the second argument gives 0.
    EXPECT_EQ(-1, fb.Decode("gzip, gzip", 1 << 20, static_cast<int64_t>(in.size()) - 1));
    EXPECT_TRUE(bytes(fb) == twice);
    EXPECT_EQ(0, fb.Decode("gzip, gzip", static_cast<int64_t>(in.size()) - 1, 1 << 20));
    EXPECT_TRUE(bytes(fb) == twice);
    // The buffer made first and the one made from it share the room.
    const int64_t first = static_cast<int64_t>(compressed(in, 1).size());
    EXPECT_EQ(-1, fb.Decode("gzip, gzip", 1 << 20, first + static_cast<int64_t>(in.size()) - 1));
    // Two layers need room for the first inflated buffer plus the final one, so first + in.size()
    // passes and one byte less fails.
    EXPECT_EQ(1, fb.Decode("gzip, gzip", 1 << 20, first + static_cast<int64_t>(in.size())));
    EXPECT_EQ(in, bytes(fb));
}

TEST(Filebuf, ZlibErrorTexts) {
    LogRing ring;
    struct Case {
        int code;
        const char *text;
    } cases[] = {{2, "zlib: dictionary error"}, {-5, "zlib: buffer error"},
                 {-4, "zlib: memory error"},    {-3, "zlib: data error"},
                 {-2, "zlib: stream error"},    {-6, "zlib: unknown error -6"}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.code);
        // zlib_error logs a fixed text for each known zlib return code and the bare number for any
        // other, as -6 shows.
        zlib_error(tc.code);
        EXPECT_TRUE(ring.has(tc.text));
    }
}

}  // namespace
