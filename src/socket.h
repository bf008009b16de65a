#pragma once
// Socket: every byte the proxy moves goes through one.  A descriptor with an
// input buffer (bytes read ahead or pushed back), an output queue (bytes
// accepted but not yet sent), line reading with time-outs, optional client
// SSL, bandwidth throttling through shared LimitGroups and data taps.
//
// A Socket has no lock: one thread uses it at a time (the worker serving its
// connection, or the client-pool thread while the connection is idle).
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/time.h>

#include <vector>

#include <openssl/types.h>

#include "atom.h"

// Event bits of data taps.
constexpr int SOCKET_EVENT_READ = 1;   // bytes delivered to a reader
constexpr int SOCKET_EVENT_WRITE = 2;  // bytes accepted by Write
constexpr int SOCKET_EVENT_ERROR = 4;  // a write failed

// Buffers grow and shrink in steps of this many bytes; an emptied buffer
// keeps a block of at most this size.
constexpr uint32_t SOCKET_BUFFER_STEP = 65536;
// GetLine gives up on a line once max(size, this) bytes are buffered
// without a line end.
constexpr int SOCKET_LINE_MAX = 65536;
// Read(NULL, -1) refuses to buffer more unread input than this.
constexpr uint32_t SOCKET_INPUT_MAX = 1048576;
// A throttled socket keeps its writer waiting while more than this is queued.
constexpr uint32_t SOCKET_THROTTLE_QUEUE_MAX = 262144;
// Seconds a write may wait for the peer to take a byte, until the owner
// sets the connection's own time-out.
constexpr int SOCKET_WRITE_TIMEOUT = 60;
// PutSock formats into a buffer of this size (so at most one byte less).
constexpr int SOCKET_PUTSOCK_MAX = 8192;
// ReadNow: nothing has arrived yet.
constexpr int SOCKET_AGAIN = -2;

// A bandwidth budget shared by any number of sockets.  Reference counted
// through Atom (a new group holds 1); counts change only under atomlock.
class LimitGroup : public Atom {
public:
    uint32_t rate = 0;             // bytes per second
    int used = 0;                  // bytes counted in the current window
    int quota = 0;                 // bytes per 100 ms window: rate / 10
    struct timeval window_start{}; // start of the current window (monotonic clock)
    pthread_mutex_t lock;          // guards used and window_start; a leaf lock

    explicit LimitGroup(uint32_t rate);
    ~LimitGroup();
    LimitGroup(const LimitGroup &) = delete;
    LimitGroup &operator=(const LimitGroup &) = delete;

    void Lock();
    void Unlock();
    // Adds n to used under the lock; returns the new value.
    int Incr(int n);
    // Drops one reference under atomlock and destroys the group when it was
    // the last.  Null does nothing.  Must not be called under lock.
    static void Release(LimitGroup *group);
};

// One data tap.  fn returns -1 to make the current Read fail.
struct SocketCallBack {
    int (*fn)(void *data, int len, char *buf) = nullptr;
    void *data = nullptr;  // handed back to fn; not owned
    int id = 0;            // unique within the socket
    int mask = 0;          // SOCKET_EVENT_* bits it wants
    int Call(int len, char *buf) { return fn(data, len, buf); }
};

class Filebuf;

class Socket {
public:
    int ssl_on = 0;                      // 1 after a successful Encrypt
    int next_callback_id = 0;
    uint32_t in_capacity = 0;            // allocated size of in_buf
    uint32_t out_capacity = 0;           // allocated size of out_buf
    char *in_buf = nullptr;              // unread input (malloc), null when none
    char *out_buf = nullptr;             // block holding the queue (malloc)
    std::vector<SocketCallBack> callbacks;
    SSL *ssl = nullptr;                  // the session while ssl_on
    SSL_CTX *ssl_ctx = nullptr;          // the shared client context; not owned
    LimitGroup *read_limit = nullptr;    // holds one reference; null = unlimited
    LimitGroup *write_limit = nullptr;   // holds one reference; null = unlimited
    int fd = -1;
    uint32_t in_len = 0;                 // bytes held in in_buf
    uint32_t out_len = 0;                // bytes queued for sending
    uint32_t bytes_in = 0;               // read from the descriptor over the life
    uint32_t bytes_out = 0;              // written to the descriptor over the life

    Socket();
    // Takes ownership of an open descriptor (closed by the destructor) and
    // marks it close-on-exec.
    explicit Socket(int fd);
    // Flushes (bounded by the write time-out), sends one close_notify on an
    // SSL session without waiting for the peer's, closes the descriptor,
    // releases both groups.  Taps are not called any more.
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Reads into buf.  len -1: reads what arrives into the input buffer (buf
    // unused) and returns the count appended, or -1 when SOCKET_INPUT_MAX
    // bytes are already unread.  timeout in seconds waits for input first
    // (-1: no waiting step; the read itself blocks on a blocking descriptor).
    // Result: bytes delivered, 0 at end of stream, -1 on time-out, error, or
    // a read tap that returned -1 (the bytes are in buf all the same).
    int Read(char *buf, int len, int timeout = -1);
    // Read of what has arrived, never waiting: bytes delivered, 0 at end of
    // stream, -1 as Read, or SOCKET_AGAIN when nothing is there yet.  An
    // SSL socket or a descriptor that is not a socket says SOCKET_AGAIN
    // unless bytes are buffered: only a wait tells for them.
    int ReadNow(char *buf, int len);
    // As Read(nullptr, -1, ...) with a wait of timeout_ms, for input that has
    // seldom arrived when the wait starts: a kept-alive client's next
    // request, just after its answer went out.  A plain blocking socket
    // waits in one read bounded by a receive time-out (kept on the
    // descriptor while it does not change, cleared before any read without
    // a deadline); anything else reads as Read does.
    int ReadWaiting(int timeout_ms);
    // Reads one line ending in '\n' into dst (size bytes with the
    // terminator; a longer line is cut and its rest dropped).  size -1 only
    // skips the line.  timeout is a deadline in seconds for the whole line
    // (-1: none).  Result: bytes copied (for size -1 the last read's count,
    // 0 when the line was buffered), 0 at end of stream, -1 on time-out or
    // error, or once max(size, SOCKET_LINE_MAX) bytes are buffered without a
    // line end.  A partial line stays buffered.  Lines are never tapped.
    int GetLine(char *dst, int size, int timeout = -1);
    // Puts len bytes back in front of the input; returns the input length
    // before the call.
    int PushFront(const char *bytes, int len);
    // Bytes readable without waiting: the input buffer plus what the SSL
    // layer holds decoded.  Test this, not in_len, before polling.
    uint32_t Buffered() const;

    // Pushes the queue once, then sends buf (len -1: only the push).
    // Result: bytes sent directly by this call (0 when queued behind earlier
    // bytes), -1 when a write failed (error taps raised; the bytes of this
    // call are not queued).  What the socket cannot take now (non-blocking
    // descriptor, throttle) is queued.  On a blocking descriptor a write
    // waits while the peer takes nothing for up to the write time-out; then
    // the write fails, the queue is dropped and every later write fails.  A
    // throttled blocking socket waits while more than
    // SOCKET_THROTTLE_QUEUE_MAX bytes would stay queued.
    int Write(const char *buf, int len);
    // Queues len bytes to go out with the next Write: both leave with one
    // call when the socket can take them (a plain blocking socket without a
    // write limit), else as Write sends queued bytes.  Flush, or Write with
    // len -1, sends them alone.  For a caller whose next bytes are already
    // at hand: held bytes wait for nothing else.  Write taps see them now.
    // 0, or -1 when an earlier write failed.
    int Hold(const char *buf, int len);
    // Whether queued bytes and the next Write's leave with one call: no SSL
    // record to repeat, no throttle, a descriptor that waits rather than
    // takes a part.
    bool JoinsWrites() const {
        return !ssl_on && is_socket_ && !nonblocking_ && write_limit == nullptr && ssl_retry_len_ == 0;
    }
    // printf into SOCKET_PUTSOCK_MAX bytes (longer text is cut), then Write.
    int PutSock(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Pushes the queue until empty.  0 when it is, -1 when a push failed or
    // the peer took nothing for the write time-out (the queue is dropped).
    int Flush();
    // Writes the buffer's bytes and flushes; Write's result, or -1 (as an
    // unsigned) when the flush could not deliver everything.  May block up
    // to the write time-out.
    unsigned WriteFilebuf(const Filebuf *fb);

    // which: 0 input, 1 output.  Clear empties a buffer and keeps a block of
    // at most SOCKET_BUFFER_STEP bytes.  Resize sets its length, keeping the
    // bytes up to the old length; capacity becomes the length rounded up to
    // SOCKET_BUFFER_STEP (0 is Clear).  Allocation failure is fatal.
    void Clear(int which);
    // Drops the first n bytes of the input (all of it when n >= in_len).
    void InputConsume(uint32_t n);
    void Resize(uint32_t len, int which);

    // Bytes that may move now through group 0 (read) or 1 (write); 0 means
    // unlimited.  May sleep out the rest of a spent 100 ms window while
    // holding the group's lock, so sockets sharing a group share the window.
    uint32_t Throttle(int which);
    // Replaces both groups (null = unlimited), taking a reference to each new
    // group and releasing the old ones, under atomlock.
    void SetRate(LimitGroup *read, LimitGroup *write);
    // true clears O_NONBLOCK, false sets it; returns fcntl's result.
    int Blocking(bool on);
    // Seconds a write, a flush or an SSL handshake may wait for the peer;
    // values below 1 restore SOCKET_WRITE_TIMEOUT.
    void SetWriteTimeout(int seconds);

    // Data taps.  An id the socket does not hold is fatal.
    int CallBackAdd(int (*fn)(void *data, int len, char *buf), void *data, int mask);
    int CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    int CallBackRemove(int id);
    // Calls, in order, every tap whose mask shares a bit with event; -1 as
    // soon as one returns -1, else 0.
    int CallBackEvent(int event, int len, char *buf);

    // mode 1: starts a client SSL session on the descriptor (no certificate
    // check) and sends host as server name when it is a name, not an
    // address.  The handshake waits at most the write time-out.  false for
    // any other mode or a failed handshake (the socket stays plain).
    bool Encrypt(int mode, const char *host = nullptr);

private:
    int write_timeout_ = SOCKET_WRITE_TIMEOUT;
    int applied_timeout_ = -1;      // send time-out last set on fd; -1 none yet
    int rcv_timeout_ms_ = 0;        // receive time-out set on fd; 0 none
    int prepared_fd_ = -1;          // descriptor whose mode was last looked at
    bool nonblocking_ = false;      // O_NONBLOCK is set on fd
    bool is_socket_ = true;         // fd takes send() and socket options
    bool write_failed_ = false;     // a write timed out: the peer is not reading
    bool ssl_want_read_ = false;    // the pending SSL write waits for input
    uint32_t ssl_retry_len_ = 0;    // length an interrupted SSL_write must repeat
    uint32_t out_head_ = 0;         // the queue starts at out_buf + out_head_

    void PrepareFd();
    void ApplyWriteTimeout();
    bool SetReceiveTimeout(int ms);
    bool WaitFor(short events, int64_t deadline_ms);
    int ReadOnce(char *dst, uint32_t n, int64_t deadline_ms, bool wait_first);
    int ReadMs(char *buf, int len, int timeout_ms, bool capped);
    int Deliver(char *buf, int n);
    void CountIn(uint32_t n);
    void CountOut(uint32_t n);
    int SendBytes(const char *p, uint32_t n, uint32_t *sent);
    int SendWithQueue(const char *p, uint32_t n, uint32_t *sent);
    int Push();
    int Drain(uint32_t bound);
    int Failed();
    void DropQueue();
    void QueueAppend(const char *p, uint32_t n);
    void QueueConsume(uint32_t n);
    void QueueCompact();
    uint32_t SslPending() const;
    void AccountTraffic();
    int WriteAndFlush(const char *data, size_t len);
};
