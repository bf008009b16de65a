#include "filebuf.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "compat.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"

namespace {

constexpr int kZlibStep = 8192;        // output bytes per deflate/inflate call
constexpr int kAddfArea = 8192;        // formatting area of Addf
constexpr int kEintrRetries = 100;     // consecutive EINTRs tolerated per call

// Nearly every buffer is one step long, and a step is large enough that
// each malloc or free of one costs a sweep of the allocator's small-block
// lists: a thread keeps one such block for its next buffer.
thread_local char *t_spare = nullptr;
thread_local bool t_ended = false;  // the thread gave its block back: keep no more

char *step_take() {
    char *block = t_spare;
    t_spare = nullptr;
    return block;
}

// Frees the block unless the thread keeps it.
void step_give(char *block) {
    if (t_spare == nullptr && !t_ended) t_spare = block;
    else free(block);
}

// The 10-byte gzip header written by Compress: no flags, no time, Unix.
const unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

void put_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A zlib stream header (RFC 1950) without a preset dictionary.
bool looks_like_zlib(const unsigned char *p, int n) {
    if (n < 2) return false;
    return (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0 &&
           (p[1] & 0x20) == 0;
}

// Makes room in out for need bytes (need <= cap <= FILEBUF_MAX).  An
// inflated body grows a step at a time: its allocation grows by half again
// at least, up to cap, so that its bytes are copied a few times over in
// all, not once for every step.
void grow_for(Filebuf *out, int need, int64_t cap) {
    if (out->data != nullptr && out->capacity >= need) return;
    int64_t want = std::max<int64_t>(need, static_cast<int64_t>(out->capacity) * 3 / 2);
    want = (want + FILEBUF_STEP - 1) / FILEBUF_STEP * FILEBUF_STEP;
    want = std::min(want, std::max<int64_t>(cap, need));
    if (want == FILEBUF_STEP && out->data == nullptr) {
        VK_ASSERT(out->Resize(need) == 1);
        return;
    }
    void *p = xrealloc(out->data, static_cast<size_t>(want));
    if (p == nullptr) VK_FATAL_ALLOC(static_cast<size_t>(want));
    out->data = static_cast<char *>(p);
    out->capacity = static_cast<int>(want);
}

enum InflateResult { INFLATE_OK, INFLATE_ZLIB, INFLATE_OVER };

// Inflates in into out with the given window bits; at most cap output
// bytes.  On INFLATE_ZLIB, *code holds the zlib code to report.
InflateResult inflate_all(const unsigned char *in, int n, int window_bits, bool gzip, int64_t cap,
                          Filebuf *out, int *code) {
    z_stream zs{};
    int rc = inflateInit2(&zs, window_bits);
    if (rc != Z_OK) {
        *code = rc;
        return INFLATE_ZLIB;
    }
    zs.next_in = const_cast<unsigned char *>(in);
    zs.avail_in = static_cast<uInt>(n);
    InflateResult result = INFLATE_OK;
    for (;;) {
        int64_t left = cap - out->size;
        int room = left > kZlibStep ? kZlibStep : static_cast<int>(left);
        unsigned char probe;
        int old = out->size;
        if (room > 0) {
            // old + room <= cap <= FILEBUF_MAX, so this cannot be refused.
            grow_for(out, old + room, cap);
            out->size = old + room;
            zs.next_out = reinterpret_cast<unsigned char *>(out->data + old);
            zs.avail_out = static_cast<uInt>(room);
        } else {
            // At the cap: one more byte of output means the cap is passed.
            zs.next_out = &probe;
            zs.avail_out = 1;
        }
        uInt in_before = zs.avail_in;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (room > 0) {
            out->size = old + room - static_cast<int>(zs.avail_out);
        } else if (zs.avail_out == 0) {
            result = INFLATE_OVER;
            break;
        }
        if (rc == Z_STREAM_END) {
            // A gzip body may hold several members; each is part of the body.
            if (gzip && zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
                inflateReset(&zs);
                continue;
            }
            break;
        }
        bool progress = zs.avail_in != in_before || out->size != old;
        if (rc == Z_OK && progress) continue;
        // Input ended before the end of the stream, or no progress: zlib
        // reports that as a buffer error.
        *code = rc == Z_OK ? Z_BUF_ERROR : rc;
        result = INFLATE_ZLIB;
        break;
    }
    inflateEnd(&zs);
    return result;
}

}  // namespace

void filebuf_thread_end() {
    free(t_spare);
    t_spare = nullptr;
    t_ended = true;
}

Filebuf::~Filebuf() {
    if (capacity == FILEBUF_STEP) step_give(data);
    else free(data);
    free(type);
}

int Filebuf::Resize(int n) {
    if (n < 0) return 0;
    bool change = n > 0 && (data == nullptr || capacity < n || capacity - n > FILEBUF_STEP);
    if (change) {
        int64_t cap = (static_cast<int64_t>(n) + FILEBUF_STEP - 1) / FILEBUF_STEP * FILEBUF_STEP;
        if (cap > FILEBUF_MAX) cap = FILEBUF_MAX;
        void *p = data == nullptr && cap == FILEBUF_STEP ? step_take() : nullptr;
        if (p == nullptr) p = xrealloc(data, static_cast<size_t>(cap));
        if (p == nullptr) VK_FATAL_ALLOC(static_cast<size_t>(cap));
        data = static_cast<char *>(p);
        capacity = static_cast<int>(cap);
    }
    size = n;
    return 1;
}

int Filebuf::Add(const void *bytes, int n) {
    if (n < 0 || static_cast<int64_t>(size) + n > FILEBUF_MAX) return 0;
    if (n == 0) return 1;
    int old = size;
    if (!Resize(old + n)) return 0;
    memcpy(data + old, bytes, static_cast<size_t>(n));
    return 1;
}

int Filebuf::Addf(const char *format, ...) {
    va_list ap;
    int old = size;
    if (static_cast<int64_t>(old) + kAddfArea <= FILEBUF_MAX) {
        // Format straight into the buffer's tail.
        VK_ASSERT(Resize(old + kAddfArea) == 1);
        va_start(ap, format);
        int n = vsnprintf(data + old, kAddfArea, format, ap);
        va_end(ap);
        size = old + (n < 0 ? 0 : n < kAddfArea ? n : kAddfArea - 1);
        return 1;
    }
    std::vector<char> area(kAddfArea);
    va_start(ap, format);
    int n = vsnprintf(area.data(), area.size(), format, ap);
    va_end(ap);
    return Add(area.data(), n < 0 ? 0 : n < kAddfArea ? n : kAddfArea - 1);
}

void Filebuf::Trim(int n) {
    // Callers trim what they have just consumed from this buffer.
    VK_ASSERT(n >= 0 && n <= size);
    if (n == 0) return;
    memmove(data, data + n, static_cast<size_t>(size - n));
    VK_ASSERT(Resize(size - n) == 1);
}

int Filebuf::Replace(int start, int end, const char *text) {
    // Positions come from a search of this same buffer.
    VK_ASSERT(start >= 0 && start <= end && end <= size);
    size_t len = strlen(text);
    int64_t fresh = static_cast<int64_t>(size) - (end - start) + static_cast<int64_t>(len);
    if (fresh > FILEBUF_MAX) return 0;
    int tail = size - end;
    if (fresh > size) {
        VK_ASSERT(Resize(static_cast<int>(fresh)) == 1);
        memmove(data + start + len, data + end, static_cast<size_t>(tail));
    } else if (tail > 0) {
        memmove(data + start + len, data + end, static_cast<size_t>(tail));
    }
    if (len > 0) memcpy(data + start, text, len);
    if (fresh < size) VK_ASSERT(Resize(static_cast<int>(fresh)) == 1);
    return 1;
}

void Filebuf::Shorten() {
    if (capacity <= size) return;
    if (size == 0) {
        free(data);
        data = nullptr;
        capacity = 0;
        return;
    }
    void *p = xrealloc(data, static_cast<size_t>(size));
    if (p == nullptr) VK_FATAL_ALLOC(static_cast<size_t>(size));
    data = static_cast<char *>(p);
    capacity = size;
}

void Filebuf::Swap(Filebuf *other) {
    free(data);
    data = nullptr;
    size = capacity = 0;
    if (other == nullptr) return;
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    other->data = nullptr;
    other->size = other->capacity = 0;
}

std::unique_ptr<Filebuf> Filebuf::Dup() const {
    auto copy = std::make_unique<Filebuf>();
    if (size == 0) return copy;
    copy->data = static_cast<char *>(xmalloc(static_cast<size_t>(size)));
    if (copy->data == nullptr) VK_FATAL_ALLOC(static_cast<size_t>(size));
    memcpy(copy->data, data, static_cast<size_t>(size));
    copy->size = copy->capacity = size;
    return copy;
}

int Filebuf::Save(int fd) const {
    int done = 0;
    int interrupted = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(size - done));
        int e = errno;  // EINTR is retried; anything else is the caller's to log
        if (n > 0) {
            done += static_cast<int>(n);
            interrupted = 0;
            continue;
        }
        if (n == -1 && e == EINTR && ++interrupted < kEintrRetries) continue;
        if (n == 0) e = EIO;  // a device that takes nothing would loop forever
        errno = e;
        return -1;
    }
    return size;
}

int Filebuf::Save(const char *path) const {
    int fd = s_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1) return -1;
    int rc = Save(fd);
    int e = errno;
    if (close(fd) == -1 && rc != -1) return -1;  // errno from close
    errno = e;
    return rc;
}

int Filebuf::Read(const char *path) {
    int fd = s_open(path, O_RDONLY, 0);
    if (fd == -1) return -1;
    const int block = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    const int old = size;
    int have = old;
    int interrupted = 0;
    bool failed = false;
    for (;;) {
        int64_t left = static_cast<int64_t>(FILEBUF_MAX) - have;
        int want = left < block ? static_cast<int>(left) : block;
        if (want == 0) {
            // Full: only a file that ends exactly here fits.
            char probe;
            ssize_t n = read(fd, &probe, 1);
            failed = n != 0;
            break;
        }
        VK_ASSERT(Resize(have + want) == 1);
        ssize_t n = read(fd, data + have, static_cast<size_t>(want));
        int e = errno;
        if (n > 0) {
            have += static_cast<int>(n);
            interrupted = 0;
            continue;
        }
        if (n == 0) break;
        if (e == EINTR && ++interrupted < kEintrRetries) continue;
        failed = true;
        break;
    }
    int e = errno;
    close(fd);
    if (failed) {
        VK_ASSERT(Resize(old) == 1);
        errno = e;
        return -1;
    }
    VK_ASSERT(Resize(have) == 1);
    return have - old;
}

STACK_T *Filebuf::to_stack() const {
    if (data == nullptr) return nullptr;
    STACK_T *head = nullptr;
    STACK_T *tail = nullptr;
    int start = 0;
    while (start < size) {
        const char *nl = static_cast<const char *>(memchr(data + start, '\n', size - start));
        int end = nl != nullptr ? static_cast<int>(nl - data) : size;
        auto *node = static_cast<STACK_T *>(xmalloc(sizeof(STACK_T)));
        if (node == nullptr) VK_FATAL_ALLOC(sizeof(STACK_T));
        node->text = xstrndup(data + start, static_cast<size_t>(end - start));
        node->prev = tail;
        if (tail != nullptr) tail->next = node;
        else head = node;
        tail = node;
        start = end + 1;
    }
    return head;
}

namespace {

// Inflates n bytes at in into out (empty): gzip (any header flags, trailer
// CRC and length checked, further members followed) when gzip is set, else
// deflate with or without its zlib wrapper; at most cap output bytes.  A
// zlib failure is logged here; passing the cap is left to the caller.
InflateResult inflate_body(const unsigned char *in, int n, bool gzip, int64_t cap, Filebuf *out) {
    int code = 0;
    InflateResult r;
    // The smallest gzip body is a 10-byte header, data and an 8-byte trailer.
    if (gzip && n <= 17) {
        zlib_error(Z_BUF_ERROR);
        return INFLATE_ZLIB;
    }
    if (gzip) {
        r = inflate_all(in, n, 15 + 16, true, cap, out, &code);
    } else {
        bool wrapped = looks_like_zlib(in, n);
        r = inflate_all(in, n, wrapped ? 15 : -15, false, cap, out, &code);
        // A raw stream may begin with bytes that happen to look like a zlib
        // header; the raw reading gets its chance before giving up.
        if (r == INFLATE_ZLIB && wrapped) {
            Filebuf raw;
            int raw_code = 0;
            InflateResult rr = inflate_all(in, n, -15, false, cap, &raw, &raw_code);
            if (rr != INFLATE_ZLIB) {
                r = rr;
                out->Swap(&raw);
            }
        }
    }
    if (r == INFLATE_ZLIB) zlib_error(code);
    return r;
}

}  // namespace

int Filebuf::Uncompress(int gzip, int64_t limit) {
    if (gzip && size <= 17) return 0;
    int64_t cap = limit < 0 ? 0 : limit > FILEBUF_MAX ? FILEBUF_MAX : limit;
    Filebuf out;
    InflateResult r = inflate_body(reinterpret_cast<const unsigned char *>(data), size, gzip != 0,
                                   cap, &out);
    if (r == INFLATE_OVER) {
        putlog(LOG_WARNING, "zlib: decompressed content exceeds %lld bytes",
               static_cast<long long>(cap));
        return 0;
    }
    if (r != INFLATE_OK) return 0;
    Swap(&out);
    return 1;
}

int Filebuf::Compress(int gzip) {
    z_stream zs{};
    int rc = deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zlib_error(rc);
        return 0;
    }
    Filebuf out;
    if (gzip) VK_ASSERT(out.Add(kGzipHeader, sizeof kGzipHeader) == 1);
    zs.next_in = reinterpret_cast<unsigned char *>(data);
    zs.avail_in = static_cast<uInt>(size);
    bool too_big = false;
    for (;;) {
        int old = out.size;
        if (static_cast<int64_t>(old) + kZlibStep + 8 > FILEBUF_MAX) {
            too_big = true;
            break;
        }
        VK_ASSERT(out.Resize(old + kZlibStep) == 1);
        zs.next_out = reinterpret_cast<unsigned char *>(out.data + old);
        zs.avail_out = kZlibStep;
        rc = deflate(&zs, Z_FINISH);
        out.size = old + kZlibStep - static_cast<int>(zs.avail_out);
        if (rc == Z_STREAM_END) break;
        // With a whole step of room, Z_FINISH always makes progress.
        if (rc != Z_OK || out.size == old) {
            if (rc == Z_OK) rc = Z_BUF_ERROR;
            break;
        }
    }
    deflateEnd(&zs);
    if (too_big) {
        putlog(LOG_ERROR, "zlib: compressed content exceeds %d bytes", FILEBUF_MAX);
        return 0;
    }
    if (rc != Z_STREAM_END) {
        zlib_error(rc);
        return 0;
    }
    if (gzip) {
        unsigned char trailer[8];
        uLong crc = crc32(0L, Z_NULL, 0);
        if (size > 0) crc = crc32(crc, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(size));
        put_le32(trailer, static_cast<uint32_t>(crc));
        put_le32(trailer + 4, static_cast<uint32_t>(size));
        VK_ASSERT(out.Add(trailer, sizeof trailer) == 1);  // room kept in the loop
    }
    Swap(&out);
    return 1;
}

namespace {

// Whether a coding name is name, compared without regard to case.
bool coding_is(const std::string &coding, const char *name) {
    return strcasecmp(coding.c_str(), name) == 0;
}

// The codings of a Content-Encoding value in the order they were applied,
// identity left out.
std::vector<std::string> codings_of(const char *content_encoding) {
    std::vector<std::string> codings;
    for (std::string &member : header_list_members(content_encoding))
        if (!coding_is(member, "identity")) codings.push_back(std::move(member));
    return codings;
}

}  // namespace

bool content_coded(const char *content_encoding) { return !codings_of(content_encoding).empty(); }

int accept_encoding_quality(const char *accept_encoding, const char *coding) {
    const bool identity = strcasecmp(coding, "identity") == 0;
    int named = -1;
    int any = -1;
    for (const std::string &member : header_list_members(accept_encoding)) {
        size_t semi = member.find(';');
        std::string name = header_trim_ows(member.substr(0, semi));
        int quality = 1000;
        // Parameters after the name: only q is read.
        while (semi != std::string::npos) {
            size_t next = member.find(';', semi + 1);
            std::string param = header_trim_ows(member.substr(semi + 1, next - semi - 1));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                double q = strtod(param.c_str() + 2, nullptr);
                quality = q <= 0 ? 0 : q >= 1 ? 1000 : static_cast<int>(q * 1000 + 0.5);
            }
            semi = next;
        }
        if (name == "*") {
            if (any == -1) any = quality;
        } else if (coding_is(name, coding) ||
                   (coding_is(name, "x-gzip") && strcasecmp(coding, "gzip") == 0)) {
            if (named == -1) named = quality;
        }
    }
    if (named != -1) return named;
    if (any != -1) return any;
    return identity ? 1000 : 0;
}

int Filebuf::Decode(const char *content_encoding, int64_t limit, int64_t room) {
    if (content_encoding == nullptr) return 0;
    std::vector<std::string> codings = codings_of(content_encoding);
    if (codings.size() > static_cast<size_t>(FILEBUF_CODINGS_MAX)) {
        putlog(LOG_WARNING, "unhandled content encoding: %s", content_encoding);
        return 0;
    }
    for (const std::string &c : codings) {
        if (!coding_is(c, "gzip") && !coding_is(c, "x-gzip") && !coding_is(c, "deflate")) {
            putlog(LOG_WARNING, "unhandled content encoding: %s", content_encoding);
            return 0;
        }
    }
    int64_t step_limit = limit < 0 ? 0 : limit > FILEBUF_MAX ? FILEBUF_MAX : limit;
    // The bytes as received stay until every step has worked: a body that
    // does not decode whole goes on as it came, under its own label.
    Filebuf done;
    bool decoded_once = false;
    for (auto c = codings.rbegin(); c != codings.rend(); ++c) {
        const bool gzip = !coding_is(*c, "deflate");
        const Filebuf &from = decoded_once ? done : *this;
        int64_t left = room - (decoded_once ? done.size : 0);
        int64_t cap = std::min(step_limit, std::max<int64_t>(left, 0));
        Filebuf next;
        const unsigned char *in = reinterpret_cast<const unsigned char *>(from.data);
        InflateResult r = inflate_body(in, from.size, gzip, cap, &next);
        if (r == INFLATE_OVER) {
            putlog(LOG_WARNING, "zlib: decompressed content exceeds %lld bytes",
                   static_cast<long long>(cap));
            if (cap < step_limit) return -1;
        }
        if (r != INFLATE_OK) {
            putlog(LOG_ERROR, "failed to decompress %s encoded content", gzip ? "gzip" : "deflate");
            return 0;
        }
        LOG_DEBUGF("decompressed %s encoded file", gzip ? "gzip" : "deflate");
        done.Swap(&next);
        decoded_once = true;
    }
    if (decoded_once) Swap(&done);
    return 1;
}

int Filebuf::Encode(bool proxy_decode, const char *accept_encoding, int compressout,
                    const char **content_encoding) {
    if (proxy_decode || accept_encoding == nullptr || compressout != 1) return 0;
    const int gzip = accept_encoding_quality(accept_encoding, "gzip");
    const int deflate = accept_encoding_quality(accept_encoding, "deflate");
    const char *coding = nullptr;
    if (gzip > 0 && gzip >= deflate) {
        if (!Compress(1)) {
            putlog(LOG_ERROR, "failed to gzip encoded file");
            return 0;
        }
        LOG_DEBUGF("gzip encoded file");
        coding = "gzip";
    } else if (deflate > 0) {
        if (!Compress(0)) {
            putlog(LOG_ERROR, "failed to deflate encoded file");
            return 0;
        }
        LOG_DEBUGF("deflate encoded file");
        coding = "deflate";
    } else {
        return 0;
    }
    if (content_encoding != nullptr) *content_encoding = coding;
    return 1;
}

void zlib_error(int code) {
    switch (code) {
    case Z_NEED_DICT: putlog(LOG_ERROR, "zlib: dictionary error"); break;
    case Z_BUF_ERROR: putlog(LOG_ERROR, "zlib: buffer error"); break;
    case Z_MEM_ERROR: putlog(LOG_ERROR, "zlib: memory error"); break;
    case Z_DATA_ERROR: putlog(LOG_ERROR, "zlib: data error"); break;
    case Z_STREAM_ERROR: putlog(LOG_ERROR, "zlib: stream error"); break;
    default: putlog(LOG_ERROR, "zlib: unknown error %d", code);
    }
}

void filebuf_put(Filebuf *page, const std::string &text) {
    if (text.size() > (size_t)INT_MAX) return;
    (void)page->Add(text.data(), (int)text.size());
}
