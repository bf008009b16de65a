// ICP datagrams as peers send them: received, answered, and served whole
// by the server's one-packet step.
//
// Properties:
//  - a datagram is taken exactly when it holds its header and its own
//    length; lengths and request number come back in host order;
//  - the reply fits its packet, never claims more bytes than it holds, and
//    echoes the header fields;
//  - a query for a URL is answered HIT or MISS, with the URL alone as its
//    payload, as the cache holds the URL's key; anything else is INVALID
//    and 20 bytes long.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "icp.h"
#include "mem.h"
#include "url.h"

namespace {

// Datagram socket pair, closed on leaving.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, fd) == 0, "socketpair");
        int room = ICP_PACKET_SIZE * 2;
        setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

// The cache of this harness holds the keys whose text has an even length.
bool has_key(const char *key) { return strlen(key) % 2 == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    if (size > static_cast<size_t>(ICP_RECEIVE_MAX)) return 0;
    Pair pair;
    if (send(pair.fd[1], data, size, 0) != static_cast<ssize_t>(size)) return 0;
    auto query = std::make_unique<icp_packet>();
    sockaddr_in from{};
    int got = icp_packet_receive(pair.fd[0], &from, query.get());

    uint16_t wire_length = 0;
    if (size >= 4) wire_length = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const bool whole = size >= static_cast<size_t>(ICP_HEADER_SIZE) &&
                       wire_length >= ICP_HEADER_SIZE && wire_length <= size;
    FUZZ_CHECK((got >= 0) == whole, "a datagram of " + std::to_string(size) +
                                        " bytes with length " + std::to_string(wire_length) +
                                        " gave " + std::to_string(got));
    if (got >= 0) {
        FUZZ_CHECK(got == wire_length && query->length == wire_length,
                   "the length came back as " + std::to_string(query->length));
        uint32_t reqnum;
        memcpy(&reqnum, data + 4, 4);
        FUZZ_CHECK(query->reqnum == ntohl(reqnum), "the request number is not in host order");

        auto reply = std::make_unique<icp_packet>();
        icp_answer(query.get(), reply.get(), has_key);
        const int length = ntohs(reply->length);
        FUZZ_CHECK(length >= ICP_HEADER_SIZE && length <= ICP_PACKET_SIZE,
                   "a reply of length " + std::to_string(length));
        FUZZ_CHECK(reply->version == query->version && reply->reqnum == htonl(query->reqnum) &&
                       reply->options == query->options &&
                       reply->option_data == query->option_data && reply->sender == query->sender,
                   "the reply does not echo the header");
        bool answered = false;
        if (query->opcode == ICP_OP_QUERY && wire_length > ICP_HEADER_SIZE + ICP_REQUESTER_SIZE) {
            const char *url = reinterpret_cast<const char *>(query->payload + ICP_REQUESTER_SIZE);
            size_t room = wire_length - ICP_HEADER_SIZE - ICP_REQUESTER_SIZE;
            if (memchr(url, '\0', room) != nullptr) {
                std::unique_ptr<URL, void (*)(URL *)> parsed(url_parse(url), url_free);
                if (parsed != nullptr) {
                    answered = true;
                    std::unique_ptr<char, XFree> key(url_create(parsed.get()));
                    const int want = has_key(key.get()) ? ICP_OP_HIT : ICP_OP_MISS;
                    FUZZ_CHECK(reply->opcode == want,
                               "a query answered " + std::string(icp_opcode_name(reply->opcode)));
                    FUZZ_CHECK(length == ICP_HEADER_SIZE + static_cast<int>(strlen(url)) + 1 &&
                                   strcmp(reinterpret_cast<const char *>(reply->payload), url) == 0,
                               "the reply's payload is not the URL");
                }
            }
        }
        if (!answered)
            FUZZ_CHECK(reply->opcode == ICP_OP_INVALID && length == ICP_HEADER_SIZE,
                       "an unanswerable packet got " + std::string(icp_opcode_name(reply->opcode)));
    }

    // The server's step on the same datagram: its reply has nowhere to go
    // on a connected pair, which is an outcome like any lost datagram.
    Pair again;
    if (send(again.fd[1], data, size, 0) == static_cast<ssize_t>(size))
        FUZZ_CHECK(icp_serve_one(again.fd[0], 0, has_key) == (whole ? 1 : 0),
                   "the server step disagrees with the receive");
    return 0;
}
