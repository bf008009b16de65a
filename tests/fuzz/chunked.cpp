// Chunked bodies as a peer sends them: the reader, the relay that keeps
// the chunks, the relay that sends bare bytes, and a read cut at a bound
// and finished by the relay.
//
// Properties:
//  - a body the reader calls complete is the body a whole-line parser
//    reads from the same bytes, and the reader stopped exactly where that
//    parser did (what follows is the next message);
//  - relayed with its chunks, a complete body reads back complete and the
//    same; a failed relay never reads back complete;
//  - relayed bare, the bytes are the body (a prefix of it on failure);
//  - a read stopped at its bound and finished by the bare relay gives the
//    same body as a read in one go;
//  - so does a request body read to its bound, put back as chunks and
//    streamed: it reads back the same, or not complete when it failed.
#include <cstdint>
#include <cstring>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "fuzz_support.h"
#include "request.h"
#include "socket.h"
#include "transfer.h"

namespace {

enum RefState { REF_COMPLETE, REF_BAD, REF_SHORT };

struct RefBody {
    RefState state = REF_SHORT;
    std::string body;
    size_t consumed = 0;  // bytes up to the end of the trailer's empty line
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The next line from pos: its content without LF and one CR before it.
bool next_line(const std::string &in, size_t *pos, std::string *content) {
    size_t nl = in.find('\n', *pos);
    if (nl == std::string::npos) return false;
    *content = in.substr(*pos, nl - *pos);
    if (!content->empty() && content->back() == '\r') content->pop_back();
    *pos = nl + 1;
    return true;
}

// A size line read whole: blanks, hex digits (any number of leading zeros,
// a value that fits a signed 64-bit length), blanks, then the end, an
// extension, or a CR or NUL that ends what a line-based reader looks at.
// Deliberately no more strict than that: it speaks only for bodies the
// reader under test accepts.
bool size_of(const std::string &line, int64_t *size) {
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) i++;
    size_t digits = 0;
    uint64_t v = 0;
    for (; i < line.size() && hex_value(line[i]) >= 0; i++, digits++) {
        if (v > (static_cast<uint64_t>(INT64_MAX) >> 4)) return false;
        v = (v << 4) | static_cast<uint64_t>(hex_value(line[i]));
    }
    if (digits == 0 || v > static_cast<uint64_t>(INT64_MAX)) return false;
    while (i < line.size() && is_blank(line[i])) i++;
    if (i < line.size() && line[i] != ';' && line[i] != '\r' && line[i] != '\0') return false;
    *size = static_cast<int64_t>(v);
    return true;
}

RefBody ref_decode(const std::string &in) {
    RefBody r;
    size_t pos = 0;
    std::string line;
    for (;;) {
        if (!next_line(in, &pos, &line)) return r;
        int64_t size = 0;
        if (!size_of(line, &size)) {
            r.state = REF_BAD;
            return r;
        }
        if (size == 0) break;
        if (static_cast<uint64_t>(size) > in.size() - pos) return r;
        r.body.append(in, pos, static_cast<size_t>(size));
        pos += static_cast<size_t>(size);
        if (!next_line(in, &pos, &line)) return r;
        if (!line.empty()) {
            r.state = REF_BAD;
            return r;
        }
    }
    for (;;) {
        if (!next_line(in, &pos, &line)) return r;
        if (line.empty()) break;
    }
    r.state = REF_COMPLETE;
    r.consumed = pos;
    return r;
}

std::string text_of(const Filebuf &fb) { return fb.size > 0 ? std::string(fb.data, fb.size) : ""; }

struct ReadResult {
    int result = NET_BODY_FAILED;
    std::string body;
    std::string after;  // what the source still held
    bool failed_flag = false;
};

ReadResult read_whole(const std::string &in, int which) {
    FuzzWire w;
    w.says(which, in);
    NET_CHUNKED ch;
    Filebuf fb;
    ReadResult r;
    r.result = net_chunked_read(&ch, &fb, w.conn, which, -1);
    r.body = text_of(fb);
    r.failed_flag = (w.conn->flags & CONN_TRANSFER_FAILED) != 0;
    if (r.result == NET_BODY_DONE) r.after = w.unread(which);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    const std::string in(reinterpret_cast<const char *>(data), size);
    const int which = (size & 1) ? 1 : 0;

    // The reader against the whole-line parser.
    const ReadResult whole = read_whole(in, which);
    FUZZ_CHECK(whole.result == NET_BODY_DONE || whole.result == NET_BODY_FAILED,
               "unbounded read returned " + std::to_string(whole.result));
    FUZZ_CHECK((whole.result == NET_BODY_FAILED) == whole.failed_flag,
               "the failed flag does not match the result");
    if (whole.result == NET_BODY_DONE) {
        RefBody ref = ref_decode(in);
        FUZZ_CHECK(ref.state == REF_COMPLETE,
                   "the reader took a body as complete that a whole-line parser does not; read " +
                       fuzz_show(whole.body));
        FUZZ_CHECK(ref.body == whole.body, "the reader read " + fuzz_show(whole.body) +
                                               " where a whole-line parser reads " +
                                               fuzz_show(ref.body));
        FUZZ_CHECK(whole.after == in.substr(ref.consumed),
                   "the reader stopped elsewhere than the end of the body; left " +
                       fuzz_show(whole.after));
    }

    // Relayed with its chunks, then read back by the same reader and by the
    // whole-line parser.
    {
        FuzzWire w;
        w.says(which, in);
        w.capture(which == 1 ? 0 : 1);
        NET_CHUNKED ch;
        int64_t total = net_chunked_transfer(&ch, w.conn, which, 1);
        const std::string out = w.got(which == 1 ? 0 : 1);
        const bool complete = ch.state == NET_CHUNK_END;
        FUZZ_CHECK(complete || ch.state == NET_CHUNK_FAILED,
                   "the relay ended in state " + std::to_string(ch.state));
        FUZZ_CHECK(complete == (whole.result == NET_BODY_DONE),
                   "the relay and the reader disagree on whether the body is whole");
        const ReadResult back = read_whole(out, 1);
        const RefBody ref_back = ref_decode(out);
        if (complete) {
            FUZZ_CHECK(back.result == NET_BODY_DONE && back.body == whole.body,
                       "the relayed body reads back as " + fuzz_show(back.body));
            FUZZ_CHECK(
                ref_back.state == REF_COMPLETE && ref_back.body == whole.body &&
                    ref_back.consumed == out.size(),
                "the relayed bytes are no chunked body of the same bytes: " + fuzz_show(out));
            FUZZ_CHECK(total == static_cast<int64_t>(whole.body.size()),
                       "the relay counted " + std::to_string(total) + " bytes");
        } else {
            FUZZ_CHECK(back.result != NET_BODY_DONE,
                       "a failed relay reads back as complete: " + fuzz_show(out));
            FUZZ_CHECK(ref_back.state != REF_COMPLETE,
                       "a failed relay parses as a complete body: " + fuzz_show(out));
        }
    }

    // Relayed bare: the bytes of the body and nothing else.
    {
        FuzzWire w;
        w.says(which, in);
        w.capture(which == 1 ? 0 : 1);
        NET_CHUNKED ch;
        int64_t total = net_chunked_transfer(&ch, w.conn, which, 0);
        const std::string out = w.got(which == 1 ? 0 : 1);
        FUZZ_CHECK(total == static_cast<int64_t>(out.size()),
                   "the bare relay counted " + std::to_string(total) + " bytes but sent " +
                       std::to_string(out.size()));
        if (ch.state == NET_CHUNK_END)
            FUZZ_CHECK(out == whole.body, "the bare relay sent " + fuzz_show(out));
        else if (whole.result == NET_BODY_DONE)
            FUZZ_CHECK(false, "the bare relay failed on a body the reader completes");
    }

    // A read cut at a bound, finished by the bare relay from the same record.
    {
        const int64_t bound = static_cast<int64_t>(size % 97);
        FuzzWire w;
        w.says(which, in);
        w.capture(which == 1 ? 0 : 1);
        NET_CHUNKED ch;
        Filebuf fb;
        int r = net_chunked_read(&ch, &fb, w.conn, which, bound);
        FUZZ_CHECK(fb.size <= bound, "the bounded read holds " + std::to_string(fb.size) +
                                         " bytes over its bound " + std::to_string(bound));
        std::string body = text_of(fb);
        if (r == NET_BODY_OVER) {
            FUZZ_CHECK(fb.size == bound, "an over-bound read stopped short of the bound");
            net_chunked_transfer(&ch, w.conn, which, 0);
        }
        body += w.got(which == 1 ? 0 : 1);
        const bool complete = ch.state == NET_CHUNK_END;
        FUZZ_CHECK(complete == (whole.result == NET_BODY_DONE),
                   "the bounded read and the whole read disagree on whether the body is whole");
        if (complete) FUZZ_CHECK(body == whole.body, "the bounded read gave " + fuzz_show(body));
    }

    // A request body over the upload buffer: read to the bound, put back in
    // front of the client's input as chunks, and streamed with its chunks.
    {
        const int64_t bound = static_cast<int64_t>(size % 89);
        FuzzWire w;
        w.says(0, in);
        w.capture(1);
        NET_CHUNKED ch;
        Filebuf fb;
        int r = net_chunked_read(&ch, &fb, w.conn, 0, bound);
        if (r == NET_BODY_OVER) {
            const std::string front = request_chunk_reframe(fb.data, fb.size, ch.state, ch.left);
            if (!front.empty())
                w.conn->client->PushFront(front.data(), static_cast<int>(front.size()));
            NET_CHUNKED rest;
            net_chunked_transfer(&rest, w.conn, 0, 1);
            const std::string out = w.got(1);
            const ReadResult back = read_whole(out, 1);
            if (rest.state == NET_CHUNK_END) {
                FUZZ_CHECK(whole.result == NET_BODY_DONE && back.result == NET_BODY_DONE &&
                               back.body == whole.body,
                           "a streamed body reads back as " + fuzz_show(back.body) + " from " +
                               fuzz_show(out));
            } else {
                FUZZ_CHECK(back.result != NET_BODY_DONE,
                           "a failed streamed body reads back as complete: " + fuzz_show(out));
            }
        }
    }
    return 0;
}
