/*
 * Tests the ICP code on both sides: reading and checking datagrams, building answers from a lookup
 * callback, a server answering over loopback, and a client that queries configured peers and
 * scores them. Packets are assembled byte by byte with be16 and be32, then sent through real
 * loopback sockets so that icp_packet_receive sees actual datagrams. The IcpClient fixture loads
 * the bundled section file and swaps its own cache section into the global, restoring it
 * afterwards. It also builds a connection with a request, and each test then points forward rules
 * at Udp sockets scripted to play the peers.
 */
#include "icp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config_helpers.h"
#include "connection.h"
#include "forward.h"
#include "header.h"
#include "misc.h"

namespace {

// A UDP socket on 127.0.0.1 at a port of the kernel's choosing.
struct Udp {
    int fd = -1;
    sockaddr_in addr{};
    // addr starts zeroed, so bind takes port 0 and the kernel picks a free port; getsockname then
    // writes that port back into addr, which port_of and the tests' send_to calls read.
    Udp() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~Udp() { close(fd); }
    void send_to(const sockaddr_in &to, const std::string &bytes) const {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }
    // One datagram within 5 seconds, or the empty string.
    std::string receive() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return "";
        // 70000 bytes exceeds the largest IPv4 UDP payload, so recv never truncates a datagram.
        char buf[70000];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    // Waits up to 5 seconds without consuming, so the datagram stays queued for icp_packet_receive
    // to read.
    bool readable() const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    }
};

// High byte first, e.g. be16(0x1234) gives the bytes 0x12 0x34; be32 joins its two halves in the
// same order.
std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xff)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

// A packet's bytes: header with the given length field, then payload.
std::string packet(int opcode, unsigned length, uint32_t reqnum, const std::string &payload) {
    // Twenty header bytes: opcode, version 3, length, request number, the words 7 and 8, sender
    // 127.0.0.1. The length is written as passed, not computed, so a test can make it disagree
    // with the real size.
    return std::string(1, char(opcode)) + char(3) + be16(length) + be32(reqnum) + be32(7) + be32(8) +
           be32(0x7f000001) + payload;
}
std::string query(uint32_t reqnum, const std::string &url) {
    std::string payload = be32(0x7f000002) + url + std::string(1, '\0');
    return packet(ICP_OP_QUERY, 20 + payload.size(), reqnum, payload);
}

// Receives bytes as icp_packet_receive would see them from a peer.
int receive_bytes(const std::string &bytes, icp_packet *out) {
    // A fresh socket pair per call; -2 means nothing arrived in 5 seconds, which keeps it distinct
    // from the -1 the tests expect for malformed input.
    Udp server, client;
    client.send_to(server.addr, bytes);
    if (!server.readable()) return -2;
    sockaddr_in from{};
    return icp_packet_receive(server.fd, &from, out);
}

std::string wire(const icp_packet &p) {
    // The length field is read in network order and that many bytes are copied from the start of
    // the struct, which treats the struct as the packet's wire image.
    return std::string(reinterpret_cast<const char *>(&p), ntohs(p.length));
}

}  // namespace

TEST(Icp, OpcodeNames) {
    const struct {
        int opcode;
        const char *name;
    } cases[] = {{0, "ICP_OP_INVALID"}, {1, "ICP_OP_QUERY"},       {2, "ICP_OP_HIT"},
                 {3, "ICP_OP_MISS"},    {4, "ICP_OP_ERR"},         {10, "ICP_OP_SECHO"},
                 {11, "ICP_OP_DECHO"},  {21, "ICP_OP_MISS_NOFETCH"}, {22, "ICP_OP_DENIED"},
                 {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"},   {255, "ICP_OP_UNKNOWN"}};
    // Opcodes 5 and 255 have no name of their own and both map to ICP_OP_UNKNOWN.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opcode);
        EXPECT_STREQ(icp_opcode_name(c.opcode), c.name);
    }
}

TEST(Icp, ReceiveKeepsWholePacketsAndDropsMalformedOnes) {
    auto p = std::make_unique<icp_packet>();
    std::string good = query(0x01020304, "http://a/");
    ASSERT_EQ(receive_bytes(good, p.get()), (int)good.size());
    EXPECT_EQ(p->length, good.size());
    EXPECT_EQ(p->reqnum, 0x01020304u);
    EXPECT_EQ(p->opcode, ICP_OP_QUERY);
    // Offset 4 skips the requester address word, leaving the NUL-terminated URL.
    EXPECT_STREQ(reinterpret_cast<const char *>(p->payload + 4), "http://a/");

    // Bytes past the length field are not part of the packet.
    ASSERT_EQ(receive_bytes(good + "trailing", p.get()), (int)good.size());

    const struct {
        const char *what;
        std::string bytes;
    } bad[] = {
        {"shorter than a header", std::string("\x01\x03\x00\x14", 4)},
        {"length below the header", packet(ICP_OP_QUERY, 12, 1, "")},
        {"length beyond the datagram", packet(ICP_OP_QUERY, 400, 1, "abc")},
    };
    // Each is refused with -1: 4 bytes cannot hold a 20-byte header, 12 is below the header size,
    // and 400 exceeds the 23 bytes actually sent.
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(receive_bytes(c.bytes, p.get()), -1);
    }
}

TEST(Icp, AnswersFollowTheQueryAndTheTable) {
    const struct {
        const char *what;
        std::string in;
        bool present;
        int opcode;
        std::string payload;  // of the answer
    } cases[] = {
        {"hit", query(11, "http://Example.com/x"), true, ICP_OP_HIT, std::string("http://Example.com/x\0", 21)},
        {"miss", query(12, "http://example.com/x"), false, ICP_OP_MISS, std::string("http://example.com/x\0", 21)},
        {"other opcode", packet(ICP_OP_SECHO, 30, 13, std::string(10, 'a')), true, ICP_OP_INVALID, ""},
        {"no payload", packet(ICP_OP_QUERY, 24, 14, be32(1)), true, ICP_OP_INVALID, ""},
        {"no NUL", packet(ICP_OP_QUERY, 30, 15, be32(1) + "http:/"), true, ICP_OP_INVALID, ""},
        {"bad URL", query(16, "nonsense"), true, ICP_OP_INVALID, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto in = std::make_unique<icp_packet>();
        ASSERT_GT(receive_bytes(c.in, in.get()), 0);
        auto out = std::make_unique<icp_packet>();
        std::string asked;
        icp_answer(in.get(), out.get(), [&](const char *key) {
            asked = key;
            return c.present;
        });
        std::string got = wire(*out);
        ASSERT_GE(got.size(), 20u);
        EXPECT_EQ(got[0], char(c.opcode));
        // Everything but opcode, length and payload goes back as received.
        EXPECT_EQ(got.substr(1, 1), c.in.substr(1, 1));
        // Bytes 4 to 19 are the request number, the two words and the sender address.
        EXPECT_EQ(got.substr(4, 16), c.in.substr(4, 16));
        // For the hit case, 20 + 21 gives a length field of 41.
        EXPECT_EQ(got.substr(2, 2), be16(20 + c.payload.size()));
        EXPECT_EQ(got.substr(20), c.payload);
        if (c.opcode != ICP_OP_INVALID) {
            EXPECT_EQ(asked, "http://example.com:80/x");
        }
    }
}

TEST(Icp, ServerAnswersOverLoopback) {
    int sock = icp_server_open(0);
    ASSERT_GE(sock, 0);
    sockaddr_in server{};
    socklen_t len = sizeof(server);
    getsockname(sock, reinterpret_cast<sockaddr *>(&server), &len);
    // The test sends to loopback at the port the server socket was given.
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto table = [](const char *key) { return strcmp(key, "http://cached.test:8080/a") == 0; };

    const struct {
        std::string url;
        int opcode;
    } cases[] = {{"http://cached.test:8080/a", ICP_OP_HIT}, {"http://cached.test/a", ICP_OP_MISS}};
    Udp peer;
    uint32_t n = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        peer.send_to(server, query(++n, c.url));
        // Each call handles one datagram, waiting up to 5000 ms; 1 means an answer was sent, 0
        // means the datagram was dropped.
        EXPECT_EQ(icp_serve_one(sock, 5000, table), 1);
        std::string reply = peer.receive();
        // 20 + URL + NUL: the answer carries no requester word, unlike the query.
        ASSERT_EQ(reply.size(), 20 + c.url.size() + 1);
        EXPECT_EQ(reply[0], char(c.opcode));
        EXPECT_EQ(reply.substr(4, 4), be32(n));
        EXPECT_EQ(reply.substr(20), c.url + std::string(1, '\0'));
    }
    // A malformed datagram gets no answer and the server goes on.
    peer.send_to(server, "xy");
    EXPECT_EQ(icp_serve_one(sock, 5000, table), 0);
    // A well-formed header with a non-query opcode is still answered, with INVALID and the request
    // number 77 echoed.
    peer.send_to(server, packet(ICP_OP_SECHO, 20, 77, ""));
    EXPECT_EQ(icp_serve_one(sock, 5000, table), 1);
    std::string reply = peer.receive();
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply[0], char(ICP_OP_INVALID));
    EXPECT_EQ(reply.substr(4, 4), be32(77));
    close(sock);
}

// The answer leaves from the address the query was sent to, whichever
// loopback address that is: peers take replies only from the one they ask.
TEST(Icp, ServerAnswersFromTheAddressQueried) {
    int sock = icp_server_open(0);
    ASSERT_GE(sock, 0);
    sockaddr_in server{};
    socklen_t len = sizeof(server);
    getsockname(sock, reinterpret_cast<sockaddr *>(&server), &len);
    auto table = [](const char *) { return false; };
    Udp peer;
    uint32_t n = 300;
    // The destination address is switched each round, and the reply's source address and port,
    // read through recvfrom, must equal the ones the query went to.
    for (const char *address : {"127.0.0.1", "127.0.0.4", "127.0.0.9"}) {
        SCOPED_TRACE(address);
        inet_pton(AF_INET, address, &server.sin_addr);
        peer.send_to(server, query(++n, "http://a.test/"));
        ASSERT_EQ(icp_serve_one(sock, 5000, table), 1);
        ASSERT_TRUE(peer.readable());
        char buf[512];
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ASSERT_GT(recvfrom(peer.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen), 0);
        char seen[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, seen, sizeof(seen));
        EXPECT_STREQ(address, seen);
        EXPECT_EQ(server.sin_port, from.sin_port);
    }
    close(sock);
}

namespace {

// Files come from the source tree, whose path VELKARO_SOURCE_DIR supplies.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The forward and cache sections built from the bundled section file, ICP
// peers on 127.0.0.1 played by scripted sockets.
class IcpClient : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // cache_section is global; the fixture's own section replaces it here, and TearDown puts
        // the saved pointer back before freeing the replacement, so the global never points at
        // freed memory.
        saved_cache_ = cache_section;
        cache = std::make_unique<CacheSection>();
        cache_section = cache.get();
        configure_cache(0);
        forward = std::make_unique<ForwardSection>();
        conn = connection_new();
        // The client address becomes the requester word 0x7f000009 in each query, and the local
        // address the sender word 0x7f000001.
        header_set(&conn->client_ip, "127.0.0.9");
        header_set(&conn->local_ip, "127.0.0.1");
        HEADER *h = header_new();
        h->type = HEADER_REQUEST;
        header_set(&h->protocol, "http");
        header_set(&h->host, "origin.test");
        header_set(&h->path, "/page?q=1");
        header_set(&h->url, "http://origin.test:80/page?q=1");
        h->port = 80;
        conn->request = h;
    }
    void TearDown() override {
        http_header_free(conn->request);
        conn->request = nullptr;
        connection_free(conn);
        forward.reset();
        cache_section = saved_cache_;
        cache.reset();
        ConfigTest::TearDown();
    }
    // The cache section without stores: the ICP port and a 1.5 s wait.
    void configure_cache(int icpport) {
        // icptimeout 1500 is the client's wait for replies in milliseconds; icpport is the only
        // value the tests vary.
        cache->load(config_doc("<velkaro><cache><enabled>false</enabled><violations>false"
                               "</violations><memsize>64M</memsize><memextra>0</memextra><minsize>0"
                               "</minsize><maxsize>0</maxsize><prefetchwindow>300</prefetchwindow>"
                               "<icpport>" + std::to_string(icpport) + "</icpport><icptimeout>1500"
                               "</icptimeout><storepolicy>0</storepolicy><journallines>0"
                               "</journallines><cleaninterval>0</cleaninterval></cache></velkaro>"),
                    1);
    }
    // One rule per peer: relation and ICP port; host 127.0.0.1.
    void configure(const std::vector<std::pair<int, int>> &peers) {
        std::string text = "<velkaro><forward><enabled>true</enabled><carp>false</carp>"
                           "<carpmodulus>0</carpmodulus>";
        // Proxy ports count up from 4000, one per rule, so the rules stay distinct even when two
        // share an ICP port.
        int proxyport = 4000;
        for (const auto &p : peers)
            text += "<rule><enabled>true</enabled><comment></comment><profiles></profiles>"
                    "<host>127.0.0.1</host><user></user><password></password><domain></domain>"
                    "<port>" + std::to_string(proxyport++) + "</port><icprelation>" +
                    std::to_string(p.first) + "</icprelation><icpport>" + std::to_string(p.second) +
                    "</icpport><type>0</type><protocols>7</protocols></rule>";
        text += "</forward></velkaro>";
        forward->load(config_doc(text), 1);
    }
    std::list<proxy_candidate> candidates() {
        std::list<proxy_candidate> list;
        // The list keeps rule order, which the score and reply checks below rely on.
        for (const Forward &f : forward->rules) list.emplace_back(&f);
        return list;
    }

    std::unique_ptr<CacheSection> cache;
    std::unique_ptr<ForwardSection> forward;
    CONNECTION_T *conn = nullptr;

private:
    CacheSection *saved_cache_ = nullptr;
};

int port_of(const Udp &u) { return ntohs(u.addr.sin_port); }

}  // namespace

TEST_F(IcpClient, RepliesInAnyOrderScoreTheirOwnPeers) {
    Udp parent1, parent2, sibling, silent;
    // Five rules: two parents and a sibling that answer, a parent that stays silent, and a rule
    // with no ICP relation that shares the silent port.
    configure({{FORWARD_ICP_PARENT, port_of(parent1)},
               {FORWARD_ICP_PARENT, port_of(parent2)},
               {FORWARD_ICP_SIBLING, port_of(sibling)},
               {FORWARD_ICP_PARENT, port_of(silent)},
               {FORWARD_ICP_NONE, port_of(silent)}});
    // A port-80 request is queried without ":80" in the URL; the last test shows other ports keep
    // theirs.
    const std::string url = "http://origin.test/page?q=1";

    // The peers read their queries, then answer last to first.
    std::vector<std::string> queries(3);
    // Each reply is the query with only its opcode changed. Sent in reverse order, the replies
    // make the client match them to peers by request number rather than by arrival order.
    std::thread peers([&] {
        const Udp *who[] = {&parent1, &parent2, &sibling};
        std::vector<sockaddr_in> from(3);
        for (int i = 0; i < 3; i++) {
            pollfd p{who[i]->fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            char buf[2048];
            socklen_t len = sizeof(from[i]);
            ssize_t n = recvfrom(who[i]->fd, buf, sizeof(buf), 0,
                                 reinterpret_cast<sockaddr *>(&from[i]), &len);
            if (n > 0) queries[i].assign(buf, (size_t)n);
        }
        const int opcode[] = {ICP_OP_MISS, ICP_OP_HIT, ICP_OP_HIT};
        for (int i = 2; i >= 0; i--) {
            // A peer whose query never arrived within 5 seconds sends nothing.
            if (queries[i].size() < 20) continue;
            std::string reply = queries[i];
            reply[0] = char(opcode[i]);
            who[i]->send_to(from[i], reply);
        }
    });
    auto list = candidates();
    forward->peer_select_icp(conn, list);
    peers.join();

    for (const std::string &q : queries) {
        ASSERT_EQ(q.size(), 20 + 4 + url.size() + 1);
        EXPECT_EQ(q[0], char(ICP_OP_QUERY));
        EXPECT_EQ(q[1], char(3));
        EXPECT_EQ(q.substr(2, 2), be16(20 + 4 + url.size() + 1));
        // The two words after the request number go out as zero.
        EXPECT_EQ(q.substr(8, 8), std::string(8, '\0'));
        EXPECT_EQ(q.substr(16, 4), be32(0x7f000001));
        EXPECT_EQ(q.substr(20, 4), be32(0x7f000009));
        EXPECT_EQ(q.substr(24), url + std::string(1, '\0'));
    }
    EXPECT_NE(queries[0].substr(4, 4), queries[1].substr(4, 4));
    EXPECT_NE(queries[1].substr(4, 4), queries[2].substr(4, 4));
    EXPECT_NE(queries[0].substr(4, 4), queries[2].substr(4, 4));

    // Parent MISS scores 10, parent HIT 100 and sibling HIT 1000; the silent parent and the rule
    // without ICP both score 0 and record no reply.
    const uint32_t scores[] = {10, 100, 1000, 0, 0};
    const int replies[] = {ICP_OP_MISS, ICP_OP_HIT, ICP_OP_HIT, ICP_NO_REPLY, ICP_NO_REPLY};
    int i = 0;
    for (const proxy_candidate &c : list) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.score, scores[i]);
        EXPECT_EQ(c.reply_opcode(), replies[i]);
        // Only the silent ICP peer is marked down.
        EXPECT_EQ(forward->get_status(c.forward) != 0, i == 3);
        i++;
    }
    EXPECT_TRUE(testcfg::logged("forwarding: error: no ICP response received from 127.0.0.1"));
    EXPECT_TRUE(testcfg::logged("ICP: response opcode from 127.0.0.1:"));

    // The silent peer was asked; within thirty seconds it is not asked again.
    EXPECT_EQ(silent.receive().size(), 20 + 4 + url.size() + 1);
    // Only the silent peer is configured now, and it is marked down before the second selection.
    configure({{FORWARD_ICP_PARENT, port_of(silent)}});
    forward->set_status_for_test(&forward->rules.front(), 1000);
    auto again = candidates();
    forward->peer_select_icp(conn, again);
    EXPECT_EQ(again.front().score, 0u);
    EXPECT_EQ(again.front().reply_opcode(), ICP_NO_REPLY);
    // A zero timeout checks the socket at once: no query was sent to the downed peer.
    pollfd p{silent.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(forward->get_status(&forward->rules.front()) != 0, true);
}

TEST_F(IcpClient, OwnServerAnswersTheClient) {
    int sock = icp_server_open(0);
    ASSERT_GE(sock, 0);
    sockaddr_in server{};
    socklen_t len = sizeof(server);
    getsockname(sock, reinterpret_cast<sockaddr *>(&server), &len);
    // The stream's own server plays the sibling, so a query built by the client is read and
    // answered by the server code.
    configure({{FORWARD_ICP_SIBLING, ntohs(server.sin_port)}});
    std::string asked;
    std::thread serve([&] {
        icp_serve_one(sock, 5000, [&](const char *key) {
            asked = key;
            return true;
        });
    });
    auto list = candidates();
    forward->peer_select_icp(conn, list);
    serve.join();
    close(sock);
    // The server's key carries :80, although the client sent the URL without it.
    EXPECT_EQ(asked, "http://origin.test:80/page?q=1");
    EXPECT_EQ(list.front().reply_opcode(), ICP_OP_HIT);
    // The sibling HIT scores 1000, as in the scripted test.
    EXPECT_EQ(list.front().score, 1000u);
}

TEST_F(IcpClient, ServerThreadEndsWithoutAPortOrASocket) {
    // No port configured: the thread ends at once and says nothing.
    EXPECT_EQ(icp_thread(nullptr), nullptr);
    EXPECT_FALSE(testcfg::logged("failed to start ICP thread"));

    // The port is taken (without address reuse): the start fails, logged.
    Udp taken;
    // The kernel-chosen port is kept, then a new socket binds it on every address, so the ICP
    // server cannot bind that port.
    sockaddr_in any = taken.addr;
    close(taken.fd);
    taken.fd = socket(AF_INET, SOCK_DGRAM, 0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken.fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    configure_cache(ntohs(any.sin_port));
    EXPECT_EQ(icp_thread(nullptr), nullptr);
    EXPECT_TRUE(testcfg::logged("error: ICP: failed to start ICP thread"));
}

// The second case is cut to 65482 URL bytes: 20 + 4 + 65482 + 1 = 65507, the largest IPv4 UDP
// payload.
TEST_F(IcpClient, QueryForAnotherPortCarriesTheFullUrlWithinOneDatagram) {
    Udp peer;
    configure({{FORWARD_ICP_PARENT, port_of(peer)}});
    const struct {
        const char *what;
        std::string url;
        size_t sent;  // URL bytes in the query
    } cases[] = {
        {"port kept", "http://origin.test:8080/page", 28},
        {"cut to one datagram", "http://origin.test:8080/" + std::string(70000, 'a'), 65482},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        header_set(&conn->request->url, c.url.c_str());
        conn->request->port = 8080;
        // The status is cleared each round so the peer is queried again in the second case.
        forward->set_status(&forward->rules.front(), 0);
        auto list = candidates();
        forward->peer_select_icp(conn, list);
        std::string q = peer.receive();
        ASSERT_EQ(q.size(), 20 + 4 + c.sent + 1);
        // The length field equals the size of the datagram actually received.
        EXPECT_EQ(q.substr(2, 2), be16(q.size()));
        EXPECT_EQ(q.substr(24), c.url.substr(0, c.sent) + std::string(1, '\0'));
    }
}
