#pragma once
#include <string>
// Filebuf: the growable byte buffer of bodies, pages and files, with gzip
// and deflate content coding.  A buffer belongs to one thread at a time and
// has no lock.
#include <climits>
#include <cstdint>
#include <memory>

struct STACK_T;

// Allocation grows and shrinks in steps of this many bytes.
constexpr int FILEBUF_STEP = 65536;
// A buffer never holds more than this; growth past it is refused.
constexpr int FILEBUF_MAX = INT_MAX;

class Filebuf {
public:
    int size = 0;            // valid bytes
    int capacity = 0;        // allocated bytes; a multiple of FILEBUF_STEP after Resize
                             // (FILEBUF_MAX when that rounding would pass it)
    char *data = nullptr;    // owned, freed by the destructor; null when nothing is
                             // allocated; not terminated unless a caller added a NUL
    char *type = nullptr;    // owned heap MIME type, or null

    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf &) = delete;
    Filebuf &operator=(const Filebuf &) = delete;

    // Sets size to n, keeping the bytes below the smaller of the old and new
    // size; new bytes are not initialised.  The allocation changes (to n
    // rounded up to FILEBUF_STEP) when it is missing, smaller than n, or
    // larger than n by more than FILEBUF_STEP; n = 0 keeps it.  Returns 1, or
    // 0 with nothing changed for n < 0 or n > FILEBUF_MAX.  Allocation
    // failure is fatal.
    [[nodiscard]] int Resize(int n);
    // Appends n bytes; 1, or 0 with nothing changed when the result would
    // pass FILEBUF_MAX (the caller fails its transfer).
    [[nodiscard]] int Add(const void *bytes, int n);
    // Appends the printf-style text, at most its first 8191 characters,
    // without a terminator.  Returns 1, or 0 when it would pass FILEBUF_MAX.
    int Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Drops the first n bytes.  n outside 0..size is a broken invariant.
    void Trim(int n);
    // Replaces bytes [start, end) with text (no terminator, not pointing into
    // this buffer); the tail moves.  0 <= start <= end <= size is the
    // caller's invariant.  Returns 1, or 0
    // with nothing changed when the result would pass FILEBUF_MAX.
    [[nodiscard]] int Replace(int start, int end, const char *text);
    // Reallocates to exactly size bytes when the capacity is larger; a size
    // of 0 frees the bytes.
    void Shorten();
    // Frees the own bytes and takes over other's size, capacity and bytes,
    // leaving other empty; null just empties this buffer.  type stays on
    // both sides.
    void Swap(Filebuf *other);
    // New buffer with a copy of the bytes (capacity = size); type is not
    // copied.
    std::unique_ptr<Filebuf> Dup() const;
    // Writes all bytes to fd, retrying short writes and EINTR; returns size,
    // or -1 with errno set.  Blocks as fd does; hold no lock.  Exported to
    // plug-ins.
    int Save(int fd) const;
    // Writes all bytes to path (created 0644, truncated); returns size, or
    // -1 when it cannot be opened or written.  Disk I/O: hold no lock.
    int Save(const char *path) const;
    // Appends the whole file at path, read in BLOCKSIZE pieces; returns the
    // bytes read, or -1 (buffer unchanged) when it cannot be opened or read
    // or would pass FILEBUF_MAX.  Disk I/O: hold no lock.
    int Read(const char *path);
    // The lines of the buffer without their newlines (a final newline adds
    // no empty line); null when nothing is allocated.  Free with stack_free.
    STACK_T *to_stack() const;

    // Inflates the buffer in place: gzip (any header flags, trailer CRC and
    // length checked, further members followed) when gzip is 1, else deflate
    // with or without its zlib wrapper.  More than limit output bytes (at
    // most FILEBUF_MAX) is a failure.  1 on success; 0 with the buffer
    // unchanged and the cause logged on failure.
    [[nodiscard]] int Uncompress(int gzip, int64_t limit);
    // Compresses the buffer in place at level 9: gzip when gzip is 1, else
    // raw deflate.  1 on success; 0 with the buffer unchanged on failure.
    [[nodiscard]] int Compress(int gzip);
    // Decodes a buffered response body by its Content-Encoding value (null
    // for none): a comma list whose codings (gzip, x-gzip, deflate; identity
    // is none) were applied in the order listed, so they come off from the
    // last to the first, at most FILEBUF_CODINGS_MAX of them.  Each step may
    // make at most limit bytes; room bounds what the steps may hold beside
    // the body as received (the buffer being made and the one before it).
    // 1 when decoded (the caller then drops the Content-Encoding); 0 when it
    // cannot be decoded within limit; -1 when room ran out first.  On 0 and
    // -1 the buffer keeps the bytes as received.
    [[nodiscard]] int Decode(const char *content_encoding, int64_t limit,
                             int64_t room = INT64_MAX);
    // Compresses a buffered response body for the client.  proxy_decode: the
    // proxy asked the server for compression on the client's behalf (the
    // Accept-Encoding is then the proxy's own); accept_encoding: the
    // request's value or null, read by accept_encoding_quality: gzip when it
    // takes gzip at least as gladly as deflate, else deflate when it takes
    // that; compressout: the general rule's setting.
    // 1 when encoded, and *content_encoding is set to the static text
    // "gzip" or "deflate" that the response's Content-Encoding becomes.
    [[nodiscard]] int Encode(bool proxy_decode, const char *accept_encoding, int compressout,
                             const char **content_encoding);
};

// The most content codings one body may carry for velkaro to decode it.
constexpr int FILEBUF_CODINGS_MAX = 4;

// Whether a Content-Encoding value (null for none) names a coding: any
// member but identity.
bool content_coded(const char *content_encoding);

// How gladly a client takes a content coding by its Accept-Encoding value
// (null when it sent none), as a quality from 0 (not at all) to 1000.  The
// member naming the coding counts (x-gzip names gzip), else a "*" member;
// names are compared without regard to case, and a member without a q
// parameter has quality 1000.  A coding the value does not name is not
// taken, apart from identity, which is taken unless refused.
int accept_encoding_quality(const char *accept_encoding, const char *coding);

// Logs a zlib failure code at the error mask.
void zlib_error(int code);

// Appends text to a page being built; pages stay far below the buffer's
// limit, so a refused append only shortens the page.
void filebuf_put(Filebuf *page, const std::string &text);

// Frees the block the calling thread keeps for its next buffer; the thread
// keeps none from then on.  Called by a thread that is about to end.
void filebuf_thread_end();
