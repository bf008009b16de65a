#pragma once
// The access-log record of the request in progress, one per connection, and
// the state of the two access-log files (native and extended).
#include <cstdint>
#include <string>
#include <sys/time.h>

class Socket;

// Cache result codes; any value outside 1..14 prints as "UNSPECIFIED".
enum CacheCode {
    CACHE_CODE_TCP_HIT = 1,
    CACHE_CODE_TCP_MISS = 2,
    CACHE_CODE_TCP_REFRESH_HIT = 3,
    CACHE_CODE_TCP_REF_FAIL_HIT = 4,
    CACHE_CODE_TCP_REFRESH_MISS = 5,
    CACHE_CODE_TCP_CLIENT_REFRESH = 6,
    CACHE_CODE_TCP_IMS_HIT = 7,
    CACHE_CODE_TCP_IMS_MISS = 8,
    CACHE_CODE_TCP_DENIED = 9,
    CACHE_CODE_UDP_HIT = 10,
    CACHE_CODE_UDP_MISS = 11,
    CACHE_CODE_UDP_HIT_OBJ = 12,
    CACHE_CODE_UDP_DENIED = 13,
    CACHE_CODE_UDP_INVALID = 14,
};

// Upstream choice codes; any value outside 1..19 (such as the CARP choice,
// 20) prints as "NONE".
enum PeerCode {
    PEER_CODE_DIRECT = 1,
    PEER_CODE_FIREWALL_IP_DIRECT = 2,
    PEER_CODE_FIRST_PARENT_MISS = 3,
    PEER_CODE_FIRST_UP_PARENT = 4,
    PEER_CODE_LOCAL_IP_DIRECT = 5,
    PEER_CODE_SIBLING_HIT = 6,
    PEER_CODE_NO_DIRECT_FAIL = 7,
    PEER_CODE_NO_PARENT_DIRECT = 8,
    PEER_CODE_PARENT_HIT = 9,
    PEER_CODE_SINGLE_PARENT = 10,
    PEER_CODE_SOURCE_FASTEST = 11,
    PEER_CODE_PARENT_UDP_HIT_OBJ = 12,
    PEER_CODE_SIBLING_UDP_HIT_OBJ = 13,
    PEER_CODE_PASSTHROUGH_PARENT = 14,
    PEER_CODE_SSL_PARENT_MISS = 15,
    PEER_CODE_DEFAULT_PARENT = 16,
    PEER_CODE_ROUNDROBIN_PARENT = 17,
    PEER_CODE_CLOSEST_PARENT_MISS = 18,
    PEER_CODE_CLOEST_DIRECT = 19,
    PEER_CODE_CARP = 20,  // has no printed name of its own
};

// One request's access-log record, embedded in its connection and used only
// by the worker that serves the connection (no lock).
//
// The fields that come from the request, the server or a user (addresses,
// names, URL, agent, referer, MIME type, filter texts) are escaped when a
// line is built, so no value can forge a field or a line: in the extended
// line's quoted fields a double quote becomes \" and a backslash \\, in the
// unquoted fields of both lines a blank, a double quote and a backslash are
// escaped as well, and every control byte (below 0x20, and 0x7f) becomes
// \xHH.  Ordinary values are written as they stand.
struct LogEntry {
    // The codes live under these names because cachecode() and peercode()
    // give their printed names.
    int cachecode_value = 0;
    int peercode_value = 0;
    std::string client = "-";      // client address, or the X-Forwarded-For value
    struct timeval start {};       // request start, set by Reset
    struct timeval end {};         // set when a line is built
    int status = 0;                // HTTP status sent
    int64_t size = 0;              // bytes sent (relayed, for a tunnel)
    std::string method;
    std::string url = "-";
    std::string username = "-";
    std::string peer = "-";        // upstream host, "velkaro" for a template page
    std::string mime = "-";
    std::string useragent = "-";
    std::string referer = "-";
    std::string filter = "-";      // the section that blocked
    std::string reason = "-";
    std::string profiles = "-";    // comma-joined profiles applied
    std::string interface;         // local address the client connected to
    std::string port;              // local port the client connected to
    unsigned clientid = 0;
    // The connection's own client address: the first client value the
    // record held at a Reset (the one given when the connection was
    // accepted).  Each Reset puts client back to it, so an X-Forwarded-For
    // value of one request never stands for the next.
    std::string client_address;

    // client, username, useragent and referer "-", then Reset().
    LogEntry();
    // Starts a new request on the same connection: start = now; codes, status
    // and size 0; url, peer, mime, filter, reason and profiles "-"; username,
    // useragent and referer "-" and client the connection's own address, so
    // that nothing of the previous request is logged for this one.  method,
    // interface, port and clientid are set by the road at every request.
    void Reset();
    void set_cachecode(int code) { cachecode_value = code; }
    void set_peercode(int code) { peercode_value = code; }
    // Printed name of the stored code (static text, never null).
    const char *cachecode() const;
    const char *peercode() const;

    // The native line, beginning with its newline: start seconds and
    // milliseconds, elapsed milliseconds, client, cache code/status, size,
    // method, URL, user name, peer code/peer, MIME type.  Sets end to now.
    std::string Build();
    // The extended line, beginning with its newline (record id, elapsed
    // milliseconds, client, user, client number, local time, request,
    // status, size, referer, agent, MIME type, filter and reason, profiles,
    // interface and port).  Sets end to now.
    std::string apache_Build();
    // Build / apache_Build, then append the line to the native / extended
    // access log (nothing when its name is empty): a pending rotation is
    // done first, the file is opened (created 0640) when it is closed and
    // the legend written into an empty one.  A line that cannot be written
    // is lost without a message.  The line goes out through the file's
    // batch (logfile_write), with the log writer's write, this thread's or
    // that of the thread writing the file at the moment; opening and
    // rotating take logfile_lock: call with no leaf lock held.  May block
    // on the disk.
    void Write();
    void apache_Write();
};

// A field value escaped as the lines write it: quoted 1 for the inside of a
// double-quoted field of the extended line, 0 for a field that blanks end.
std::string accesslog_escape(const std::string &value, int quoted);

// Printed names of any code value, as cachecode()/peercode() show them.
const char *accesslog_cachecode_name(int code);
const char *accesslog_peercode_name(int code);

// Access-log files: the names are slogfile / elogfile (main.h; empty: that
// log is not written).  Descriptors are -1 while closed; a flag of -1 asks
// for a rotation at the next line (set by the USR1 handler, so plain
// volatile ints that a handler may store into).  Changed under logfile_lock;
// an open descriptor is never closed while the program runs (a rotation
// puts the new file behind the same number), so lines are written without
// the lock.
extern int slogfd;
extern int elogfd;
extern volatile int slogflg;
extern volatile int elogflg;
// Legend lines written first into an empty log.
extern const char access_legend[];
extern const char apache_legend[];

// Counts the response body a client socket accepts into entry->size while
// it lives: every byte written after the response header, the chunk
// framing of a chunked body (chunked true) left out, so that the size is
// the body the client gets.  A HEAD response writes nothing and counts 0.
// *client is the connection's client socket, read again at the end: a
// socket deleted meanwhile (set to null) keeps what it counted.  Used by
// the worker that owns the connection, no lock.
class AccessBodyCount {
public:
    AccessBodyCount(Socket **client, LogEntry *entry, bool chunked);
    ~AccessBodyCount();
    AccessBodyCount(const AccessBodyCount &) = delete;
    AccessBodyCount &operator=(const AccessBodyCount &) = delete;
    // The body bytes among len bytes written (framing skipped); added to
    // the entry's size.  What the socket's write event calls.
    int64_t feed(const char *bytes, int len);

private:
    Socket **where_;
    Socket *socket_ = nullptr;
    int id_ = -1;
    LogEntry *entry_;
    bool chunked_;
    int state_ = 0;     // where the chunked framing stands
    int64_t left_ = 0;  // bytes of the current chunk still to come
    bool blank_ = true; // the trailer line being read is still empty
};
