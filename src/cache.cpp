#include "cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "hash.h"
#include "header.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "performance.h"
#include "process.h"
#include "profiles.h"
#include "socket.h"
#include "templates.h"
#include "transfer.h"
#include "url.h"

CacheSection *cache_section = nullptr;
std::atomic<time_t> next_cache{0};
pthread_rwlock_t no_cache = PTHREAD_RWLOCK_INITIALIZER;

namespace {

// Mappings grow in these steps when the final length is not known.
constexpr uint64_t kGrowStep = 65536;
// A declared length is mapped (and its file space reserved) at once only up
// to this far ahead: the length comes from the server, and a false one must
// not reserve gigabytes for a body that never comes.
constexpr uint64_t kPreallocAhead = 256ull << 20;
// A temporary object is kept this long after it was stored.
constexpr time_t kDiscardAge = 60;
// Bytes copied out of an object being written before the mutex is let go.
constexpr uint64_t kCopySlice = 65536;
// Condition waits wake at least this often to look at their predicate.
constexpr int kWaitSliceMs = 1000;
// Journal lines are formatted into this many bytes; longer ones are refused
// on reading, so nothing longer is ever written.
constexpr int kJournalLineMax = 8192;
// Journal rewrites are at least this far apart per store.
constexpr time_t kRewriteGap = 30;
// The flags a journal load clears, and the bits that decide whether an
// object survives it (exactly CACHE_DISK of them must be set).
constexpr unsigned kLoadClear = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED |
                                CACHE_VIOLATION | CACHE_MEM | cond_ready | CACHE_BUFFERWAIT;
constexpr unsigned kLoadState = CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD;
// Flags a caller may hand to a new object.
constexpr unsigned kCreateFlags = CACHE_WRITING | CACHE_PREFETCHED | CACHE_DISCARD | CACHE_FORCE;

const char kHexDigits[] = "0123456789abcdef";

struct FlagName {
    unsigned bit;
    const char *name;
};
const FlagName kFlagNames[] = {
    {CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
    {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
    {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
    {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
    {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
    {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
    {CACHE_FORCE, "CACHE_FORCE"},
};

void cond_init_monotonic(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    VK_ASSERT(pthread_condattr_init(&attr) == 0);
    VK_ASSERT(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0);
    VK_ASSERT(pthread_cond_init(cond, &attr) == 0);
    pthread_condattr_destroy(&attr);
}

timespec deadline_in(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

void next_cache_set(time_t t) {
    WriteGuard g(no_cache, LK_INTERNAL);
    next_cache.store(t, std::memory_order_relaxed);
}

// Read at every lookup and store decision: without the lock, which all
// the cores would otherwise take in turn.
time_t next_cache_get() { return next_cache.load(std::memory_order_relaxed); }

// A pause after a refused clean was announced and its end is not yet.
std::atomic<bool> pause_announced{false};

void perf_created() {
    if (performance_log != nullptr) performance_log->set_cache_mmaps_created(1);
}

void perf_deleted() {
    if (performance_log != nullptr) performance_log->set_cache_mmaps_deleted(1);
}

// MD5 of n bytes as 32 lower-case hex digits.
void digest_of(const char *bytes, uint64_t n, char out[33]) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest cannot fail for MD5 short of a broken library.
    VK_ASSERT(ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1);
    while (n > 0) {
        size_t piece = n > (1u << 30) ? (1u << 30) : (size_t)n;
        VK_ASSERT(EVP_DigestUpdate(ctx.get(), bytes, piece) == 1);
        bytes += piece;
        n -= piece;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    VK_ASSERT(EVP_DigestFinal_ex(ctx.get(), md, &len) == 1 && len == 16);
    for (unsigned i = 0; i < 16; i++) {
        out[2 * i] = kHexDigits[md[i] >> 4];
        out[2 * i + 1] = kHexDigits[md[i] & 15];
    }
    out[32] = '\0';
}

// Ages and lifetimes stop here: values and sums beyond it mean "very old".
constexpr int64_t kAgeCap = 2147483648LL;

// A delta-seconds value (digits only), capped; false for anything else.
bool delta_seconds(const std::string &text, int64_t *out) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > kAgeCap) v = kAgeCap;
    }
    *out = v;
    return true;
}

// A Cache-Control directive with a number: present (name or name=value),
// its argument read as delta-seconds, 0 when it is not one.
bool directive_seconds(const char *value, const char *name, int64_t *seconds) {
    std::string argument;
    if (!header_list_directive(value, name, &argument)) return false;
    if (!delta_seconds(argument, seconds)) *seconds = 0;
    return true;
}

// Strict decimal conversions of journal pieces: the whole text, no sign
// where none belongs, no overflow.
bool parse_u64(const std::string &s, uint64_t *out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t d = (uint64_t)(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool parse_u32(const std::string &s, unsigned *out) {
    uint64_t v = 0;
    if (!parse_u64(s, &v) || v > UINT32_MAX) return false;
    *out = (unsigned)v;
    return true;
}

bool parse_time(const std::string &s, time_t *out) {
    uint64_t v = 0;
    if (!parse_u64(s, &v) || v > (uint64_t)LONG_MAX) return false;
    *out = (time_t)v;
    return true;
}

bool parse_flags(const std::string &s, unsigned *out) {
    bool negative = !s.empty() && s[0] == '-';
    uint64_t v = 0;
    if (!parse_u64(negative ? s.substr(1) : s, &v)) return false;
    if (negative ? v > (uint64_t)INT_MAX + 1 : v > (uint64_t)INT_MAX) return false;
    *out = negative ? (unsigned)(-(int64_t)v) : (unsigned)v;
    return true;
}

bool is_digest(const std::string &s) {
    if (s == "0") return true;
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Pieces of a journal line cut at tabs; runs of tabs are one separator.
std::vector<std::string> split_tabs(const char *line, size_t n) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < n) {
        while (i < n && line[i] == '\t') i++;
        size_t b = i;
        while (i < n && line[i] != '\t') i++;
        if (i > b) out.emplace_back(line + b, i - b);
    }
    return out;
}

// The journal's path in a store.
std::string journal_path(const Store &s, const char *name) { return s.directory + "/" + name; }

// Makes a rename in dir durable; failures only cost durability.
void directory_sync(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return;
    fsync(fd);
    close(fd);
}

std::string format_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char *format, ...) {
    char buf[kJournalLineMax];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof buf) return std::string();
    return std::string(buf, (size_t)n);
}

// Length of the header block at the start of text (n bytes, terminated):
// a status line and lines up to and including the empty line; 0 when text
// does not start so or the block is cut.
int header_block(const char *text, size_t n) {
    int start = header_length(text, n < (size_t)HEADER_MAX ? (int)n : HEADER_MAX);
    if (start <= 0 || header_type(text, start) != HEADER_RESPONSE) return 0;
    size_t back = (size_t)start;
    if (text[back - 1] != '\n') return 0;
    back--;
    while (back > 0 && text[back - 1] == '\r') back--;
    if (back == 0 || text[back - 1] != '\n') return 0;
    return start;
}

// Whether the store can hold no more bytes: the file system is full or the
// process may not grow the file.
bool no_space(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }


// Whether a monotonic deadline has passed.
bool passed(const timespec &until) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec);
}

// The store directory an object's file path lies in ("dir/xx/digest").
std::string store_directory_of(const std::string &path) {
    size_t cut = path.size() > 36 ? path.size() - 36 : 0;
    return path.substr(0, cut);
}

std::string vary_of(const HEADER *h);

// The freshness inputs of a stored header, read once.
void dates_read(CACHEMAP *object) {
    const HEADER *h = object->header;
    object->dated = h;
    int expires_lines = 0;
    for (const HTTP_HEADER &line : h->headers)
        if (strcasecmp(line.name.c_str(), "Expires") == 0) expires_lines++;
    object->date_expires = 0;
    object->expires_bad = false;
    if (h->expires != nullptr) {
        // Anything but one readable date means already expired.
        object->expires_bad = expires_lines > 1 || !http_date_read(h->expires, &object->date_expires);
        if (object->expires_bad) object->date_expires = 0;
    }
    object->date_last_modified = 0;
    if (h->last_modified != nullptr && !http_date_read(h->last_modified, &object->date_last_modified))
        object->date_last_modified = 0;
    object->vary = vary_of(h);
    const char *variant = header_line_get(h, CACHE_VARIANT_FIELD);
    object->has_variant = variant != nullptr;
    object->variant = variant != nullptr ? header_trim_ows(variant) : std::string();
    object->has_date = http_date_read(header_line_get(h, "Date"), &object->date_date);
    if (!object->has_date) object->date_date = 0;
    object->age_received = 0;
    const std::vector<std::string> ages = header_list_members(header_line_get(h, "Age"));
    if (!ages.empty() && !delta_seconds(ages.front(), &object->age_received)) object->age_received = 0;
    object->has_max_age = false;
    object->max_age_value = 0;
    object->has_s_maxage = false;
    object->s_maxage_value = 0;
    object->no_stale = false;
    object->cc_flags = 0;
    const char *cc = h->cache_control;
    if (cc == nullptr) return;
    int64_t n = 0;
    if (directive_seconds(cc, "max-age", &n)) {
        object->has_max_age = true;
        object->max_age_value = (long)n;
    }
    if (directive_seconds(cc, "s-maxage", &n)) {
        object->has_s_maxage = true;
        object->s_maxage_value = (long)n;
    }
    // A shared cache never serves these stale without asking the origin.
    object->no_stale = object->has_s_maxage || header_list_directive(cc, "must-revalidate") ||
                       header_list_directive(cc, "proxy-revalidate");
    if (header_list_directive(cc, "no-cache") || header_list_directive(cc, "no-store"))
        object->cc_flags |= CACHE_EXPIRED | CACHE_VIOLATION;
}

// The parsed header of a whole header block; null for anything else.
HEADER *header_of_text(const char *text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    // Only a whole status line and header block can be served again.
    if (header_block(text, n) != (int)n) return nullptr;
    return http_header_parse_response(text);
}

// A journal line of the object in the rewritten form.
std::string rewritten_line(const CACHEMAP *o, uint64_t size) {
    return format_line("%d\t%s\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s\n", (int)o->flags, o->key,
                       (unsigned long)size, (unsigned long)o->mtime, (unsigned long)o->atime,
                       (unsigned long)o->min_lm_age, (unsigned long)o->max_age,
                       (unsigned long)o->max_age_without_expiry, (unsigned long)o->lm_factor, o->md5);
}

std::string lower(std::string text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

// The members of every line of the field named name (without regard to
// case); false when the header has no such line.
bool field_members(const HEADER *h, const char *name, std::vector<std::string> *out) {
    bool found = false;
    for (const HTTP_HEADER &line : h->headers) {
        if (strcasecmp(line.name.c_str(), name) != 0) continue;
        found = true;
        for (std::string &m : header_list_members(line.value.c_str())) out->push_back(std::move(m));
    }
    return found;
}

bool has_field(const HEADER *h, const char *name) {
    for (const HTTP_HEADER &line : h->headers)
        if (strcasecmp(line.name.c_str(), name) == 0) return true;
    return false;
}

// The Vary of a stored or received response joined into one list; empty
// when it names nothing.
std::string vary_of(const HEADER *h) {
    std::vector<std::string> members;
    field_members(h, "Vary", &members);
    std::string joined;
    for (const std::string &m : members) joined += (joined.empty() ? "" : ", ") + m;
    return joined;
}

// What a shared cache may keep of a response by its own fields: no
// no-store, no private (a quoted argument counts as the plain directive),
// no cookie of one user, no variance on every field.
bool shareable(const HEADER *h) {
    if (h->cache_control != nullptr && (header_list_directive(h->cache_control, "no-store") ||
                                        header_list_directive(h->cache_control, "private")))
        return false;
    if (has_field(h, "Set-Cookie") || has_field(h, "Set-Cookie2")) return false;
    std::vector<std::string> vary;
    field_members(h, "Vary", &vary);
    for (const std::string &m : vary)
        if (m == "*") return false;
    return true;
}

// Whether a stored header may be kept under today's rules: shareable, and
// a Vary comes with its digest.
bool current_rules_hold(const HEADER *h) {
    if (!shareable(h)) return false;
    return vary_of(h).empty() || header_line_get(h, CACHE_VARIANT_FIELD) != nullptr;
}

// The name of a header line ("Name: value"), lower case; "" for none.
std::string line_name(const std::string &line) {
    size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : lower(header_trim_ows(line.substr(0, colon)));
}

// The lines of a header block without their line ends, up to the empty
// line: the status line first.
std::vector<std::string> block_lines(const char *text) {
    std::vector<std::string> out;
    const char *p = text;
    for (size_t n = 0; *p != '\0' && n < (size_t)HEADER_MAX; n++) {
        const char *nl = strchr(p, '\n');
        size_t len = nl != nullptr ? (size_t)(nl - p) : strlen(p);
        std::string line(p, len);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() && !out.empty()) break;
        out.push_back(std::move(line));
        if (nl == nullptr) break;
        p = nl + 1;
    }
    return out;
}

}  // namespace

bool cache_storable(const HEADER *request, const HEADER *response) {
    if (response == nullptr) return false;
    if (request != nullptr && request->cache_control != nullptr &&
        header_list_directive(request->cache_control, "no-store"))
        return false;
    return shareable(response);
}

std::string cache_variant_digest(CONNECTION_T *conn, const char *vary) {
    std::unique_ptr<HEADER, void (*)(HEADER *)> req(http_header_dup(conn->request), http_header_free);
    std::string sent;
    if (req != nullptr) {
        // The coding asked of the server is chosen after the lookup; it is
        // made here as the dispatch makes it, so that the lookup and the
        // stored response see the same request.
        int compressin = general_section != nullptr ? general_section->compressin_get(conn) : 0;
        if (compressin != 1)
            header_set(&req->accept_encoding, nullptr);
        else if (!accepts_encoded_content(conn))
            header_set(&req->accept_encoding, "gzip, deflate");
        Filebuf buf;
        if (header_send_filebuf(&buf, req.get(), conn, HEADER_KIND_ORIGIN) && buf.data != nullptr)
            sent.assign(buf.data, (size_t)buf.size);
    }
    std::vector<std::string> lines = block_lines(sent.c_str());
    std::string text;
    for (const std::string &member : header_list_members(vary)) {
        const std::string name = lower(member);
        std::string value;
        bool present = false;
        for (size_t i = 1; i < lines.size(); i++) {
            if (line_name(lines[i]) != name) continue;
            std::string v = header_trim_ows(lines[i].substr(lines[i].find(':') + 1));
            value += (present ? ", " : "") + v;
            present = true;
        }
        text += name + (present ? "=" + value : " absent") + "\n";
    }
    char digest[33];
    md5_string(text.c_str(), digest);
    return digest;
}

bool cache_variant_matches(CONNECTION_T *conn, const CACHEMAP *object) {
    const HEADER *h = object->header;
    if (h == nullptr) return true;
    // The lookup that gave the object read its header's dates, and with
    // them its Vary; the header does not change while the object is held.
    if (object->dated != h) {
        const std::string vary = vary_of(h);
        if (vary.empty()) return true;
        const char *stored = header_line_get(h, CACHE_VARIANT_FIELD);
        return stored != nullptr && header_trim_ows(stored) == cache_variant_digest(conn, vary.c_str());
    }
    if (object->vary.empty()) return true;
    return object->has_variant && object->variant == cache_variant_digest(conn, object->vary.c_str());
}

std::string cache_stored_text(CONNECTION_T *conn, const HEADER *response) {
    // Lines kept to one hop are never stored.
    std::string text = header_storable_text(response->raw);
    const std::string vary = vary_of(response);
    if (vary.empty() || text.empty() || text.back() != '\n') return text;
    // Before the empty line that ends the block.
    size_t at = text.size() - 1;
    while (at > 0 && text[at - 1] == '\r') at--;
    if (at == 0 || text[at - 1] != '\n') return text;
    text.insert(at, std::string(CACHE_VARIANT_FIELD) + ": " + cache_variant_digest(conn, vary.c_str()) + "\r\n");
    return text;
}

std::string cache_strip_reserved(const char *text) {
    const std::string reserved = lower(CACHE_VARIANT_FIELD);
    std::string out;
    const char *p = text;
    bool first = true;
    // Each round takes one line of the block; the rest after it is kept.
    while (*p != '\0') {
        const char *nl = strchr(p, '\n');
        size_t len = nl != nullptr ? (size_t)(nl - p) + 1 : strlen(p);
        std::string line(p, len);
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        if (!first && bare.empty()) {
            out.append(p);
            return out;
        }
        if (first || line_name(bare) != reserved) out += line;
        first = false;
        p += len;
    }
    return out;
}

std::string cache_merge_not_modified(const char *stored, const HEADER *not_modified) {
    // Fields of the stored response itself, of this hop, or of the
    // proxy: a 304 never changes them.
    std::set<std::string> kept = {"content-length", "content-encoding", "transfer-encoding", "connection",
                                  "keep-alive", "proxy-connection", "te", "trailer", "upgrade",
                                  "proxy-authenticate", "proxy-authentication-info",
                                  lower(CACHE_VARIANT_FIELD)};
    std::vector<std::string> named;
    field_members(not_modified, "Connection", &named);
    for (const std::string &n : named) kept.insert(lower(n));
    std::set<std::string> replaced;
    std::string fresh;
    for (const HTTP_HEADER &line : not_modified->headers) {
        const std::string name = lower(line.name);
        if (kept.count(name) != 0) continue;
        replaced.insert(name);
        fresh += line.name + ": " + line.value + "\r\n";
    }
    std::vector<std::string> lines = block_lines(stored);
    std::string out;
    for (size_t i = 0; i < lines.size(); i++)
        if (i == 0 || replaced.count(line_name(lines[i])) == 0) out += lines[i] + "\r\n";
    return out + fresh + "\r\n";
}

// ---- journals and deferred disk work ----

// One entry of a journal's queue: lines to append, or a whole new journal
// that replaces everything queued before it.
struct JournalItem {
    bool rewrite = false;
    std::string text;
};

// A store's journal file.  Lines are queued under the cache mutex, so the
// queue keeps the order of the changes, and written in that order by
// whoever flushes it, with no cache lock held.
struct CacheJournal {
    std::string directory;
    // The file's one writer at a time (LK_OBJECT); what follows is its own.
    pthread_mutex_t io = PTHREAD_MUTEX_INITIALIZER;
    int fd = -1;                  // open for appending; -1 closed
    bool broken_line = false;     // the file's last line lacks its newline
    // The queue (LK_INTERNAL): filled under the cache mutex, emptied under io.
    pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<JournalItem> queue;

    explicit CacheJournal(std::string dir) : directory(std::move(dir)) {}
    ~CacheJournal() {
        if (fd != -1) close(fd);
    }
    CacheJournal(const CacheJournal &) = delete;
    CacheJournal &operator=(const CacheJournal &) = delete;
};

// Disk work queued under the cache mutex and done after it is let go.
struct CacheDeferred {
    struct Times {
        std::string path;
        time_t atime, mtime;
    };
    struct Pages {
        char *addr;
        uint64_t len;
    };
    std::vector<std::shared_ptr<CacheJournal>> journals;
    std::vector<Times> times;
    std::vector<Pages> unmaps;
    std::vector<int> closes;

    bool empty() const { return journals.empty() && times.empty() && unmaps.empty() && closes.empty(); }
    void take(CacheDeferred &from) {
        journals.swap(from.journals);
        times.swap(from.times);
        unmaps.swap(from.unmaps);
        closes.swap(from.closes);
    }
};

namespace {

// Appends lines to the journal's file, opening it first.  Under io.
void journal_append_io(CacheJournal *j, const std::string &lines) {
    if (lines.empty()) return;
    if (j->fd == -1) {
        std::string path = j->directory + "/journal";
        int fd = s_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        putlog(LOG_CACHE, "opened new %s/journal [%d]", j->directory.c_str(), fd);
        // A journal that cannot be opened loses the lines, without a word.
        if (fd == -1) return;
        j->fd = fd;
        // A line cut by a crash or a full disk is ended before the next
        // one, so that the two never run together.
        struct stat st;
        char last = '\n';
        j->broken_line = fstat(fd, &st) == 0 && st.st_size > 0 &&
                         pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    }
    const std::string text = j->broken_line ? "\n" + lines : std::string();
    const std::string &out = j->broken_line ? text : lines;
    ssize_t w = write(j->fd, out.data(), out.size());
    if (w == -1) {
        log_syscall("write", errno, "journal_add", "cache: failed to write to [%d] %s/journal", j->fd,
                    j->directory.c_str());
    } else if ((size_t)w < out.size()) {
        putlog(LOG_ERROR, "cache: failed to write to [%d] %s/journal: %zd of %zu bytes written", j->fd,
               j->directory.c_str(), w, out.size());
        j->broken_line = true;
    } else {
        j->broken_line = false;
    }
}

// Makes the journal's lines durable and closes it.  Under io.
void journal_close_io(CacheJournal *j) {
    if (j->fd == -1) return;
    fsync(j->fd);
    close(j->fd);
    j->fd = -1;
    j->broken_line = false;
}

// Replaces the journal with text by way of "journal.new".  false when the
// new journal could not be written whole: the old one stays.  Under io.
bool journal_replace_io(CacheJournal *j, const std::string &text) {
    std::string fresh = j->directory + "/journal.new";
    std::string path = j->directory + "/journal";
    FILE *f = s_fopen(fresh.c_str(), "w+e");
    if (f == nullptr) return false;
    putlog(LOG_CACHE, "writing journal for %s", j->directory.c_str());
    bool ok = text.empty() || fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
    int e = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        // The old journal still lists every object: keep it.
        errno = e;
        log_syscall("write", e, "journal_write", "cache: unable to write journal for %s",
                    j->directory.c_str());
        unlink(fresh.c_str());
        return false;
    }
    journal_close_io(j);
    // One rename replaces the old journal: at every moment one complete
    // journal exists under its name.
    if (rename(fresh.c_str(), path.c_str()) == -1)
        log_syscall("rename", errno, "journal_write", "cache: unable to rename journal for %s",
                    j->directory.c_str());
    else
        directory_sync(j->directory);
    return true;
}

// Writes what the queue holds, in order.  Under io.
void journal_write_items(CacheJournal *j, std::vector<JournalItem> &items) {
    size_t last_rewrite = items.size();
    for (size_t i = 0; i < items.size(); i++)
        if (items[i].rewrite) last_rewrite = i;
    size_t from = 0;
    if (last_rewrite < items.size()) {
        // The new journal holds the state every earlier line recorded; when
        // it cannot be written, those lines go to the old one after all.
        if (journal_replace_io(j, items[last_rewrite].text)) from = last_rewrite + 1;
    }
    std::string lines;
    for (size_t i = from; i < items.size(); i++)
        if (!items[i].rewrite) lines += items[i].text;
    journal_append_io(j, lines);
}

// Empties the journal's queue onto its file.  With wait false a flush
// already under way in another thread is left to take these lines too.
void journal_flush_one(CacheJournal *j, bool wait) {
    // Bounded: each round takes what was queued before it.
    for (int round = 0; round < 64; round++) {
        {
            std::optional<MutexGuard> io;
            if (wait) io.emplace(j->io, LK_OBJECT);
            else io.emplace(j->io, LK_OBJECT, MutexGuard::Try());
            if (!io->owns()) return;
            for (int batch = 0; batch < 64; batch++) {
                std::vector<JournalItem> items;
                {
                    MutexGuard q(j->queue_lock, LK_INTERNAL);
                    items.swap(j->queue);
                }
                if (items.empty()) break;
                journal_write_items(j, items);
            }
        }
        // Lines queued by a thread that found the writer busy are this
        // thread's to write: that thread left them here.
        MutexGuard q(j->queue_lock, LK_INTERNAL);
        if (j->queue.empty()) return;
    }
}

}  // namespace

// The cache mutex held for one operation.  Disk work queued meanwhile is
// taken along when the mutex is let go and done after.
class CacheSection::Region {
public:
    explicit Region(CacheSection &s) : s_(s) { g_.emplace(s.mutex, LK_SECTION); }
    ~Region() { release(); }
    // Leaves the queued disk work to the next operation (or the deletion
    // thread, within a second), which does it together with its own.
    void leave_work() { leave_ = true; }
    // Lets the mutex go and does the queued disk work.
    void release() {
        if (!g_) return;
        CacheDeferred work;
        if (!leave_ && !s_.deferred_->empty()) {
            work.take(*s_.deferred_);
            s_.deferred_waiting_ = false;
        }
        g_.reset();
        run(work);
    }
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;

private:
    CacheSection &s_;
    std::optional<MutexGuard> g_;
    bool leave_ = false;

    static void run(CacheDeferred &work) {
        for (const CacheDeferred::Pages &p : work.unmaps) {
            madvise(p.addr, p.len, MADV_DONTNEED);
            munmap(p.addr, p.len);
        }
        for (int fd : work.closes) close(fd);
        for (const CacheDeferred::Times &t : work.times) {
            struct utimbuf times;
            times.actime = t.atime;
            times.modtime = t.mtime;
            utime(t.path.c_str(), &times);  // only the eviction order suffers when this fails
        }
        for (const std::shared_ptr<CacheJournal> &j : work.journals) journal_flush_one(j.get(), false);
    }
};
// ---- records ----

CACHEMAP *cachemap_new(bool for_writing) {
    CACHEMAP *object = std::make_unique<CACHEMAP>().release();
    if (for_writing) {
        cond_init_monotonic(&object->cond);
        object->flags |= cond_ready;
        object->whole = false;
    }
    return object;
}

Store::Store(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[STORE_ENABLED].value;
    comment = f[STORE_COMMENT].text;
    profiles = f[STORE_PROFILES].strings;
    directory = f[STORE_DIRECTORY].text;
    size = f[STORE_SIZE].lvalue;
    free_extra = f[STORE_FREE_EXTRA].uvalue;
    verify_md5 = f[STORE_VERIFY_MD5].value;
    journal = std::make_shared<CacheJournal>(directory);
}

Refresh::Refresh(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[REFRESH_ENABLED].value;
    comment = f[REFRESH_COMMENT].text;
    profiles = f[REFRESH_PROFILES].strings;
    cacheable = f[REFRESH_CACHEABLE].value;
    min_lm_age = f[REFRESH_MIN_LM_AGE].uvalue;
    max_age = f[REFRESH_MAX_AGE].uvalue;
    max_age_without_expiry = f[REFRESH_MAX_AGE_WITHOUT_EXPIRY].uvalue;
    lm_factor = f[REFRESH_LM_FACTOR].uvalue;
}

// ---- section ----

CacheSection::CacheSection()
    : Section("cache", 1), cachemaplist(CACHE_CHAINS), deferred_(std::make_unique<CacheDeferred>()) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> number = {FIELD_INT};
    const std::initializer_list<int> bytes = {FIELD_UINT, FIELD_FILE_SIZE};
    const std::initializer_list<int> count = {FIELD_UINT};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(CACHE_FIELD_ENABLED, flag);
    require_global(CACHE_FIELD_SERVE_VIOLATIONS, flag);
    require_global(CACHE_FIELD_MEMORY_CACHE_SIZE, bytes);
    require_global(CACHE_FIELD_MEMORY_FREE_EXTRA, bytes);
    require_global(CACHE_FIELD_MINSIZE, bytes);
    require_global(CACHE_FIELD_MAXSIZE, bytes);
    require_global(CACHE_FIELD_PREFETCH_WINDOW, number);
    require_global(CACHE_FIELD_ICPPORT, number);
    require_global(CACHE_FIELD_ICPTIMEOUT, number);
    require_global(CACHE_FIELD_STORE_POLICY, {FIELD_INT, FIELD_STRING_SELECT_ONE});
    require_global(CACHE_FIELD_JOURNAL_LINES, count);
    require_global(CACHE_FIELD_CLEAN_INTERVAL, count);
    require_item(0, STORE_ENABLED, flag);
    require_item(0, STORE_COMMENT, text);
    require_item(0, STORE_PROFILES, {FIELD_STRING_LIST});
    require_item(0, STORE_DIRECTORY, text);
    require_item(0, STORE_SIZE, {FIELD_LONG_FILE_SIZE});
    require_item(0, STORE_FREE_EXTRA, bytes);
    require_item(0, STORE_VERIFY_MD5, flag);
    require_item(1, REFRESH_ENABLED, flag);
    require_item(1, REFRESH_COMMENT, text);
    require_item(1, REFRESH_PROFILES, {FIELD_STRING_LIST});
    require_item(1, REFRESH_CACHEABLE, flag);
    require_item(1, REFRESH_MIN_LM_AGE, count);
    require_item(1, REFRESH_MAX_AGE, count);
    require_item(1, REFRESH_MAX_AGE_WITHOUT_EXPIRY, count);
    require_item(1, REFRESH_LM_FACTOR, count);

    enabled = &globals[CACHE_FIELD_ENABLED].value;
    serve_violations = &globals[CACHE_FIELD_SERVE_VIOLATIONS].value;
    memory_cache_size = &globals[CACHE_FIELD_MEMORY_CACHE_SIZE].uvalue;
    memory_free_extra = &globals[CACHE_FIELD_MEMORY_FREE_EXTRA].uvalue;
    minsize = &globals[CACHE_FIELD_MINSIZE].uvalue;
    maxsize = &globals[CACHE_FIELD_MAXSIZE].uvalue;
    prefetch_window = &globals[CACHE_FIELD_PREFETCH_WINDOW].value;
    icpport = &globals[CACHE_FIELD_ICPPORT].value;
    icptimeout = &globals[CACHE_FIELD_ICPTIMEOUT].value;
    store_policy = &globals[CACHE_FIELD_STORE_POLICY].value;
    journal_lines = &globals[CACHE_FIELD_JOURNAL_LINES].uvalue;
    clean_interval = &globals[CACHE_FIELD_CLEAN_INTERVAL].uvalue;
    // These three take a value only from the configuration file; the text
    // follows, so that what is shown and saved is what runs.
    for (int f : {CACHE_FIELD_MEMORY_CACHE_SIZE, CACHE_FIELD_JOURNAL_LINES,
                  CACHE_FIELD_CLEAN_INTERVAL}) {
        globals[f].uvalue = 0;
        globals[f].text = "0";
    }

    last_clean = utc_time();
    VK_ASSERT(pthread_mutex_init(&unlink_lock, nullptr) == 0);
    cond_init_monotonic(&unlink_cond);
    cond_init_monotonic(&unlink_done);
    cond_init_monotonic(&busy_cond);
    // Nothing is cached during the first three minutes: the configuration
    // and the first requests settle first.
    next_cache_set(utc_time() + 60);
}

CacheSection::~CacheSection() {
    {
        MutexGuard g(mutex, LK_SECTION);
        for (std::list<CACHEMAP *> &chain : cachemaplist) {
            for (CACHEMAP *object : chain) {
                if (object->flags & CACHE_MEM) mem_delete(object);
                cache_free(object);
            }
            chain.clear();
        }
        for (Store &s : stores) journal_close_locked(&s);
    }
    // What the last operations queued, with nobody left to take it.
    Region last(*this);
    last.release();
    pthread_cond_destroy(&busy_cond);
    pthread_cond_destroy(&unlink_cond);
    pthread_cond_destroy(&unlink_done);
    pthread_mutex_destroy(&unlink_lock);
}

void CacheSection::update() {
    for (Store &s : stores) journal_close_locked(&s);
    std::list<Store> fresh_stores;
    for (const Item &item : subsections[0].items) fresh_stores.emplace_back(item);
    std::list<Refresh> fresh_refreshes;
    for (const Item &item : subsections[1].items) fresh_refreshes.emplace_back(item);
    // The old stores live until the objects are detached from them.
    std::list<Store> old;
    old.swap(stores);
    stores.swap(fresh_stores);
    refreshes.swap(fresh_refreshes);
    stores_update();
}

int CacheSection::icpport_get() const { return atomic_read(icpport); }
int CacheSection::icptimeout_get() const { return atomic_read(icptimeout); }

time_t CacheSection::interval() const {
    return *clean_interval != 0 ? (time_t)*clean_interval : (time_t)CACHE_CLEAN_INTERVAL_DEFAULT;
}

// Budget minus headroom, wrapping at 32 bits as the settings are 32-bit.
uint32_t CacheSection::memory_target() const {
    return (uint32_t)(*memory_cache_size - *memory_free_extra);
}

bool CacheSection::memory_over() const { return memory_bytes > *memory_cache_size; }

// Flags that readers following a writer wait on change under the object's
// lock too, and wake them.
void CacheSection::set_flags_locked(CACHEMAP *object, unsigned set, unsigned clear) {
    {
        MutexGuard o(object->lock, LK_OBJECT);
        object->flags = (object->flags | set) & ~clear;
    }
    if (object->flags & cond_ready) pthread_cond_broadcast(&object->cond);
}

void CacheSection::log_memory_line_locked() {
    putlog(LOG_ERROR,
           "cache: memory: %d objects, %" PRIu64 " bytes, Memory cache size: %u bytes, Memory free "
           "extra: %u bytes",
           memory_objects, memory_bytes, *memory_cache_size, *memory_free_extra);
}

void CacheSection::log_memory_line() {
    Region r(*this);
    log_memory_line_locked();
}

void CacheSection::clean_test_locked(const CACHEMAP *object) {
    if ((object->store != nullptr && object->store->over()) || memory_over()) clean();
}

// ---- table ----

CACHEMAP *CacheSection::hash_find(const char *key) const {
    if (key == nullptr) return nullptr;
    for (CACHEMAP *object : cachemaplist[hash_key(CACHE_CHAINS, key)])
        if (strcmp(object->key, key) == 0) return object;
    return nullptr;
}

void CacheSection::hash_add(CACHEMAP *object) {
    cachemaplist[hash_key(CACHE_CHAINS, object->key)].push_back(object);
}

void CacheSection::hash_remove(CACHEMAP *object) {
    int i = hash_key(CACHE_CHAINS, object->key);
    std::list<CACHEMAP *> &chain = cachemaplist[i];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (*it == object) {
            chain.erase(it);
            return;
        }
    }
    putlog(LOG_ERROR, "cache: cachemaplist[%d]: NULL", i);
}

int CacheSection::exists(const char *key) {
    Region r(*this);
    return hash_find(key) != nullptr ? 1 : 0;
}

// ---- memory ----

void CacheSection::mem_delete(CACHEMAP *object) {
    // Only mapped objects have pages to give back.
    VK_ASSERT((object->flags & CACHE_MEM) && object->addr != nullptr);
    if (object->flags & cond_ready) {
        pthread_cond_destroy(&object->cond);
        object->flags &= ~cond_ready;
    }
    http_header_free(object->header);
    object->header = nullptr;
    object->dated = nullptr;
    object->ruled = nullptr;
    // Nobody holds the object, so nobody reads the pages any more; they go
    // back once the mutex is let go.
    deferred_->unmaps.push_back({object->addr, object->len});
    deferred_waiting_ = true;
    memory_bytes = memory_bytes >= object->size ? memory_bytes - object->size : 0;
    memory_objects--;
    object->flags &= ~CACHE_MEM;
    object->addr = nullptr;
    object->len = 0;
    perf_deleted();
}

void CacheSection::cache_free(CACHEMAP *object) {
    if (object == nullptr) return;
    if (object->fd != -1) {
        deferred_->closes.push_back(object->fd);
        deferred_waiting_ = true;
    }
    if (object->flags & cond_ready) pthread_cond_destroy(&object->cond);
    pthread_mutex_destroy(&object->lock);
    http_header_free(object->header);
    free(object->key);
    delete object;
}

// Makes room in the mapping (and file) for n more bytes; size stays.  The
// writer's own work: the file grows without a lock, and the mapping moves
// under the object's lock, where readers copy from it.  Returns the
// mapping's length, or -1 when the store is full.
int64_t CacheSection::reserve(CACHEMAP *object, uint64_t n) {
    if (n > 0 && object->size + n <= object->len && object->addr != nullptr) return (int64_t)object->len;
    uint64_t newlen;
    if (n == 0) {
        // A mapping cannot be empty: an object without bytes keeps its pages.
        newlen = object->size;
        if (newlen == 0 || newlen == object->len) return (int64_t)object->len;
    } else {
        uint64_t need = object->size + n;
        const HEADER *h = object->header;
        uint64_t declared = 0;
        if (h != nullptr && (h->flags & HEADER_HAS_LENGTH) && h->content_length >= 0)
            declared = object->start + (uint64_t)h->content_length;
        if (declared >= need && declared - need <= kPreallocAhead) newlen = declared;
        else newlen = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
    }
    if (object->fd != -1) {
        if (n == 0) {
            if (ftruncate(object->fd, (off_t)newlen) == -1) {
                int e = errno;
                char b[128];
                LOG_SYSCALL("ftruncate", "cache: unable to resize memory map");
                putlog(LOG_ADVICE, "ftruncate error: %d [%s] Please check system memory configuration",
                       e, strerror_r(e, b, sizeof b));
                log_memory_line();
                VK_FATAL();
            }
        } else {
            // Reserving the blocks now turns a full disk into an answer here
            // instead of a fault when the mapping is written.
            int e = posix_fallocate(object->fd, 0, (off_t)newlen);
            if (e != 0) {
                char b[128];
                if (no_space(e)) {
                    putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", e,
                           strerror_r(e, b, sizeof b), store_directory_of(object->path).c_str());
                    return -1;
                }
                errno = e;
                LOG_SYSCALL("ftruncate", "cache: unable to resize memory map");
                putlog(LOG_ADVICE, "ftruncate error: %d [%s] Please check system memory configuration",
                       e, strerror_r(e, b, sizeof b));
                log_memory_line();
                VK_FATAL();
            }
        }
    }
    const char *failed = nullptr;
    int e = 0;
    {
        MutexGuard o(object->lock, LK_OBJECT);
        void *p;
        if (object->addr != nullptr) {
            p = p_mremap(object->addr, object->len, newlen, 0);
            if (p == MAP_FAILED) failed = "p_mremap";
        } else {
            p = object->fd != -1
                    ? mmap(nullptr, newlen, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0)
                    : mmap(nullptr, newlen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) failed = "mmap";
        }
        e = errno;
        if (failed == nullptr) {
            object->addr = static_cast<char *>(p);
            object->len = newlen;
        }
    }
    if (failed != nullptr) {
        char b[128];
        errno = e;
        LOG_SYSCALL(failed, "cache: unable to create memory map");
        putlog(LOG_ADVICE, "%s error: %d [%s] Please check system memory configuration", failed, e,
               strerror_r(e, b, sizeof b));
        log_memory_line();
        VK_FATAL();
    }
    if (object->size > 0 && madvise(object->addr, object->size, MADV_WILLNEED) == -1) {
        LOG_SYSCALL("madvise", "cache: unable to create memory map");
        log_memory_line();
    }
    return (int64_t)object->len;
}

int64_t CacheSection::resize(CACHEMAP *object, unsigned n) {
    if (reserve(object, n) == -1) return -1;
    MutexGuard o(object->lock, LK_OBJECT);
    object->size += n;
    return (int64_t)object->size;
}

// ---- files ----

int CacheSection::filename(const CACHEMAP *object, char *buf, int size) const {
    int sub = hash_key(256, object->key);
    char digest[33];
    md5_string(object->key, digest);
    snprintf(buf, (size_t)size, "%s/%.2x/%s",
             object->store != nullptr ? object->store->directory.c_str() : "", sub, digest);
    return sub;
}

// The object's file path, worked out once.  Mutex held; the object has a
// store.
const std::string &CacheSection::path_of_locked(CACHEMAP *object) {
    if (object->path.empty()) {
        char path[1024];
        filename(object, path, sizeof path);
        object->path = path;
    }
    return object->path;
}

namespace {

// How the writer's first append found the object's file.
enum FileOutcome {
    FILE_NONE,       // no store: memory only
    FILE_MADE,       // created: fd holds it
    FILE_FULL,       // the disk is full: the object is dropped
    FILE_FAILED,     // could not be made: memory only
};

}  // namespace

// Creates the file of a new object at its first append: the writer's own
// work, without any lock.  diskfull tells whether a full disk was seen.
static FileOutcome file_create(CacheSection *s, CACHEMAP *object, bool *diskfull) {
    *diskfull = false;
    const std::string &path = object->path;
    const std::string store = store_directory_of(path);
    std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0755) == -1) {
        int e = errno;
        if (e == ENOSPC) {
            putlog(LOG_ERROR, "cache: disk is full for store: %s", store.c_str());
            *diskfull = true;
        } else if (e != EEXIST) {
            putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s",
                   store.c_str());
        }
    }
    // A deletion still pending for an earlier object of the key must not
    // remove the new file; one under way is waited for.
    if (!s->unlink_list_zap(path.c_str())) {
        putlog(LOG_ERROR, "cache: %s is still being deleted, object kept in memory only", path.c_str());
        return FILE_FAILED;
    }
    // A file left by an earlier object starts again from nothing: the
    // mapping code sets its length.
    int fd = s_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        int e = errno;
        char b[128];
        if (no_space(e)) {
            putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", e, strerror_r(e, b, sizeof b),
                   store.c_str());
            *diskfull = true;
            return FILE_FULL;
        }
        putlog(LOG_ERROR, "cache: [%d:%s] failed to create object in %s", e, strerror_r(e, b, sizeof b),
               store.c_str());
        return FILE_FAILED;
    }
    MutexGuard o(object->lock, LK_OBJECT);
    object->fd = fd;
    return FILE_MADE;
}

void CacheSection::disk_delete(CACHEMAP *object) {
    // Only an unmapped object with a file in a store has a file to drop.
    VK_ASSERT((object->flags & CACHE_DISK) && !(object->flags & CACHE_MEM) &&
              object->store != nullptr);
    Store *s = object->store;
    if (!s->directory.empty()) unlink_list_add(path_of_locked(object).c_str());
    s->used = s->used >= object->size ? s->used - object->size : 0;
    s->entries--;
    object->flags &= ~CACHE_DISK;
}

bool CacheSection::md5_wanted(const CACHEMAP *object) const {
    return object->store != nullptr && object->store->verify_md5 == 1;
}

int CacheSection::md5_check(CACHEMAP *object, const char *got) {
    if (!md5_wanted(object) || got == nullptr || got[0] == '\0') {
        s_strncpy(object->md5, "0", sizeof object->md5);
        return 1;
    }
    // A body still being written has no digest yet: recording one now would
    // fail the finished object at its next lookup.
    if (object->flags & CACHE_WRITING) return 1;
    if (object->md5[0] == '0') {
        s_strncpy(object->md5, got, sizeof object->md5);
        return 1;
    }
    if (strcmp(object->md5, got) == 0) return 1;
    putlog(LOG_ERROR, "cache: md5 mismatch, expected: %s got: %s", object->md5, got);
    return 0;
}

// The file's times follow the object's, set once the mutex is let go; a
// file that has them already is left alone.
void CacheSection::times_queue_locked(CACHEMAP *object) {
    if (object->store == nullptr) return;
    if (object->file_atime == object->atime && object->file_mtime == object->mtime) return;
    object->file_atime = object->atime;
    object->file_mtime = object->mtime;
    deferred_->times.push_back({path_of_locked(object), object->atime - gmtoffset, object->mtime - gmtoffset});
    deferred_waiting_ = true;
}

void CacheSection::touch_locked(CACHEMAP *object, int also_mtime) {
    object->atime = utc_time();
    if (also_mtime == 1) object->mtime = object->atime;
    times_queue_locked(object);
    journal_add(object);
}

void CacheSection::touch(CACHEMAP *object, int also_mtime) {
    Region r(*this);
    touch_locked(object, also_mtime);
}

void CacheSection::validated(CACHEMAP *object) {
    Region r(*this);
    object->flags &= ~CACHE_VALIDATE;
    touch_locked(object, 1);
}

// ---- journal ----

// The store's journal is to be flushed once the mutex is let go.
void CacheSection::journal_note_locked(Store *s) {
    for (const std::shared_ptr<CacheJournal> &j : deferred_->journals)
        if (j == s->journal) return;
    deferred_->journals.push_back(s->journal);
    deferred_waiting_ = true;
}

bool CACHEMAP::JournalMark::operator==(const JournalMark &o) const {
    return store == o.store && flags == o.flags && size == o.size && mtime == o.mtime &&
           atime == o.atime && min_lm_age == o.min_lm_age && max_age == o.max_age &&
           max_age_without_expiry == o.max_age_without_expiry && lm_factor == o.lm_factor &&
           strcmp(md5, o.md5) == 0;
}

int CacheSection::journal_add(CACHEMAP *object) {
    Store *s = object->store;
    if (s == nullptr) return 1;
    uint64_t size;
    {
        // A writer publishes its size under the object's lock.
        MutexGuard o(object->lock, LK_OBJECT);
        size = object->size;
    }
    // Hits within one second would each repeat the line before: the journal
    // loads the same either way, and such a line is not even formatted.
    CACHEMAP::JournalMark mark;
    mark.store = s;
    mark.flags = object->flags;
    mark.size = size;
    mark.mtime = object->mtime;
    mark.atime = object->atime;
    mark.min_lm_age = object->min_lm_age;
    mark.max_age = object->max_age;
    mark.max_age_without_expiry = object->max_age_without_expiry;
    mark.lm_factor = object->lm_factor;
    snprintf(mark.md5, sizeof mark.md5, "%s", object->md5);
    if (mark == object->journaled) return 1;
    object->journaled = mark;
    std::string line = format_line("%d\t%s\t%" PRIu64 "\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s\n",
                                   (int)object->flags, object->key, size,
                                   (unsigned long)object->mtime, (unsigned long)object->atime,
                                   (unsigned long)object->min_lm_age, (unsigned long)object->max_age,
                                   (unsigned long)object->max_age_without_expiry,
                                   (unsigned long)object->lm_factor, object->md5);
    if (line.empty()) {
        putlog(LOG_ERROR, "cache: journal line too long for %s/journal", s->directory.c_str());
        return 1;
    }
    {
        MutexGuard q(s->journal->queue_lock, LK_INTERNAL);
        std::vector<JournalItem> &queue = s->journal->queue;
        if (!queue.empty() && !queue.back().rewrite) queue.back().text += line;
        else queue.push_back({false, std::move(line)});
    }
    journal_note_locked(s);
    s->lines++;
    unsigned limit = *journal_lines != 0 ? *journal_lines : CACHE_JOURNAL_LINES_DEFAULT;
    if (s->lines >= limit) journal_rewrite_locked(s);
    return 1;
}

// Every object of the store in the rewritten form, in table order.  Mutex
// held.
std::string CacheSection::journal_snapshot_locked(const Store *s) const {
    std::string text;
    for (const std::list<CACHEMAP *> &chain : cachemaplist) {
        for (CACHEMAP *o : chain) {
            if (o->store != s) continue;
            uint64_t size;
            {
                MutexGuard g(o->lock, LK_OBJECT);
                size = o->size;
            }
            text += rewritten_line(o, size);
        }
    }
    return text;
}

// Queues a rewrite of the store's journal (at most one per 30 s): the
// table's state now, which every line queued before it is part of.
void CacheSection::journal_rewrite_locked(Store *s) {
    time_t now = utc_time();
    if (s->last_rewrite != 0 && now - s->last_rewrite < kRewriteGap) return;
    std::string text = journal_snapshot_locked(s);
    {
        MutexGuard q(s->journal->queue_lock, LK_INTERNAL);
        s->journal->queue.push_back({true, std::move(text)});
    }
    journal_note_locked(s);
    s->lines = 0;
    s->last_rewrite = now;
}

void CacheSection::journal_write(Store *s) {
    journal_rewrite_locked(s);
    journal_flush_one(s->journal.get(), true);
}

// Writes what is queued and closes the journal, making its lines durable.
// Mutex held (update and the end).
void CacheSection::journal_close_locked(Store *s) {
    journal_flush_one(s->journal.get(), true);
    MutexGuard io(s->journal->io, LK_OBJECT);
    journal_close_io(s->journal.get());
    s->lines = 0;
}

void CacheSection::journals_locked(std::vector<std::shared_ptr<CacheJournal>> *out) {
    for (Store &s : stores) out->push_back(s.journal);
}

void CacheSection::journal_flush() {
    std::vector<std::shared_ptr<CacheJournal>> journals;
    {
        Region r(*this);
        journals_locked(&journals);
    }
    for (const std::shared_ptr<CacheJournal> &j : journals) journal_flush_one(j.get(), true);
}

// Takes an object out of the table and frees it, with its memory copy and
// (queue_file) its file; the store's counters are left alone.
void CacheSection::remove_unheld_locked(CACHEMAP *object, bool queue_file) {
    hash_remove(object);
    if (object->flags & CACHE_MEM) mem_delete(object);
    if (queue_file && (object->flags & CACHE_DISK) && object->store != nullptr &&
        !object->store->directory.empty())
        unlink_list_add(path_of_locked(object).c_str());
    cache_free(object);
}
void CacheSection::journal_read(Store *s) {
    std::string path = journal_path(*s, "journal");
    FILE *f = s_fopen(path.c_str(), "re");
    if (f == nullptr) {
        path = journal_path(*s, "journal.new");
        f = s_fopen(path.c_str(), "re");
    }
    if (f == nullptr) {
        putlog(LOG_WARNING, "cache: journal is missing for store: %s, all cached objects have been lost",
               s->directory.c_str());
        return;
    }
    LOG_DEBUGF("cache: reading journal for store: %s", s->directory.c_str());
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int damaged = 0;
    // Ends with the file.
    while ((n = getline(&line, &cap, f)) != -1) {
        // A line without its newline was cut by a crash; one longer than a
        // line can be was never written whole.
        if (n == 0 || line[n - 1] != '\n' || n >= kJournalLineMax) {
            damaged++;
            continue;
        }
        std::vector<std::string> p = split_tabs(line, (size_t)n - 1);
        if (p.empty()) continue;
        unsigned flags = 0;
        uint64_t size = 0;
        time_t mtime = 0, atime = 0;
        unsigned fresh[4] = {0, 0, 0, 0};
        bool ok = p.size() > 4 && p.size() <= 10 && parse_flags(p[0], &flags) &&
                  parse_u64(p[2], &size) && parse_time(p[3], &mtime) && parse_time(p[4], &atime);
        if (ok && p.size() >= 9)
            for (int i = 0; i < 4 && ok; i++) ok = parse_u32(p[5 + i], &fresh[i]);
        if (ok && p.size() == 10) ok = is_digest(p[9]);
        if (!ok) {
            damaged++;
            continue;
        }
        const char *key = p[1].c_str();
        CACHEMAP *object = hash_find(key);
        if (object != nullptr) {
            if (object->refcount > 0) continue;
            if (object->store != nullptr && object->store != s && mtime < object->mtime) continue;
            // A memory copy of another size than the line's would be read
            // past its end: the next lookup maps the file again.
            if ((object->flags & CACHE_MEM) && object->size != size) mem_delete(object);
        } else {
            object = cachemap_new(false);
            object->store = s;
            object->key = xstrdup(key);
            hash_add(object);
        }
        object->size = size;
        // Whether a condition and a mapping exist is the record's own fact,
        // whatever the line says.
        object->flags = (flags & ~(cond_ready | CACHE_MEM)) | (object->flags & (cond_ready | CACHE_MEM));
        object->atime = atime;
        object->mtime = mtime;
        // Nobody holds the object, so nobody reads its path now.
        if (object->store != s) object->path.clear();
        object->store = s;
        if (p.size() < 9) {
            select_refresh(nullptr, object);
        } else {
            object->min_lm_age = fresh[0];
            object->max_age = fresh[1];
            object->max_age_without_expiry = fresh[2];
            object->lm_factor = fresh[3];
        }
        if (p.size() == 10) s_strncpy(object->md5, p[9].c_str(), sizeof object->md5);
    }
    free(line);
    fclose(f);
    if (damaged > 0)
        putlog(LOG_WARNING, "cache: %d damaged journal lines ignored in store: %s", damaged,
               s->directory.c_str());

    for (std::list<CACHEMAP *> &chain : cachemaplist) {
        for (auto it = chain.begin(); it != chain.end();) {
            CACHEMAP *object = *it++;
            if (object->store != s || object->refcount > 0) continue;
            bool mapped = object->addr != nullptr;
            if (object->flags & cond_ready) pthread_cond_destroy(&object->cond);
            object->flags &= ~kLoadClear;
            if (mapped) object->flags |= CACHE_MEM;
            if ((object->flags & kLoadState) == CACHE_DISK) {
                s->entries++;
                s->used += object->size;
                continue;
            }
            LOG_DEBUGF("cache: object %s final state was invalid: %d", object->key,
                       (int)object->flags);
            remove_unheld_locked(object, true);
        }
    }
}

void CacheSection::stores_update() {
    for (std::list<CACHEMAP *> &chain : cachemaplist) {
        for (auto it = chain.begin(); it != chain.end();) {
            CACHEMAP *object = *it++;
            if (object->store == nullptr) continue;
            if ((object->flags & CACHE_MEM) || object->refcount > 0) {
                object->flags &= ~CACHE_DISK;
                object->store = nullptr;
            } else {
                remove_unheld_locked(object, false);
            }
        }
    }
    for (Store &s : stores) {
        bool open;
        {
            MutexGuard io(s.journal->io, LK_OBJECT);
            open = s.journal->fd != -1;
        }
        if (open) {
            journal_close_locked(&s);
            s.last_rewrite = 0;
        }
        if (s.directory.empty()) continue;
        s.used = 0;
        s.entries = 0;
        journal_read(&s);
        journal_write(&s);
    }
}


// ---- opening ----

// What a lookup does without the mutex, and what it found there.
struct CacheSection::LookupPlan {
    bool early = false;        // a download whose client got the progress page: as it is
    bool ready = false;        // nothing to do without the mutex: the checks follow at once
    bool map = false;          // the file is to be mapped
    bool parse = false;        // the stored header is to be parsed
    bool digest = false;       // the bytes' digest is to be computed
    std::string path;          // the file, for map
    const char *addr = nullptr;  // the mapping, when mapped already
    uint64_t size = 0;
    // Found without the mutex.
    char *mapped = nullptr;    // the new mapping of the file, or null
    struct stat st {};
    bool madvise_failed = false;
    HEADER *header = nullptr;  // owned until installed
    unsigned start = 0;
    char got[33] = "";
};

// What a create worked out before the mutex.
struct CacheSection::CreatePlan {
    HEADER *header = nullptr;  // owned until installed
    unsigned text_len = 0;
};

void CacheSection::refuse_pause_locked(time_t now) {
    if (memory_bytes > memory_target() && now < last_clean + interval() + 60)
        next_cache_set(last_clean + interval() + 120);
}

// Finds key's object for a lookup and takes the caller's reference, or
// gives null; plan says what remains to be done without the mutex.
CACHEMAP *CacheSection::lookup_find_locked(const char *key, time_t now, LookupPlan *plan) {
    CACHEMAP *o = hash_find(key);
    if (o == nullptr) return nullptr;
    if (o->busy) {
        // Another lookup is mapping the file, or the creator is storing the
        // header: wait for it, holding the object so that nothing frees it
        // meanwhile.  A file system that hangs turns this into a miss.
        o->refcount++;
        for (int i = 0; i < 30 && o->busy; i++) {
            timespec t = deadline_in(kWaitSliceMs);
            cond_timedwait(&busy_cond, &t);
        }
        o->refcount--;
        if (o->refcount == 0 && (o->flags & CACHE_INVALID)) {
            invalidate_locked(o);
            return nullptr;
        }
        if (o->busy) return nullptr;
    }
    if (o->flags & CACHE_INVALID) {
        LOG_DEBUGF("cache: object is invalid");
        return nullptr;
    }
    if ((o->flags & CACHE_PREFETCHED) && now - o->mtime > *prefetch_window) o->flags &= ~CACHE_PREFETCHED;
    const unsigned f = o->flags;
    if ((f & CACHE_WRITING) && (f & CACHE_BUFFERWAIT)) {
        o->refcount++;
        plan->early = true;
        return o;
    }
    if (f & CACHE_WRITING) {
        // Followed as it is written: nothing to map, no digest yet.
        o->refcount++;
        plan->ready = true;
        return o;
    }
    if (f & CACHE_MEM) {
        o->refcount++;
        plan->parse = o->header == nullptr;
        plan->digest = md5_wanted(o);
        plan->addr = o->addr;
        plan->size = o->size;
        plan->ready = !plan->parse && !plan->digest;
        return o;
    }
    if (o->store == nullptr) {
        putlog(LOG_ERROR, "cache: failed to open cache file: %s", o->key);
        release_locked(o);
        return nullptr;
    }
    // Only a complete object that nobody holds lives on disk alone.
    VK_ASSERT((f & CACHE_DISK) && o->addr == nullptr && o->fd == -1 && o->refcount == 0);
    o->refcount++;
    o->busy = true;
    plan->map = true;
    plan->parse = o->header == nullptr;
    plan->digest = md5_wanted(o);
    plan->path = path_of_locked(o);
    return o;
}

// Maps the file, parses the stored header and computes the digest, as the
// plan says: the disk and the bytes, without any lock.  The caller holds
// the object, complete, so its bytes stay as they are.
void CacheSection::lookup_prepare(CACHEMAP *object, LookupPlan *plan) {
    const char *base = plan->addr;
    uint64_t size = plan->size;
    if (plan->map) {
        base = nullptr;
        size = 0;
        int fd = s_open(plan->path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd != -1) {
            if (fstat(fd, &plan->st) == -1) {
                LOG_SYSCALL("fstat", "unable to return information about %s", plan->path.c_str());
            } else if (plan->st.st_size > 0) {
                // An empty file (cut by a crash) cannot be mapped and holds no object.
                void *p = mmap(nullptr, (size_t)plan->st.st_size, PROT_READ, MAP_SHARED, fd, 0);
                if (p == MAP_FAILED) {
                    LOG_SYSCALL("mmap", "cache: unable to create memory map");
                    log_memory_line();
                    VK_FATAL();
                }
                plan->mapped = static_cast<char *>(p);
                base = plan->mapped;
                size = (uint64_t)plan->st.st_size;
                if (madvise(p, (size_t)size, MADV_WILLNEED) == -1) {
                    LOG_SYSCALL("madvise", "cache: unable to create memory map");
                    plan->madvise_failed = true;
                }
            }
            close(fd);
        }
    }
    if (base == nullptr || size == 0) return;
    if (plan->parse) {
        // The mapping is not terminated: the parser works on a bounded copy.
        size_t n = size < (uint64_t)HEADER_MAX ? (size_t)size : (size_t)HEADER_MAX;
        std::string text(base, n);
        int start = header_block(text.c_str(), text.size());
        if (start > 0) {
            text.resize((size_t)start);
            plan->header = http_header_parse_response(text.c_str());
            if (plan->header != nullptr) plan->start = (unsigned)start;
        }
    }
    if (plan->digest) digest_of(base, size, plan->got);
}

// Gives the object what was found without the mutex.  Returns the object
// still held, or null (and the reference released) when its file could not
// be mapped, its digest failed or it went invalid meanwhile.
CACHEMAP *CacheSection::lookup_settle_locked(CACHEMAP *object, LookupPlan *plan, time_t now) {
    std::unique_ptr<HEADER, void (*)(HEADER *)> header(plan->header, http_header_free);
    plan->header = nullptr;
    if (plan->map) {
        object->busy = false;
        pthread_cond_broadcast(&busy_cond);
        if (plan->mapped == nullptr) {
            putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key);
            invalidate_locked(object);
            return nullptr;
        }
        object->mtime = plan->st.st_mtime + gmtoffset;
        object->atime = plan->st.st_atime + gmtoffset;
        object->file_mtime = object->mtime;
        object->file_atime = object->atime;
        uint64_t on_disk = (uint64_t)plan->st.st_size;
        if (on_disk != object->size) {
            putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
            if (Store *s = object->store)
                s->used = s->used + on_disk >= object->size ? s->used + on_disk - object->size : 0;
            object->size = on_disk;
            object->len = on_disk;
            journal_add(object);
        } else {
            object->len = object->size;
        }
        object->flags |= CACHE_MEM;
        object->addr = plan->mapped;
        memory_bytes += object->size;
        memory_objects++;
        perf_created();
        if (plan->madvise_failed) log_memory_line_locked();
    }
    if (object->flags & CACHE_INVALID) {
        // Dropped by someone else while it was being mapped.
        object->refcount--;
        if (object->refcount == 0) invalidate_locked(object);
        return nullptr;
    }
    if (plan->parse && object->header == nullptr) {
        object->header = header.release();
        object->start = object->header != nullptr ? plan->start : 0;
        object->dated = nullptr;
    }
    if (plan->digest && !md5_check(object, plan->got)) {
        invalidate_locked(object);
        return nullptr;
    }
    return object;
}

// The checks of a found object: returns it, or null with the reference
// released.
CACHEMAP *CacheSection::lookup_check_locked(CACHEMAP *object, int flags, time_t now) {
    if (object->flags & CACHE_INVALID) {
        LOG_DEBUGF("cache: uncachable: %s", object->key);
        return refuse_locked(object, now);
    }
    if ((object->flags & CACHE_DISCARD) && now > object->mtime + kDiscardAge) return refuse_locked(object, now);
    object->atime = now;
    if (object->start == 0 || object->header == nullptr || !cacheable2(object->header)) {
        putlog(LOG_ERROR, "cache: corrupt object: %s", object->key);
        return refuse_locked(object, now);
    }
    if (object->ruled != object->header) {
        object->ruled = object->header;
        object->rules_hold = current_rules_hold(object->header);
    }
    if (!object->rules_hold) {
        // Kept by an earlier build: no lookup may serve it any more.
        putlog(LOG_CACHE, "cache: dropped %s: stored under rules no longer in force", object->key);
        invalidate_locked(object);
        return nullptr;
    }
    check_header(object);
    if (!(flags & CACHE_OFFLINE) && (object->flags & CACHE_VIOLATION) && *serve_violations == 0) {
        close_locked(object);
        return nullptr;
    }
    return object;
}

// An existing object in the way of a create: false when it stays (invalid,
// held, or prefetched within the window); otherwise it is invalidated.
bool CacheSection::create_displace_locked(CACHEMAP *old, time_t now) {
    if (old->flags & CACHE_INVALID) {
        LOG_DEBUGF("cache: object is invalid");
        return false;
    }
    if ((old->flags & CACHE_PREFETCHED) && now - old->mtime > *prefetch_window)
        old->flags &= ~CACHE_PREFETCHED;
    if (old->refcount > 0 || (old->flags & CACHE_PREFETCHED)) {
        if (old->flags & CACHE_PREFETCHED)
            LOG_DEBUGF("cache: attempted to recreate cached file within prefetch window");
        return false;
    }
    LOG_DEBUGF("cache: recreating file");
    invalidate_locked(old);
    return true;
}

// A new object for writing, in the table, held by the caller.
CACHEMAP *CacheSection::create_insert_locked(CONNECTION_T *conn, const char *key, int flags, time_t now) {
    CACHEMAP *object = cachemap_new(true);
    // The caller's flags first: CACHE_FORCE keeps an object whatever the
    // rule's cacheable flag says.
    object->flags |= (unsigned)flags & kCreateFlags;
    select_refresh(conn, object);
    object->key = xstrdup(key);
    object->mtime = now;
    object->refcount = 1;
    hash_add(object);
    return object;
}

// Whether a new object may be written: its rule caches, its header is a
// whole cacheable response, its declared length fits maxsize.  Chooses its
// store.
bool CacheSection::create_admit_locked(CACHEMAP *object, CONNECTION_T *conn, CreatePlan *plan, time_t now) {
    if (object->flags & CACHE_INVALID) {
        LOG_DEBUGF("cache: uncachable: %s", object->key);
        return false;
    }
    if ((object->flags & CACHE_DISCARD) && now > object->mtime + kDiscardAge) return false;
    object->atime = now;
    // A create always comes from a request.
    VK_ASSERT(conn != nullptr);
    select_store(conn, object);
    // The writer makes the file at this path, without the mutex.
    if (object->store != nullptr) path_of_locked(object);
    object->header = plan->header;
    plan->header = nullptr;
    if (object->header != nullptr) {
        object->start = plan->text_len;
        const HEADER *h = object->header;
        if ((h->flags & HEADER_HAS_LENGTH) && *maxsize != 0 && h->content_length > (int64_t)*maxsize &&
            !(object->flags & CACHE_FORCE)) {
            LOG_DEBUGF("cache: file size: %" PRId64 " exceeds maxsize: %u", h->content_length, *maxsize);
            return false;
        }
    }
    if (object->start == 0 || object->header == nullptr || !cacheable2(object->header)) {
        putlog(LOG_ERROR, "cache: corrupt object: %s", object->key);
        return false;
    }
    return true;
}

// A refused open: caching may pause, and the object is invalidated with
// the caller's reference.
CACHEMAP *CacheSection::refuse_locked(CACHEMAP *object, time_t now) {
    refuse_pause_locked(now);
    invalidate_locked(object);
    return nullptr;
}

// The end of every open that went past the table: memory and store
// pressure.
void CacheSection::tail_locked(CACHEMAP *result, time_t now) {
    if (clean_state <= 2 && memory_bytes > memory_target() && now < last_clean + interval()) {
        next_cache_set(last_clean + 60 * (time_t)overload_factor + interval() + 120);
        clean_state = 3;
    }
    if (result != nullptr && result->store != nullptr && result->store->over()) result->store->diskfull = true;
    if (memory_over() || (result != nullptr && result->store != nullptr && result->store->over())) clean();
}

CACHEMAP *CacheSection::open_read(const char *key, int flags, std::optional<Region> *held) {
    if (key == nullptr || !enabled_now()) return nullptr;
    const time_t now = utc_time();
    LookupPlan plan;
    held->emplace(*this);
    if (*enabled == 0) return nullptr;
    CACHEMAP *object = lookup_find_locked(key, now, &plan);
    if (object == nullptr || plan.early || plan.ready) {
        if (object != nullptr && !plan.early) object = lookup_check_locked(object, flags, now);
        tail_locked(object, now);
        return object;
    }
    held->reset();
    lookup_prepare(object, &plan);
    held->emplace(*this);
    object = lookup_settle_locked(object, &plan, now);
    if (object != nullptr) object = lookup_check_locked(object, flags, now);
    tail_locked(object, now);
    return object;
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *conn, const char *key, const char *header_text,
                                   int flags) {
    if (!(flags & CACHE_WRITING)) {
        std::optional<Region> held;
        return open_read(key, flags, &held);
    }
    if (key == nullptr || !enabled_now()) return nullptr;
    const time_t now = utc_time();

    // Parsed before the mutex: a create's one piece of real work.
    CreatePlan plan;
    plan.header = header_of_text(header_text);
    plan.text_len = plan.header != nullptr ? (unsigned)strlen(header_text) : 0;
    CACHEMAP *object;
    {
        Region r(*this);
        if (*enabled == 0 || key == nullptr || (conn != nullptr && (conn->flags & CONN_CARP_PEER))) {
            http_header_free(plan.header);
            return nullptr;
        }
        CACHEMAP *old = hash_find(key);
        if (old != nullptr && !create_displace_locked(old, now)) {
            http_header_free(plan.header);
            tail_locked(nullptr, now);
            return nullptr;
        }
        object = create_insert_locked(conn, key, flags, now);
        if (!create_admit_locked(object, conn, &plan, now)) {
            http_header_free(plan.header);  // still here when the object did not take it
            return refuse_locked(object, now);
        }
        // Lookups wait until the header is stored: a reader always finds
        // the header text in place.
        object->busy = true;
    }
    // The header text is the object's first bytes: its file is made now.
    add(object, header_text, object->start);
    LOG_DEBUGF("cache header offset: %u", object->start);
    Region r(*this);
    object->busy = false;
    pthread_cond_broadcast(&busy_cond);
    tail_locked(object, now);
    return object;
}

// Invalidates an object on behalf of a reference taken for the purpose, so
// that its other holders keep theirs.
void CacheSection::release_locked(CACHEMAP *object) {
    object->refcount++;
    invalidate_locked(object);
}

// ---- appending ----

int CacheSection::add(CACHEMAP *object, const void *data, unsigned len) {
    // Nothing stored for an invalid object is ever served.
    if (object->flags & CACHE_INVALID) return -1;
    // The writer's own work, without the cache mutex: the file, its space,
    // the bytes.
    const bool mapped_before = object->addr != nullptr;
    FileOutcome file = FILE_NONE;
    bool diskfull = false;
    if (!mapped_before && object->fd == -1 && !object->path.empty())
        file = file_create(this, object, &diskfull);
    bool full = file == FILE_FULL;
    if (!full && len > 0) {
        const uint64_t old = object->size;
        if (reserve(object, len) == -1) {
            full = true;
        } else {
            memcpy(object->addr + old, data, len);
            {
                MutexGuard o(object->lock, LK_OBJECT);
                object->size += len;
            }
            if (object->flags & cond_ready) pthread_cond_broadcast(&object->cond);
        }
    }

    Region r(*this);
    Store *s = object->store;
    if (file == FILE_MADE && s != nullptr) {
        s->entries++;
        object->flags |= CACHE_DISK;
        journal_add(object);
    } else if (file == FILE_FAILED) {
        object->store = nullptr;
        s = nullptr;
    }
    if ((diskfull || full) && s != nullptr) s->diskfull = true;
    if (full) {
        release_locked(object);
        clean_test_locked(object);
        return -1;
    }
    if (!mapped_before && object->addr != nullptr) {
        object->flags |= CACHE_MEM;
        memory_objects++;
        perf_created();
    }
    memory_bytes += len;
    if ((object->flags & CACHE_DISK) && s != nullptr) {
        s->used += len;
        if (s->over()) s->diskfull = true;
    }
    if (!(object->flags & (CACHE_FORCE | CACHE_INVALID)) && *maxsize != 0 && object->size > *maxsize) {
        LOG_DEBUGF("cache: invalidating object: file size: %" PRIu64 " exceeds maxsize: %u",
                   object->size, *maxsize);
        release_locked(object);
        clean_test_locked(object);
        return -1;
    }
    clean_test_locked(object);
    return (int)len;
}

// ---- closing and invalidating ----

void CacheSection::close_locked(CACHEMAP *object) {
    if (object == nullptr || object->key == nullptr) return;
    // A close without a reference would free an object another holds.
    VK_ASSERT(object->refcount > 0);
    object->refcount--;
    if (object->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) return;
    if (object->flags & CACHE_INVALID) {
        if (object->refcount == 0) invalidate_locked(object);
        return;
    }
    touch_locked(object, 0);
}

// The writer's end of a download, without the mutex: the mapping trimmed
// to the bytes, the file synced and closed, the digest taken.
void CacheSection::writer_finish(CACHEMAP *object, bool want_digest, char digest[33]) {
    if (object->addr != nullptr && object->size != object->len) reserve(object, 0);
    if (object->fd != -1) {
        if (object->addr != nullptr) msync(object->addr, object->len, MS_ASYNC);
        int fd;
        {
            MutexGuard o(object->lock, LK_OBJECT);
            fd = object->fd;
            object->fd = -1;
        }
        close(fd);
    }
    if (want_digest) digest_of(object->addr, object->addr != nullptr ? object->size : 0, digest);
}

// The writer's release: the object becomes complete and findable, or goes.
void CacheSection::writer_close_locked(CACHEMAP *object, bool finished, const char *digest) {
    VK_ASSERT(object->refcount > 0);
    object->refcount--;
    // The download was handed over; its end is the worker loop's.
    if (object->flags & CACHE_BUFFERWAIT) return;
    bool incomplete = false;
    if (finished && object->header != nullptr) {
        uint64_t body = object->size > object->start ? object->size - object->start : 0;
        // A body that ended before (or after) its declared length is not the
        // response: it is never kept as if it were complete.
        if ((object->header->flags & HEADER_HAS_LENGTH) &&
            (uint64_t)object->header->content_length != body && !(object->flags & CACHE_INVALID))
            incomplete = true;
        object->header->content_length = (int64_t)body;
        object->header->flags |= HEADER_HAS_LENGTH;
    }
    if (incomplete) {
        LOG_DEBUGF("cache: incomplete object: %s", object->key);
        release_locked(object);
        return;
    }
    if (object->flags & CACHE_INVALID) {
        if (object->refcount == 0) invalidate_locked(object);
        return;
    }
    {
        // Readers following the download end with the whole body.
        MutexGuard o(object->lock, LK_OBJECT);
        object->whole = true;
        object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    }
    if (object->flags & cond_ready) pthread_cond_broadcast(&object->cond);
    if (object->size == 0 && *minsize == 0) return;
    // The whole object decides: a download is never judged by the part
    // that has arrived.
    if (object->size < *minsize && !(object->flags & CACHE_FORCE)) {
        LOG_DEBUGF("cache: file size: %" PRIu64 " less than minsize: %u", object->size, *minsize);
        release_locked(object);
        return;
    }
    md5_check(object, digest);
    touch_locked(object, 1);
}

void CacheSection::cache_close(CACHEMAP *object, bool writer) {
    if (object == nullptr || object->key == nullptr) return;
    if (!writer) {
        Region r(*this);
        close_locked(object);
        return;
    }
    bool finishing, want_digest;
    {
        Region r(*this);
        finishing = (object->flags & CACHE_WRITING) && !(object->flags & CACHE_BUFFERWAIT);
        want_digest = finishing && !(object->flags & CACHE_INVALID) && md5_wanted(object);
    }
    char digest[33] = "";
    if (finishing) writer_finish(object, want_digest, digest);
    Region r(*this);
    writer_close_locked(object, finishing, digest);
}

// Frees an object that nobody else holds: pages, file, table entry, record.
void CacheSection::free_locked(CACHEMAP *object) {
    if (object->flags & CACHE_MEM) mem_delete(object);
    if (object->flags & CACHE_DISK) disk_delete(object);
    if (object->listed) hash_remove(object);
    cache_free(object);
}

void CacheSection::invalidate_locked(CACHEMAP *object) {
    if (!(object->flags & CACHE_INVALID)) {
        LOG_DEBUGF("cache: invalidated: %s", object->key);
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    if (object->refcount >= 2) {
        object->refcount--;
        if (object->flags & CACHE_WRITING) set_flags_locked(object, 0, CACHE_WRITING);
        return;
    }
    free_locked(object);
}

void CacheSection::retire(CACHEMAP *object) {
    Region r(*this);
    if (object->flags & CACHE_INVALID) return;
    LOG_DEBUGF("cache: invalidated: %s", object->key);
    object->flags |= CACHE_INVALID;
    journal_add(object);
}

namespace {

bool write_all(int fd, const char *p, uint64_t n) {
    // Each round writes at least one byte or ends.
    while (n > 0) {
        ssize_t w = write(fd, p, n > (1u << 30) ? (size_t)(1u << 30) : (size_t)n);
        if (w == -1 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (uint64_t)w;
    }
    return true;
}

}  // namespace

CACHEMAP *CacheSection::replace_header(CACHEMAP *old, const char *header_text) {
    std::unique_ptr<HEADER, void (*)(HEADER *)> header(header_of_text(header_text), http_header_free);
    if (header == nullptr) return nullptr;
    const uint64_t text_len = strlen(header_text);
    std::string path;
    bool want_digest;
    {
        Region r(*this);
        // A temporary object stays what it is: it only holds a body for
        // its processing.
        if (*enabled == 0 || old->replacing || !old->listed ||
            (old->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD)) || old->addr == nullptr ||
            hash_find(old->key) != old)
            return nullptr;
        old->replacing = true;
        if (old->store != nullptr) path = path_of_locked(old);
        want_digest = md5_wanted(old);
    }
    // The caller holds the complete old object: its bytes stay as they are.
    const uint64_t body = old->size > old->start ? old->size - old->start : 0;
    const uint64_t size = text_len + body;
    char *addr = nullptr;
    if (!path.empty()) {
        // Written beside the old file and renamed over it: the old mapping
        // keeps the old bytes for its readers, and the path always holds a
        // whole object.
        const std::string temp = path + ".new";
        int e = 0;
        int fd = s_open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd == -1) {
            e = errno;
        } else {
            if (write_all(fd, header_text, text_len) && write_all(fd, old->addr + old->start, body)) {
                void *p = mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
                if (p != MAP_FAILED && rename(temp.c_str(), path.c_str()) == 0) addr = static_cast<char *>(p);
                else if (p != MAP_FAILED) munmap(p, (size_t)size);
            }
            if (addr == nullptr) e = errno;
            close(fd);
            if (addr == nullptr) unlink(temp.c_str());
        }
        if (addr == nullptr) {
            char b[128];
            putlog(LOG_ERROR, "cache: [%d:%s] failed to create object in %s", e, strerror_r(e, b, sizeof b),
                   store_directory_of(path).c_str());
        }
    } else {
        void *p = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            addr = static_cast<char *>(p);
            memcpy(addr, header_text, text_len);
            if (body > 0) memcpy(addr + text_len, old->addr + old->start, body);
        }
    }
    char digest[33] = "0";
    if (addr != nullptr && want_digest) digest_of(addr, size, digest);

    Region r(*this);
    old->replacing = false;
    if (addr == nullptr) return nullptr;
    if (!old->listed || (old->flags & CACHE_INVALID) || hash_find(old->key) != old) {
        // Dropped meanwhile; a new file goes with the old one's deletion.
        deferred_->unmaps.push_back({addr, size});
        deferred_waiting_ = true;
        return nullptr;
    }
    const time_t now = utc_time();
    CACHEMAP *o = cachemap_new(false);
    o->key = xstrdup(old->key);
    o->store = path.empty() ? nullptr : old->store;
    o->path = old->path;
    o->flags = CACHE_MEM | (o->store != nullptr ? static_cast<unsigned>(CACHE_DISK) : 0u) | (old->flags & (CACHE_CLEAN | CACHE_FORCE));
    o->addr = addr;
    o->size = size;
    o->len = size;
    o->start = (unsigned)text_len;
    o->header = header.release();
    s_strncpy(o->md5, digest, sizeof o->md5);
    o->min_lm_age = old->min_lm_age;
    o->max_age = old->max_age;
    o->max_age_without_expiry = old->max_age_without_expiry;
    o->lm_factor = old->lm_factor;
    o->mtime = now;
    o->atime = now;
    o->refcount = 1;
    memory_bytes += size;
    memory_objects++;
    perf_created();
    if (Store *s = o->store) {
        s->used = s->used >= old->size ? s->used - old->size + size : size;
        if (s->over()) s->diskfull = true;
    }
    // The old object leaves the table and its file to the new one; its
    // holders finish on its mapping, and its last close frees it.
    hash_remove(old);
    old->listed = false;
    old->flags = (old->flags & ~CACHE_DISK) | CACHE_INVALID;
    old->store = nullptr;
    old->path.clear();
    hash_add(o);
    times_queue_locked(o);
    journal_add(o);
    old->refcount--;
    if (old->refcount == 0) free_locked(old);
    clean_test_locked(o);
    return o;
}

void CacheSection::invalidate(CACHEMAP *object) {
    if (object == nullptr) return;
    Region r(*this);
    invalidate_locked(object);
}

int CacheSection::invalidate_key(const char *key) {
    Region r(*this);
    CACHEMAP *object = hash_find(key);
    if (object == nullptr) return 0;
    release_locked(object);
    return 1;
}

bool CacheSection::stale_forbidden(CACHEMAP *object) {
    if (object == nullptr) return false;
    Region r(*this);
    return object->no_stale && (object->flags & CACHE_EXPIRED);
}

int64_t CacheSection::current_age(CACHEMAP *object) {
    Region r(*this);
    const int64_t age = object->initial_age + std::max<int64_t>(0, (int64_t)utc_time() - object->mtime);
    return std::min(age, kAgeCap);
}

void CacheSection::response_delay_set(CACHEMAP *object, int64_t seconds) {
    Region r(*this);
    object->response_delay = std::min(std::max<int64_t>(0, seconds), kAgeCap);
}

void CacheSection::force_clean() {
    Region r(*this);
    for (std::list<CACHEMAP *> &chain : cachemaplist) {
        for (auto it = chain.begin(); it != chain.end();) {
            CACHEMAP *object = *it;
            if (object->refcount != 0) {
                ++it;
                continue;
            }
            it = chain.erase(it);
            if (object->flags & CACHE_MEM) mem_delete(object);
            LOG_DEBUGF("cache: flushed %s from memory", object->key);
            cache_free(object);
        }
    }
}

int CacheSection::refcount(CACHEMAP *object) {
    Region r(*this);
    int n = object->refcount;
    if (n == 1) object->flags |= CACHE_INVALID;
    return n;
}

unsigned CacheSection::flag_get(CACHEMAP *object) { return object->flags; }

unsigned CacheSection::flag_set(CACHEMAP *object, unsigned bits) {
    Region r(*this);
    set_flags_locked(object, bits, 0);
    return object->flags;
}

unsigned CacheSection::flag_unset(CACHEMAP *object, unsigned bits) {
    Region r(*this);
    set_flags_locked(object, 0, bits);
    return object->flags;
}

char *CacheSection::flag_string(const CACHEMAP *object) const {
    const unsigned flags = object->flags;
    char buf[1024] = "";
    for (const FlagName &f : kFlagNames) {
        if (!(flags & f.bit)) continue;
        s_strncat(buf, f.name, sizeof buf);
        s_strncat(buf, ", ", sizeof buf);
    }
    size_t n = strlen(buf);
    if (n >= 2) buf[n - 2] = '\0';
    return xstrdup(buf);
}

// ---- reading bodies ----

int64_t CacheSection::send(CACHEMAP *object, CONNECTION_T *conn, int which) {
    return send_body(object, conn, which, false);
}

int64_t CacheSection::send_chunked(CACHEMAP *object, CONNECTION_T *conn) {
    return send_body(object, conn, 0, true);
}

namespace {

// The size line of a chunk, or the line that ends its data, on s.
bool chunk_line(Socket *s, uint64_t size) {
    char line[32];
    int n = snprintf(line, sizeof line, "%" PRIx64 "\r\n", size);
    return s->Write(line, n) != -1;
}

// Whether a finished object holds only part of its body: dropped while it
// was written.
bool cut_short(const CACHEMAP *object) { return (object->flags & CACHE_INVALID) && !object->whole; }

}  // namespace

int64_t CacheSection::send_body(CACHEMAP *object, CONNECTION_T *conn, int which, bool chunked) {
    Socket *s = which == NET_SERVER ? conn->server
                           : ((conn->flags & CONN_NO_CLIENT) ? nullptr : conn->client);
    if (!(object->flags & CACHE_WRITING)) {
        // Complete: nobody changes the bytes while the caller holds it.
        const bool dropped = cut_short(object);
        if (dropped) conn->flags |= CONN_TRANSFER_FAILED;
        if (!chunked) return net_cache_send(object, conn, which, 0);
        if (s == nullptr) return 0;
        uint64_t body = object->size > object->start ? object->size - object->start : 0;
        if (body > 0 && !chunk_line(s, body)) return -1;
        int64_t sent = net_cache_send(object, conn, which, 0);
        if (sent == -1) return -1;
        if (body > 0 && s->Write("\r\n", 2) == -1) return -1;
        if (!dropped && s->Write("0\r\n\r\n", 5) == -1) return -1;
        return s->Flush() == -1 ? -1 : (int64_t)body;
    }
    LOG_DEBUGF("cache: sending file while being written");
    if (s == nullptr) return which == NET_SERVER ? -1 : 0;
    // A writer is followed by copying what it has added under the object's
    // lock (the mapping may move) and writing it without.
    std::vector<char> piece;
    uint64_t pos = object->start;
    int64_t sent = 0;
    bool dropped = false;
    for (;;) {
        uint64_t n = 0;
        {
            MutexGuard o(object->lock, LK_OBJECT);
            // A writer's object always has its condition.
            VK_ASSERT(object->flags & cond_ready);
            while (pos >= object->size && (object->flags & CACHE_WRITING)) {
                timespec t = deadline_in(kWaitSliceMs);
                pthread_cond_timedwait(&object->cond, &object->lock, &t);
            }
            if (pos < object->size) {
                n = object->size - pos < kCopySlice ? object->size - pos : kCopySlice;
                piece.assign(object->addr + pos, object->addr + pos + n);
                pos += n;
            } else {
                dropped = cut_short(object);
            }
        }
        if (n == 0) break;
        if (chunked && !chunk_line(s, n)) return -1;
        if (s->Write(piece.data(), (int)n) == -1) return -1;
        if (chunked && s->Write("\r\n", 2) == -1) return -1;
        sent += (int64_t)n;
    }
    if (dropped) conn->flags |= CONN_TRANSFER_FAILED;
    else if (chunked && s->Write("0\r\n\r\n", 5) == -1) return -1;
    if (s->Flush() == -1) return -1;
    return sent;
}

char *CacheSection::header_text(CACHEMAP *object) {
    // A complete object's bytes stay where they are while it is held: every
    // hit of one object would otherwise queue on its lock.
    if (!(object->flags & CACHE_WRITING)) {
        if (object->addr == nullptr || object->start == 0 || object->size < object->start) return nullptr;
        return xstrndup(object->addr, object->start);
    }
    std::string text;
    {
        // A writer may move the mapping meanwhile.
        MutexGuard o(object->lock, LK_OBJECT);
        if (object->addr == nullptr || object->start == 0 || object->size < object->start) return nullptr;
        text.assign(object->addr, object->start);
    }
    return xstrndup(text.data(), text.size());
}

HEADER *CacheSection::header_copy(CACHEMAP *object) {
    // The lookup that gave the object read the header's variant line; a
    // header being written may still be judged again.
    if ((object->flags & CACHE_WRITING) || object->header == nullptr || object->dated != object->header ||
        object->has_variant)
        return nullptr;
    return http_header_dup(object->header);
}

Filebuf *CacheSection::read_filebuf(CACHEMAP *object) {
    if (object->flags & CACHE_WRITING) LOG_DEBUGF("cache: reading file while being written");
    {
        MutexGuard o(object->lock, LK_OBJECT);
        while (object->flags & CACHE_WRITING) {
            VK_ASSERT(object->flags & cond_ready);
            timespec t = deadline_in(kWaitSliceMs);
            pthread_cond_timedwait(&object->cond, &object->lock, &t);
        }
    }
    return cache_to_filebuf(object);
}

Filebuf *cache_to_filebuf(const CACHEMAP *object) {
    std::unique_ptr<Filebuf> fb = std::make_unique<Filebuf>();
    if (object->addr == nullptr || object->size <= object->start) return fb.release();
    uint64_t body = object->size - object->start;
    if (body > (uint64_t)FILEBUF_MAX) return nullptr;
    if (!fb->Add(object->addr + object->start, (int)body)) return nullptr;
    return fb.release();
}

void CacheSection::send_status(CONNECTION_T *conn, CACHEMAP *object) {
    {
        Region r(*this);
        uint64_t size;
        {
            MutexGuard o(object->lock, LK_OBJECT);
            size = object->size;
        }
        char text[32];
        uint64_t body = size > object->start ? size - object->start : 0;
        snprintf(text, sizeof text, "%" PRIu64, body);
        conn->variables["TRANSFERRED"] = text;
        snprintf(text, sizeof text, "%u", (unsigned)object->mtime);
        conn->variables["MTIME"] = text;
        const HEADER *h = object->header;
        int64_t declared = h != nullptr && (h->flags & HEADER_HAS_LENGTH) ? h->content_length : 0;
        snprintf(text, sizeof text, "%" PRId64, declared);
        conn->variables["SIZE"] = text;
    }
    if (template_section != nullptr) template_section->send("downloading", conn, 200);
}
// ---- freshness ----

int cacheable2(const HEADER *header) {
    if (header == nullptr) return 0;
    if (header->type == HEADER_RESPONSE)
        return header->code == 200 && !(header->flags & HEADER_CONNECTION_CACHED) ? 1 : 0;
    if (header->type != HEADER_REQUEST) return 0;
    if (header->method == nullptr || strcasecmp(header->method, "GET") != 0) return 0;
    if (header->authorization != nullptr || header->range != nullptr) return 0;
    if (header->user != nullptr && strcasecmp(header->user, "anonymous") != 0) return 0;
    return 1;
}

int cacheable(const HEADER *header) {
    // Without the cache section there is nothing to look up or store in.
    if (cache_section == nullptr) return 0;
    if (utc_time() < next_cache_get() + 120) return 0;
    if (pause_announced.load(std::memory_order_relaxed) && pause_announced.exchange(false))
        putlog(LOG_WARNING, "cache: pause ended: new responses are cached again");
    return cacheable2(header);
}

namespace {

// path with its "." and ".." segments resolved.
std::string without_dot_segments(const std::string &path) {
    std::vector<std::string> kept;
    size_t at = 1;
    bool trailing = false;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string segment = path.substr(at, slash - at);
        trailing = segment == "." || segment == "..";
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string &segment : kept) out += "/" + segment;
    if (trailing || out.empty()) out += "/";
    return out;
}

// The cache key of a Location or Content-Location value, resolved against
// the request; "" when it names another origin or does not parse.
std::string key_of_reference(const HEADER *request, const char *value) {
    std::string ref = header_trim_ows(value);
    if (ref.empty()) return "";
    std::string absolute;
    size_t colon = ref.find(':');
    size_t first_delimiter = ref.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 && colon < first_delimiter) {
        absolute = ref;
    } else if (ref.compare(0, 2, "//") == 0) {
        absolute = std::string(request->protocol) + ":" + ref;
    } else {
        // Relative to the request: its path up to the query, then merged.
        std::string base = request->path != nullptr ? request->path : "/";
        base = base.substr(0, base.find('?'));
        std::string path;
        if (ref[0] == '/') {
            path = ref;
        } else if (ref[0] == '?') {
            path = base + ref;
        } else {
            path = base.substr(0, base.rfind('/') + 1) + ref;
        }
        absolute = std::string(request->protocol) + "://" + request->host + ":" +
                   std::to_string(request->port) + path;
    }
    std::unique_ptr<URL, void (*)(URL *)> url(url_parse(absolute.c_str()), url_free);
    if (url == nullptr || url->user != nullptr) return "";
    if (strcasecmp(url->protocol, request->protocol) != 0 || strcasecmp(url->host, request->host) != 0 ||
        url->port != request->port)
        return "";
    std::string path = url->path;
    size_t query = path.find('?');
    std::string resolved = without_dot_segments(path.substr(0, query));
    if (query != std::string::npos) resolved += path.substr(query);
    return std::string(url->protocol) + "://" + url->host + ":" + std::to_string(url->port) + resolved;
}

bool safe_method(const char *method) {
    static const char *const kSafe[] = {"GET", "HEAD", "OPTIONS", "TRACE", "CONNECT"};
    for (const char *m : kSafe)
        if (strcasecmp(method, m) == 0) return true;
    return false;
}

}  // namespace

void cache_invalidate_after(const HEADER *request, const HEADER *response) {
    if (cache_section == nullptr || request == nullptr || response == nullptr) return;
    if (request->method == nullptr || safe_method(request->method)) return;
    if (response->code < 200 || response->code > 399) return;
    if (request->url == nullptr || request->protocol == nullptr || request->host == nullptr) return;
    std::vector<std::string> keys = {request->url};
    const char *const references[] = {response->location, header_line_get(response, "Content-Location")};
    for (const char *value : references)
        if (value != nullptr) keys.push_back(key_of_reference(request, value));
    for (const std::string &key : keys) {
        if (key.empty()) continue;
        if (cache_section->invalidate_key(key.c_str()) != 0)
            putlog(LOG_CACHE, "cache: invalidated %s after %s", key.c_str(), request->method);
    }
}

void CacheSection::select_refresh(CONNECTION_T *conn, CACHEMAP *object) {
    for (const Refresh &r : refreshes) {
        if (r.enabled == 0) continue;
        bool applies = conn != nullptr ? profile_find(conn->profiles, r.profiles) != 0
                                       : r.profiles.empty();
        if (!applies) continue;
        if (r.cacheable == 0 && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->min_lm_age = r.min_lm_age;
        object->max_age = r.max_age;
        object->max_age_without_expiry = r.max_age_without_expiry;
        object->lm_factor = r.lm_factor;
        return;
    }
}

void CacheSection::check_header(CACHEMAP *object) {
    time_t now = utc_time();
    HEADER *h = object->header;
    // The header does not change while stored: its dates are read once.
    if (object->dated != h) dates_read(object);
    object->expires = 0;
    object->lm_expiry = 0;
    object->last_modified = 0;
    // The stored body is plain; it goes out with its length.  Written only
    // when it changes: hits copy the header without the mutex.
    if (h->chunked != 0) h->chunked = 0;
    object->flags &= ~CACHE_EXPIRED;
    // mtime is when the response came (or was last validated).  How old it
    // already was then: by its Date, or by the Age a cache before us gave
    // it plus the time the answer took.
    const int64_t mtime = object->mtime;
    const int64_t apparent_age = object->has_date ? std::max<int64_t>(0, mtime - object->date_date) : 0;
    const int64_t initial_age =
        std::min(kAgeCap, std::max(apparent_age, object->age_received + object->response_delay));
    object->initial_age = initial_age;
    // The freshness lifetime: s-maxage, else max-age, else Expires counted
    // from Date (from mtime without one).
    bool explicit_lifetime = false;
    int64_t lifetime = 0;
    if (h->expires != nullptr) {
        LOG_DEBUGF("cache: file expires header: %s", h->expires);
        explicit_lifetime = true;
        if (object->expires_bad) lifetime = -1;
        else lifetime = object->date_expires - (object->has_date ? object->date_date : mtime);
    }
    if (h->last_modified != nullptr) {
        LOG_DEBUGF("cache: file last-modified header: %s", h->last_modified);
        object->last_modified = object->date_last_modified;
    }
    if (h->cache_control != nullptr) {
        LOG_DEBUGF("cache: file cache-control header: %s", h->cache_control);
        if (object->has_s_maxage || object->has_max_age) {
            explicit_lifetime = true;
            lifetime = object->has_s_maxage ? object->s_maxage_value : object->max_age_value;
        }
        object->flags |= object->cc_flags;
    }
    if (explicit_lifetime) {
        // The moment the lifetime is used up; 0 means "none", so an
        // expiry that falls on it is moved a second earlier.
        object->expires = (time_t)(mtime + std::min(kAgeCap, lifetime) - initial_age);
        if (object->expires == 0) object->expires = -1;
    }
    if (object->last_modified != 0 && object->last_modified < object->mtime) {
        // 32-bit arithmetic, as the factor and ages are 32-bit settings.
        uint32_t extra = (uint32_t)(object->mtime - object->last_modified) * object->lm_factor / 100;
        object->lm_expiry = (time_t)(mtime + extra - initial_age);
        if (object->lm_expiry == 0) object->lm_expiry = -1;
        LOG_DEBUGF("cache: lmtime factor: %u", extra);
    }
    const int64_t t = now, expires = object->expires, lm_expiry = object->lm_expiry,
                  last_modified = object->last_modified;
    bool expired = (expires == 0 && lm_expiry == 0) || t > mtime + (int64_t)object->max_age ||
                   (expires != 0 && t > expires) ||
                   (expires == 0 && lm_expiry != 0 && t > lm_expiry) ||
                   (last_modified != 0 && t < last_modified + (int64_t)object->min_lm_age) ||
                   (expires == 0 && t > mtime + (int64_t)object->max_age_without_expiry);
    if (expired) object->flags |= CACHE_EXPIRED;
}

// Sets CACHE_VALIDATE on an object the mutex holder has found, when it is
// expired or the request's Cache-Control asks for it.
void CacheSection::judge_locked(CACHEMAP *object, const HEADER *request, time_t now) {
    // An object the origin forbade to serve stale is asked about even when
    // prefetched or when the client would take it stale.
    const bool stale_forbidden = object->no_stale && (object->flags & CACHE_EXPIRED);
    if ((object->flags & CACHE_PREFETCHED) && !stale_forbidden) return;
    bool validate = (object->flags & CACHE_EXPIRED) != 0;
    const char *cc = request->cache_control;
    if (cc != nullptr) {
        LOG_DEBUGF("cache: request cache-control header: %s", request->cache_control);
        // The expiry the request's limits compare with.
        const time_t expiry = object->expires != 0 ? object->expires : object->lm_expiry;
        int64_t n = 0;
        std::string argument;
        if (!stale_forbidden && expiry != 0 && header_list_directive(cc, "max-stale", &argument)) {
            // Without a number any staleness is accepted.
            if (!delta_seconds(argument, &n)) n = argument.empty() ? kAgeCap : -1;
            if (n >= 0 && n >= (int64_t)now - expiry) validate = false;
        }
        // A demand for a validation wins over an allowance for staleness.
        if (header_list_directive(cc, "no-cache") || header_list_directive(cc, "no-store"))
            validate = true;
        const int64_t current_age = object->initial_age + ((int64_t)now - object->mtime);
        if (header_list_directive(cc, "max-age", &argument) && delta_seconds(argument, &n) &&
            n < current_age)
            validate = true;
        if (header_list_directive(cc, "min-fresh", &argument) && delta_seconds(argument, &n) &&
            expiry != 0 && expiry < now + n)
            validate = true;
    }
    if (validate) object->flags |= CACHE_VALIDATE;
}

void CacheSection::check(HEADER *request) {
    if (request == nullptr || request->url == nullptr) return;
    time_t now = utc_time();
    // Looked up and judged in one hold of the mutex.
    std::optional<Region> held;
    CACHEMAP *object = open_read(request->url, CACHE_OFFLINE, &held);
    if (object == nullptr) return;
    judge_locked(object, request, now);
    close_locked(object);
    // The request releases its own reference next: one journal write takes
    // both lines.
    held->leave_work();
}

void CacheSection::check_object(HEADER *request, CACHEMAP *object) {
    if (request == nullptr || object == nullptr || object->key == nullptr) return;
    time_t now = utc_time();
    Region r(*this);
    // Judged as a fresh lookup would judge it: its expiry as of now.
    if (object->header != nullptr) check_header(object);
    judge_locked(object, request, now);
}

CACHEMAP *CacheSection::open_judged(const HEADER *request, int flags, bool *judged) {
    *judged = false;
    if (request == nullptr) return nullptr;
    std::optional<Region> held;
    CACHEMAP *object = open_read(request->url, flags, &held);
    if (object == nullptr || (flags & CACHE_OFFLINE) || request->cache_control != nullptr ||
        (loglevel & LOG_DEBUG) || (object->flags & (CACHE_INVALID | CACHE_BUFFERWAIT)) ||
        object->header == nullptr || object->dated != object->header || !object->vary.empty())
        return object;
    // The lookup has just read the header's dates as of now: what
    // check_object would read again.
    judge_locked(object, request, utc_time());
    *judged = true;
    return object;
}

// ---- stores ----

void CacheSection::select_store(CONNECTION_T *conn, CACHEMAP *object) {
    // New objects come from requests only.
    VK_ASSERT(conn != nullptr);
    Store *best = nullptr;
    uint64_t best_used = 0;
    unsigned best_percent = 0;
    const int policy = *store_policy;
    for (Store &s : stores) {
        if (s.enabled == 0 || s.directory.empty() || s.size == 0) continue;
        if (s.over()) s.diskfull = true;
        if (!profile_find(conn->profiles, s.profiles)) continue;
        if (policy == 0) {
            if (best == nullptr || s.used < best_used) {
                best = &s;
                best_used = s.used;
            }
        } else if (policy == 1) {
            unsigned pct = percent_of(s.used, s.size);
            if (best == nullptr || pct < best_percent) {
                best = &s;
                best_percent = pct;
            }
        }
    }
    object->store = best;
}

// ---- eviction ----

// A clean asked for within the interval: the first after a normal clean
// pauses caching and gives the advice.
void CacheSection::clean_refuse_locked(time_t now) {
    if (clean_state == 0) {
        next_cache_set(last_clean + interval() + 120);
        // Nothing is stored or served meanwhile: say so whatever the memory
        // use is at this moment.
        putlog(LOG_WARNING,
               "cache: paused for %d seconds: the memory cache filled again within the clean "
               "interval; consider a larger memory cache",
               (int)(last_clean + interval() + 240 - now));
        pause_announced = true;
        if (memory_over()) {
            putlog(LOG_ERROR,
                   "cache: memory: [objects:bytes max_size:free_extra - %d:%" PRIu64
                   " %u:%u] can not clean for next %d seconds",
                   memory_objects, memory_bytes, *memory_cache_size, *memory_free_extra,
                   (int)(last_clean + interval() - now));
            putlog(LOG_ADVICE,
                   "cache: Memory cache size: %u bytes, Memory free extra: %u bytes maybe too "
                   "less, if system has more free memory - increase Memory cache size, else "
                   "increase Memory free extra",
                   *memory_cache_size, *memory_free_extra);
        }
        for (const Store &s : stores) {
            if (s.directory.empty() || !s.over()) continue;
            putlog(LOG_ERROR, "cache: disk store: %s, entries: %d entries, bytes: %" PRIu64
                   ", used: %u%%", s.directory.c_str(), s.entries, s.used, percent_of(s.used, s.size));
            putlog(LOG_ADVICE, "cache: disk store %s is underdimensioned, please consider "
                   "increasing it", s.directory.c_str());
        }
    }
    clean_state = 1;
}

// The access times of the objects that nobody holds; false when there is
// none.
bool CacheSection::clean_survey_locked(time_t *oldest, time_t *newest) const {
    bool any = false;
    for (const std::list<CACHEMAP *> &chain : cachemaplist) {
        for (const CACHEMAP *o : chain) {
            if (o->refcount != 0) continue;
            if (!any || o->atime > *newest) *newest = o->atime;
            if (!any || o->atime < *oldest) *oldest = o->atime;
            any = true;
        }
    }
    return any;
}

// Each store's target: its size, or below its use when it is full.
void CacheSection::clean_targets_locked() {
    for (Store &s : stores) {
        if (s.directory.empty()) continue;
        putlog(LOG_CACHE, "before cleaning: disk store: %s, entries: %d entries, bytes: %" PRIu64
               ", used: %u%%, diskfull: %d", s.directory.c_str(), s.entries, s.used,
               percent_of(s.used, s.size), s.diskfull ? 1 : 0);
        if (!s.diskfull && !s.over()) {
            s.target = (int64_t)s.size;
        } else {
            int64_t amount = s.free_extra > 9999999u ? (int64_t)s.free_extra : 10000000;
            s.target = (int64_t)s.used - amount;
        }
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%",
           memory_objects, memory_bytes, percent_of(memory_bytes, *memory_cache_size));
}

// One object that nobody holds, in the pass up to threshold.
void CacheSection::clean_object_locked(CACHEMAP *o, time_t threshold, time_t now) {
    if (o->flags & CACHE_DISCARD) {
        if (now > o->mtime + kDiscardAge) invalidate_locked(o);
        return;
    }
    if (o->atime > threshold) return;
    // Every unheld object lives on disk or in memory.
    VK_ASSERT((o->flags & (CACHE_DISK | CACHE_MEM)) &&
              (!(o->flags & CACHE_DISK) || o->store != nullptr));
    if (o->flags & CACHE_DISK) {
        Store *s = o->store;
        if ((int64_t)s->used > s->target) {
            invalidate_locked(o);
        } else {
            s->diskfull = false;
            if ((o->flags & CACHE_MEM) && memory_bytes != 0) mem_delete(o);
        }
    } else if (memory_bytes != 0) {
        invalidate_locked(o);
    }
}

// About 130 passes, one per slice of access time, oldest first.
void CacheSection::clean_passes_locked(time_t oldest, time_t newest, time_t now) {
    const time_t step = (newest - oldest) / 128 + 1;
    for (time_t threshold = oldest + step; threshold <= newest + step; threshold += step) {
        for (std::list<CACHEMAP *> &chain : cachemaplist) {
            for (auto it = chain.begin(); it != chain.end();) {
                CACHEMAP *o = *it++;  // o may be freed below; only o leaves the chain
                if (o->refcount == 0) clean_object_locked(o, threshold, now);
            }
        }
    }
}

// Where the clean left memory and the stores.
void CacheSection::clean_report_locked(time_t now) {
    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%",
           memory_objects, memory_bytes, percent_of(memory_bytes, *memory_cache_size));
    if (memory_bytes > memory_target()) {
        next_cache_set(now + interval() + 120);
        clean_state = 2;
        last_clean = now;
        putlog(LOG_ERROR,
               "cache: memory cache: underdimensioned, please consider increasing memory cache "
               "size, new responses after %d seconds will be cached",
               (int)(interval() + 120));
    } else {
        clean_state = 0;
    }
    for (const Store &s : stores) {
        if (s.directory.empty()) continue;
        putlog(LOG_CACHE, "after cleaning: disk store: %s, entries: %d entries, bytes: %" PRIu64
               ", used: %u%%, diskfull: %d", s.directory.c_str(), s.entries, s.used,
               percent_of(s.used, s.size), s.diskfull ? 1 : 0);
    }
}

void CacheSection::clean() {
    const time_t now = utc_time();
    if (cleaning) return;
    if (last_clean != 0 && now < last_clean + interval()) {
        clean_refuse_locked(now);
        return;
    }
    last_clean = now;
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning = true;
    time_t oldest = 0, newest = 0;
    if (clean_survey_locked(&oldest, &newest)) {
        clean_targets_locked();
        clean_passes_locked(oldest, newest, now);
        clean_report_locked(now);
    } else {
        if (now + interval() + 60 > next_cache_get()) next_cache_set(now + interval() + 120);
        putlog(LOG_ERROR, "cache: no new objects to clean");
    }
    cleaning = false;
}

// ---- deletion queue and thread ----

void CacheSection::unlink_list_add(const char *path) {
    MutexGuard g(unlink_lock, LK_INTERNAL);
    unlink_count++;
    unlink_queue.emplace_back(path);
    pthread_cond_signal(&unlink_cond);
}

bool CacheSection::unlink_list_zap(const char *path) {
    MutexGuard g(unlink_lock, LK_INTERNAL);
    for (auto it = unlink_queue.begin(); it != unlink_queue.end();) {
        if (*it == path) {
            it = unlink_queue.erase(it);
            unlink_count--;
        } else {
            ++it;
        }
    }
    // A removal takes one unlink call; the bound only guards against a
    // file system that hangs, which would hold up this download.  The clock
    // decides the end, not the wait's result: a wait may also come back
    // early.
    const timespec until = deadline_in(CACHE_UNLINK_WAIT_MS);
    while (unlink_current == path) {
        if (passed(until)) return false;
        pthread_cond_timedwait(&unlink_done, &unlink_lock, &until);
    }
    return true;
}

int CacheSection::unlink_next(int wait_ms) {
    std::string path;
    int queued = 0;
    {
        MutexGuard g(unlink_lock, LK_INTERNAL);
        timespec until = deadline_in(wait_ms > 0 ? wait_ms : 0);
        while (unlink_queue.empty()) {
            if (wait_ms == 0) return 0;
            timespec t = wait_ms < 0 ? deadline_in(kWaitSliceMs) : until;
            int r = pthread_cond_timedwait(&unlink_cond, &unlink_lock, &t);
            if (wait_ms > 0 && r == ETIMEDOUT && unlink_queue.empty()) return 0;
        }
        path = unlink_queue.front();
        unlink_queue.pop_front();
        queued = unlink_count;
        if (unlink_count > 0) unlink_count--;
        unlink_current = path;
    }
    // Without the queue's lock, which the cache takes under its mutex: the
    // cache never waits for the disk, except a new file of this very path,
    // which waits until the removal has ended.
    bool failed = unlink(path.c_str()) == -1;
    {
        MutexGuard g(unlink_lock, LK_INTERNAL);
        unlink_current.clear();
        pthread_cond_broadcast(&unlink_done);
    }
    // At most 100 files a second, so bursts of eviction do not load the disk.
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    if (failed) LOG_DEBUGF("error: cache: failed to delete file (1 of %d) %s", queued, path.c_str());
    return 1;
}

void CacheSection::unlink_thread() {
    for (;;) {
        unlink_next(kWaitSliceMs);
        // Disk work left by callers that held the mutex by hand.
        if (deferred_waiting_) {
            Region r(*this);
        }
    }
}

void *unlink_thread(void *) {
    cache_section->unlink_thread();
}
