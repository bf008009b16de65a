// Content codings end to end: lists of codings decoded for the client,
// compression decided by what the client's Accept-Encoding says, bodies too
// large to be scanned named in the log, and the memory one request may
// hold with the "process" command.  A raw client and a scripted origin on
// loopback, the real binary between them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

namespace {

using origin::Reply;
using origin::Request;

std::string gunzip(const std::string &bytes) {
    z_stream z{};
    EXPECT_EQ(Z_OK, inflateInit2(&z, 31));
    std::string out;
    char block[16384];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = (uInt)bytes.size();
    int rc = Z_OK;
    for (int rounds = 0; rounds < 100000 && rc == Z_OK; rounds++) {
        z.next_out = reinterpret_cast<Bytef *>(block);
        z.avail_out = sizeof block;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(block, sizeof block - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "(not gzip)";
}

// A gzip body of mib MiB of zeros, built a block at a time.
std::string gzip_bomb(int mib) {
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char block[65536];
    for (int i = 0; i < mib; i++) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = (uInt)zeros.size();
        const int flush = i + 1 == mib ? Z_FINISH : Z_NO_FLUSH;
        for (int rounds = 0; rounds < 100000; rounds++) {
            z.next_out = reinterpret_cast<Bytef *>(block);
            z.avail_out = sizeof block;
            int rc = deflate(&z, flush);
            out.append(block, sizeof block - z.avail_out);
            if (rc == Z_STREAM_END || (flush == Z_NO_FLUSH && z.avail_out != 0)) break;
        }
    }
    deflateEnd(&z);
    return out;
}

std::string at(const origin::Origin &o, const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(o.port()) + path;
}

// The bundled configuration with a keyword section that blocks HTML pages
// saying "casino", and the general edits given.
std::string keyword_config(const std::vector<std::pair<std::string, std::string>> &edits = {}) {
    const std::string element =
        "<keywords-filtering><enabled>true</enabled><threshold>10</threshold>"
        "<keyword><pattern>casino</pattern><score>20</score><mimetype>^text/html</mimetype>"
        "<enabled>true</enabled></keyword></keywords-filtering>";
    return harness::with_section(road::config_with(edits), "keywords-filtering", element);
}

// The peak resident size of a process, in KiB.
long peak_rss_kib(pid_t pid) {
    const std::string s = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t where = s.find("VmHWM:");
    return where == std::string::npos ? -1 : strtol(s.c_str() + where + 6, nullptr, 10);
}

const std::string kText = "<html><body>a plain page, nothing to see</body></html>";
const std::string kBad = "<html><body>casino tonight</body></html>";

// With the bundled configuration the client's Accept-Encoding is not sent
// on and coded bodies are decoded for it: a list is decoded from its last
// coding to its first, identity is no coding, and a body that cannot be
// decoded goes as it came, label and all, unless a check has to read it.
TEST(Encoding, CodingListsAreDecodedOrPassedWithTheirLabel) {
    const std::string gz = harness::deflate_text(kText);
    const std::string broken_inner = harness::deflate_text("\x1f\x8b\x08\x00garbage that is no gzip member");
    struct Case {
        const char *name;
        std::string coding;  // the origin's Content-Encoding value
        std::string body;    // the bytes the origin sends
        const char *type;
        int status;               // 0: the block page, whatever its status
        std::string want_body;
        const char *want_coding;  // the Content-Encoding the client gets ("" none)
    };
    const Case cases[] = {
        {"gzip twice", "gzip, gzip", harness::deflate_text(gz), "text/plain", 200, kText, ""},
        {"gzip twice, checked", "gzip,gzip", harness::deflate_text(harness::deflate_text(kBad)), "text/html", 0, "", ""},
        // Two lines are one list.
        {"gzip on two lines", "gzip\r\nContent-Encoding: gzip", harness::deflate_text(gz), "text/plain", 200, kText, ""},
        {"gzip on two lines, checked", "gzip\r\nContent-Encoding:gzip", harness::deflate_text(harness::deflate_text(kBad)), "text/html", 0, "",
         ""},
        {"deflate over gzip", "gzip, deflate", harness::deflate_text(gz, 15), "text/html", 200, kText, ""},
        {"identity listed", "identity, gzip", gz, "text/html", 200, kText, ""},
        {"identity, checked", "identity", kText, "text/html", 200, kText, "identity"},
        {"identity, blocked", "identity", kBad, "text/html", 0, "", ""},
        {"unknown, unchecked", "br", "xyz", "text/plain", 200, "xyz", "br"},
        {"unknown, checked", "br", "xyz", "text/html", 502, "", ""},
        {"broken inside, unchecked", "gzip, gzip", broken_inner, "text/plain", 200, broken_inner,
         "gzip, gzip"},
        {"broken inside, checked", "gzip, gzip", broken_inner, "text/html", 502, "", ""},
        {"five codings", "gzip, gzip, gzip, gzip, gzip",
         harness::deflate_text(harness::deflate_text(harness::deflate_text(harness::deflate_text(gz)))), "text/plain", 200,
         harness::deflate_text(harness::deflate_text(harness::deflate_text(harness::deflate_text(gz)))), "gzip, gzip, gzip, gzip, gzip"},
    };
    const Case *now = nullptr;
    origin::Origin o([&](const Request &) {
        return Reply(origin::response(200, now->body,
                                      std::string("Content-Type: ") + now->type +
                                          "\r\nContent-Encoding: " + now->coding + "\r\n"));
    });
    road::Proxy proxy(keyword_config());
    ASSERT_TRUE(proxy.ready());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        now = &c;
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(at(o, "/coded"), "Accept-Encoding: gzip\r\n")));
        road::Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        if (c.status != 0) {
            EXPECT_EQ(c.status, r.status) << r.head;
        }
        EXPECT_EQ(c.want_coding, r.header("Content-Encoding")) << r.head;
        if (c.status == 200) {
            EXPECT_EQ(c.want_body, r.body);
        } else if (c.status == 0) {
            EXPECT_NE(std::string::npos, r.body.find("Page Blocked")) << r.body;
        }
    }
}

// One reader of Accept-Encoding decides compression: quality 0 refuses a
// coding, only a whole 200 is compressed (never a 206 or a response that
// says no-transform), and a compressed answer says it varies by
// Accept-Encoding, offers no ranges and has a weak validator.
TEST(Encoding, CompressionFollowsTheClientsAcceptEncoding) {
    const std::string text(4000, 'a');
    origin::Origin o([&](const Request &r) {
        const std::string path = r.path();
        if (path == "/range")
            return Reply("HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\n"
                         "Content-Range: bytes 0-99/540000\r\nContent-Length: 100\r\n\r\n" +
                         text.substr(0, 100));
        std::string extra = "Content-Type: text/plain\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n";
        if (path == "/keep") extra += "Cache-Control: no-transform\r\n";
        if (path == "/vary") extra += "Vary: Cookie\r\n";
        return Reply(origin::response(200, text, extra));
    });
    road::Proxy proxy(road::config_with({{"<compressout>false</compressout>", "<compressout>true</compressout>"},
                                         {"<compressin>false</compressin>", "<compressin>true</compressin>"}}));
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *path;
        const char *accept;
        int status;
        const char *want_coding;  // "" none
        const char *want_vary;
    };
    const Case cases[] = {
        {"/plain", "gzip", 200, "gzip", "Accept-Encoding"},
        {"/plain", "gzip;q=0", 200, "", ""},
        {"/plain", "gzip;q=0, deflate;q=0.5", 200, "deflate", "Accept-Encoding"},
        {"/plain", "deflate, gzip;q=0.2", 200, "deflate", "Accept-Encoding"},
        {"/plain", "*", 200, "gzip", "Accept-Encoding"},
        {"/plain", "identity", 200, "", ""},
        {"/vary", "GZIP", 200, "gzip", "Cookie, Accept-Encoding"},
        {"/keep", "gzip", 200, "", ""},
        {"/range", "gzip", 206, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.accept);
        road::Client client(proxy.port());
        const std::string range = c.status == 206 ? "Range: bytes=0-99\r\n" : "";
        ASSERT_TRUE(client.send(
            road::get(at(o, c.path), std::string("Accept-Encoding: ") + c.accept + "\r\n" + range)));
        road::Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.status, r.status) << r.head;
        EXPECT_EQ(c.want_coding, r.header("Content-Encoding")) << r.head;
        EXPECT_EQ(c.want_vary, r.header("Vary")) << r.head;
        const std::string want = c.status == 206 ? text.substr(0, 100) : text;
        if (std::string(c.want_coding) == "gzip") {
            EXPECT_EQ(want, gunzip(r.body));
            EXPECT_EQ("W/\"v1\"", r.header("ETag")) << r.head;
            EXPECT_EQ("", r.header("Accept-Ranges")) << r.head;
        } else if (std::string(c.want_coding).empty()) {
            EXPECT_EQ(want, r.body);
            if (c.status == 200) {
                EXPECT_EQ("\"v1\"", r.header("ETag")) << r.head;
                EXPECT_EQ("bytes", r.header("Accept-Ranges")) << r.head;
            }
        }
    }
}

// A body of unknown length that outgrows the download buffer limit while a
// check asked for it whole goes on unscanned, and says so once.
TEST(Encoding, UnscannedBodiesWithoutALengthAreNamed) {
    const std::string big = kBad + std::string(100000, ' ');
    origin::Origin o([&](const Request &r) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
        if (r.path() == "/chunked")
            return Reply(head + "Transfer-Encoding: chunked\r\n\r\n" +
                         origin::chunked({big.substr(0, 50000), big.substr(50000)}));
        return Reply(head + "\r\n" + big, true);
    });
    road::Proxy proxy(keyword_config({{"<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>64K</maxdbuffer>"}}));
    ASSERT_TRUE(proxy.ready());
    for (const char *path : {"/chunked", "/close"}) {
        SCOPED_TRACE(path);
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(at(o, path))));
        EXPECT_NE("", client.response());
        const std::string line =
            "warn: " + at(o, path) + " (over 65536 bytes) above the download buffer limit passed unscanned";
        EXPECT_TRUE(proxy.wait_log(line)) << proxy.log();
        EXPECT_EQ(1, proxy.occurrences(line));
    }
}

// The "process" command honours a check's wish for the whole body whatever
// its length, within what one request may hold in memory: a gzip body that
// inflates to 1 GiB is refused without that much ever being resident, and
// a declared length above the bound is refused before the body is read.
TEST(Encoding, ProcessCommandStaysWithinTheRequestMemoryBound) {
    const std::string bomb = gzip_bomb(1024);
    auto gate = std::make_shared<harness::Gate>();
    origin::Origin o([&](const Request &r) {
        if (r.path() == "/declared") {
            Reply reply;
            reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000000\r\n\r\n",
                            "never sent"};
            reply.gate = gate;  // stays shut: only the header ever goes
            return reply;
        }
        return Reply(origin::response(200, bomb, "Content-Type: text/plain\r\nContent-Encoding: gzip\r\n"));
    });
    // The keyword entry asks for every HTML body whole.
    road::Proxy proxy(keyword_config());
    ASSERT_TRUE(proxy.ready());
    const std::string process = "http://xx--process.127.0.0.1:" + std::to_string(o.port());
    {
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(process + "/bomb")));
        road::Response r = client.read_response(60000);
        EXPECT_EQ(502, r.status) << r.head;
    }
    const long peak = peak_rss_kib(proxy.proxy.process.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 512L * 1024) << "peak resident KiB";
    {
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(process + "/declared")));
        road::Response r = client.read_response(10000);
        EXPECT_EQ(502, r.status) << r.head;
    }
    gate->open();
}

}  // namespace
