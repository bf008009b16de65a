/*
 * Tests two request helpers against case tables. request_host_split parses a Host header value
 * into a lowercased host and a port. request_chunk_reframe rebuilds the chunked-encoding framing
 * for bytes already buffered from a chunked body.
 */
#include <gtest/gtest.h>

#include <string>

#include "request.h"
#include "transfer.h"

TEST(Request, HostSplitTakesHostAndPortOfAHostValue) {
    struct Case {
        const char *value;
        bool ok;
        const char *host;
        int port;
    };
    // Host letters are lowercased. The port must be 1 to 65535 with nothing after its digits, and
    // an empty port after ':' leaves 80. A space, a '/', an empty host and the bracketed IPv6 form
    // are all refused.
    const Case cases[] = {
        {"example.test", true, "example.test", 80},
        {"Example.TEST:8080", true, "example.test", 8080},
        {"example.test:", true, "example.test", 80},
        {"a_b-c.test:65535", true, "a_b-c.test", 65535},
        {"example.test:65536", false, "", 0},
        {"example.test:0", false, "", 0},
        {"example.test:80x", false, "", 0},
        {"example.test:-1", false, "", 0},
        {":8080", false, "", 0},
        {"", false, "", 0},
        {"exa mple.test", false, "", 0},
        {"example.test/evil", false, "", 0},
        {"[::1]:80", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string host;
        // The port starts at 80, so a value with no port, or an empty one, is expected to come
        // back as 80.
        int port = 80;
        ASSERT_EQ(c.ok, request_host_split(c.value, host, &port));
        // After a refusal the outputs are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
    }
}

// What the road puts back in front of a chunked body it stopped buffering
// must make, together with the unread rest, one valid chunked body again.
TEST(Request, ChunkReframeJoinsBufferedBytesWithTheRest) {
    struct Case {
        const char *what;
        std::string buffered;
        int state;
        int64_t left;
        std::string front;
    };
    // The size line is in hex and counts the buffered bytes plus those still left in the chunk: 5
    // buffered and 20 left give 25, "19", and 16 left with none buffered give "10". At a boundary
    // the buffered bytes become a whole chunk with its closing CRLF. Inside a chunk no CRLF is
    // added, because the unread rest of the chunk follows.
    const Case cases[] = {
        {"at a chunk boundary", "hello", NET_CHUNK_SIZE, 0, "5\r\nhello\r\n"},
        {"inside a chunk", "hello", NET_CHUNK_DATA, 20, "19\r\nhello"},
        {"inside a chunk, its bytes all read", "hello", NET_CHUNK_DATA, 0, "5\r\nhello"},
        {"nothing buffered at a boundary", "", NET_CHUNK_SIZE, 0, ""},
        {"nothing buffered inside a chunk", "", NET_CHUNK_DATA, 16, "10\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.front, request_chunk_reframe(c.buffered.data(), (int64_t)c.buffered.size(),
                                                 c.state, c.left));
    }
}
