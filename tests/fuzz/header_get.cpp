// header_get over socket pairs: a peer sends bytes and ends, while the
// other peer may stay quiet, send bytes of its own, or hang up.
//
// Properties:
//  - a block is returned exactly when the outcome says so;
//  - a returned block keeps every limit: its length, each line's length, no
//    NUL, and no empty line inside it;
//  - nothing is lost or repeated: the empty lines skipped, the block (with
//    the line end that closed it) and what the socket still holds are the
//    bytes sent, in order;
//  - a refusal comes only for input that passes a limit;
//  - what the other peer sent meanwhile is still there to be read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "fuzz_support.h"
#include "header.h"
#include "mem.h"
#include "socket.h"

namespace {

constexpr char kOtherBytes[] = "GET /next HTTP/1.1\r\n";

size_t empty_line_at(const std::string &s, size_t pos) {
    if (s.compare(pos, 1, "\n") == 0) return 1;
    if (s.compare(pos, 2, "\r\n") == 0) return 2;
    return 0;
}

size_t content_length(const std::string &line) {
    size_t n = line.size();
    if (n > 0 && line[n - 1] == '\n') n--;
    if (n > 0 && line[n - 1] == '\r') n--;
    return n;
}

// Whether the bytes pass a limit before their block ends: a line too long
// (the unterminated tail too), a NUL, or a block too long with the empty
// lines before it.
bool passes_a_limit(const std::string &in) {
    size_t pos = 0;
    size_t total = 0;
    bool started = false;
    while (pos < in.size()) {
        size_t nl = in.find('\n', pos);
        if (nl == std::string::npos)
            return in.size() - pos > static_cast<size_t>(HEADER_LINE_MAX + 2);
        std::string line = in.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        total += line.size();
        if (line.find('\0') != std::string::npos) return true;
        if (content_length(line) > static_cast<size_t>(HEADER_LINE_MAX)) return true;
        if (total + 2 > static_cast<size_t>(HEADER_MAX)) return true;
        if (content_length(line) == 0 && started) return false;
        if (content_length(line) > 0) started = true;
    }
    return false;
}

// What the proxy's socket holds and the kernel has ready, without waiting.
std::string held_now(Socket *s) {
    std::string out;
    if (s == nullptr) return out;
    if (s->in_len > 0) out.assign(s->in_buf, s->in_len);
    char buf[4096];
    for (int i = 0; i < 64; i++) {
        ssize_t r = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_init();
    const int from = data[0] & 1;
    const bool other_talks = (data[0] & 2) != 0;
    const bool other_leaves = (data[0] & 4) != 0;
    const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);

    FuzzWire w;
    const int other = from == 1 ? 0 : 1;
    int &other_fd = other == 1 ? w.origin : w.client;
    if (other_talks) FUZZ_CHECK(write(other_fd, kOtherBytes, strlen(kOtherBytes)) > 0, "write");
    if (other_leaves) {
        close(other_fd);
        other_fd = -1;
    }
    w.says(from, in);

    int outcome = -7;
    std::unique_ptr<char, XFree> text(header_get(w.conn, from, 5, &outcome));
    FUZZ_CHECK(outcome == HEADER_GET_OK || outcome == HEADER_GET_NONE ||
                   outcome == HEADER_GET_REFUSED || outcome == HEADER_GET_CLOSED,
               "outcome " + std::to_string(outcome));
    // Closed means no byte of a header came: a caller may then send the
    // request again, which must never happen after part of an answer.
    if (outcome == HEADER_GET_CLOSED)
        FUZZ_CHECK(in.find_first_not_of("\r\n") == std::string::npos,
                   "closed before a header although bytes came: " + fuzz_show(in));
    FUZZ_CHECK((text != nullptr) == (outcome == HEADER_GET_OK),
               "the block and the outcome " + std::to_string(outcome) + " disagree");
    if (outcome == HEADER_GET_REFUSED)
        FUZZ_CHECK(passes_a_limit(in), "refused input that keeps every limit: " + fuzz_show(in));

    if (!other_leaves && other_talks) {
        Socket *o = other == 1 ? w.conn->server : w.conn->client;
        FUZZ_CHECK(o != nullptr, "a quiet peer's socket was dropped");
        FUZZ_CHECK(held_now(o) == kOtherBytes, "the other peer's bytes were not kept");
    }
    if (text == nullptr) return 0;

    const std::string block(text.get());
    FUZZ_CHECK(block.size() <= static_cast<size_t>(HEADER_MAX), "a block over the limit");
    size_t pos = 0;
    bool complete = false;
    for (int guard = 0; guard < HEADER_MAX && pos < block.size(); guard++) {
        size_t nl = block.find('\n', pos);
        FUZZ_CHECK(nl != std::string::npos, "a block line without its end: " + fuzz_show(block));
        std::string line = block.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        FUZZ_CHECK(content_length(line) <= static_cast<size_t>(HEADER_LINE_MAX),
                   "a block line over the limit");
        if (content_length(line) == 0) {
            FUZZ_CHECK(line == "\r\n" && pos == block.size(),
                       "an empty line inside the block: " + fuzz_show(block));
            complete = true;
        }
    }

    // The bytes sent are: empty lines, the block, what is left.
    const std::string left = w.unread(from);
    FUZZ_CHECK(
        left.size() <= in.size() && in.compare(in.size() - left.size(), left.size(), left) == 0,
        "what is left is not the end of what was sent: " + fuzz_show(left));
    const std::string used = in.substr(0, in.size() - left.size());
    size_t skip = 0;
    for (size_t n; (n = empty_line_at(used, skip)) != 0;) skip += n;
    const std::string taken = used.substr(skip);
    const std::string lines = complete ? block.substr(0, block.size() - 2) : block;
    const bool same =
        complete ? (taken == lines + "\r\n" || taken == lines + "\n") : taken == block;
    FUZZ_CHECK(same, "the block " + fuzz_show(block) + " is not the bytes " + fuzz_show(taken));
    return 0;
}
