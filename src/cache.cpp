#include "cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "hash.h"
#include "header.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "performance.h"
#include "profiles.h"
#include "socket.h"
#include "templates.h"
#include "transfer.h"

CacheSection *cache_section = nullptr;
time_t next_cache = 0;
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

// The section mutex, released early where I/O follows and taken again.
class CacheLock {
public:
    explicit CacheLock(const CacheSection &s) : s_(s) { lock(); }
    ~CacheLock() { release(); }
    void lock() {
        VK_ASSERT(!held_ && s_.mutex_lock() == 0);
        held_ = true;
    }
    void release() {
        if (!held_) return;
        VK_ASSERT(s_.unlock() == 0);
        held_ = false;
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

private:
    const CacheSection &s_;
    bool held_ = false;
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
    next_cache = t;
}

time_t next_cache_get() {
    ReadGuard g(no_cache, LK_INTERNAL);
    return next_cache;
}

void perf_created() {
    if (performance_log != nullptr) performance_log->set_cache_mmaps_created(1);
}

void perf_deleted() {
    if (performance_log != nullptr) performance_log->set_cache_mmaps_deleted(1);
}

// Whole percentage of part in whole; 0 when either is 0.
unsigned percent(uint64_t part, uint64_t whole) {
    if (part == 0 || whole == 0) return 0;
    return (unsigned)((long double)part * 100 / whole);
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

// A date of an HTTP header in the fixed form, as local time; parts that do
// not parse stay zero.
time_t header_date(const char *text) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    strptime(text, "%a, %d %b %Y %T GMT", &tm);
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Whether piece begins with the directive name (ignoring case); *number
// then holds the decimal number after it.
bool directive_number(const char *piece, const char *name, long *number) {
    size_t n = strlen(name);
    if (strncasecmp(piece, name, n) != 0) return false;
    *number = strtol(piece + n, nullptr, 10);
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

// Closes a store's journal after making its lines durable.
void journal_close(Store *s) {
    if (s->fd == -1) return;
    fsync(s->fd);
    close(s->fd);
    s->fd = -1;
    s->lines = 0;
    s->broken_line = false;
}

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

}  // namespace

// ---- records ----

CACHEMAP *cachemap_new(bool for_writing) {
    CACHEMAP *object = std::make_unique<CACHEMAP>().release();
    if (for_writing) {
        cond_init_monotonic(&object->cond);
        object->flags |= cond_ready;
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

CacheSection::CacheSection() : Section("cache", 1), cachemaplist(CACHE_CHAINS) {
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
    // Nothing is cached during the first three minutes: the configuration
    // and the first requests settle first.
    next_cache_set(utc_time() + 60);
}

CacheSection::~CacheSection() {
    for (std::list<CACHEMAP *> &chain : cachemaplist) {
        for (CACHEMAP *object : chain) {
            if (object->flags & CACHE_MEM) mem_delete(object);
            cache_free(object);
        }
        chain.clear();
    }
    for (Store &s : stores) journal_close(&s);
    pthread_cond_destroy(&unlink_cond);
    pthread_cond_destroy(&unlink_done);
    pthread_mutex_destroy(&unlink_lock);
}

void CacheSection::update() {
    for (Store &s : stores) journal_close(&s);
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

void CacheSection::wake(CACHEMAP *object) {
    if (object->flags & cond_ready) pthread_cond_broadcast(&object->cond);
}

void CacheSection::log_memory_line() {
    putlog(LOG_ERROR,
           "cache: memory: %d objects, %" PRIu64 " bytes, Memory cache size: %u bytes, Memory free "
           "extra: %u bytes",
           memory_objects, memory_bytes, *memory_cache_size, *memory_free_extra);
}

void CacheSection::clean_test(const CACHEMAP *object) {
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
    CacheLock g(*this);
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
    madvise(object->addr, object->len, MADV_DONTNEED);
    munmap(object->addr, object->len);
    memory_bytes = memory_bytes >= object->size ? memory_bytes - object->size : 0;
    memory_objects--;
    object->flags &= ~CACHE_MEM;
    object->addr = nullptr;
    object->len = 0;
    perf_deleted();
}

void CacheSection::cache_free(CACHEMAP *object) {
    if (object == nullptr) return;
    if (object->fd != -1) close(object->fd);
    if (object->flags & cond_ready) pthread_cond_destroy(&object->cond);
    http_header_free(object->header);
    free(object->key);
    delete object;
}

int64_t CacheSection::resize(CACHEMAP *object, unsigned n) {
    if (n > 0 && object->size + n <= object->len) {
        object->size += n;
        return (int64_t)object->size;
    }
    uint64_t newlen;
    if (n == 0) {
        // A mapping cannot be empty: an object without bytes keeps its pages.
        newlen = object->size;
        if (newlen == 0 || newlen == object->len) return (int64_t)object->size;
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
                           strerror_r(e, b, sizeof b),
                           object->store != nullptr ? object->store->directory.c_str() : "");
                    if (object->store != nullptr) object->store->diskfull = true;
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
    void *p;
    if (object->flags & CACHE_MEM) {
        p = p_mremap(object->addr, object->len, newlen, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            char b[128];
            LOG_SYSCALL("p_mremap", "cache: unable to create memory map");
            putlog(LOG_ADVICE, "p_mremap error: %d [%s] Please check system memory configuration", e,
                   strerror_r(e, b, sizeof b));
            log_memory_line();
            VK_FATAL();
        }
    } else {
        p = object->fd != -1
                ? mmap(nullptr, newlen, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0)
                : mmap(nullptr, newlen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            char b[128];
            LOG_SYSCALL("mmap", "cache: unable to create memory map");
            putlog(LOG_ADVICE, "mmap error: %d [%s] Please check system memory configuration", e,
                   strerror_r(e, b, sizeof b));
            log_memory_line();
            VK_FATAL();
        }
        object->flags |= CACHE_MEM;
        memory_objects++;
        perf_created();
    }
    object->addr = static_cast<char *>(p);
    object->len = newlen;
    if (object->size > 0 && madvise(object->addr, object->size, MADV_WILLNEED) == -1) {
        LOG_SYSCALL("madvise", "cache: unable to create memory map");
        log_memory_line();
    }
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

// Creates the file of an object that has a store, at its first append.
// 1: the object has its file; 0: it goes on in memory only; -1: the store
// is full and the object is to be dropped.
int CacheSection::file_create(CACHEMAP *object) {
    Store *s = object->store;
    char path[1024];
    int sub = filename(object, path, sizeof path);
    char dir[1024];
    snprintf(dir, sizeof dir, "%s/%.2x", s->directory.c_str(), sub);
    if (mkdir(dir, 0755) == -1) {
        int e = errno;
        if (e == ENOSPC) {
            putlog(LOG_ERROR, "cache: disk is full for store: %s", s->directory.c_str());
            s->diskfull = true;
        } else if (e != EEXIST) {
            putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s",
                   s->directory.c_str());
        }
    }
    // A deletion still pending for an earlier object of the key must not
    // remove the new file; one under way is waited for.
    if (!unlink_list_zap(path)) {
        putlog(LOG_ERROR, "cache: %s is still being deleted, object kept in memory only", path);
        object->store = nullptr;
        return 0;
    }
    // A file left by an earlier object starts again from nothing: the
    // mapping code sets its length.
    int fd = s_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        int e = errno;
        char b[128];
        if (no_space(e)) {
            putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", e, strerror_r(e, b, sizeof b),
                   s->directory.c_str());
            s->diskfull = true;
            return -1;
        }
        putlog(LOG_ERROR, "cache: [%d:%s] failed to create object in %s", e,
               strerror_r(e, b, sizeof b), s->directory.c_str());
        object->store = nullptr;
        return 0;
    }
    object->fd = fd;
    s->entries++;
    object->flags |= CACHE_DISK;
    journal_add(object);
    return 1;
}

void CacheSection::disk_delete(CACHEMAP *object) {
    // Only an unmapped object with a file in a store has a file to drop.
    VK_ASSERT((object->flags & CACHE_DISK) && !(object->flags & CACHE_MEM) &&
              object->store != nullptr);
    Store *s = object->store;
    if (!s->directory.empty()) {
        char path[1024];
        filename(object, path, sizeof path);
        unlink_list_add(path);
    }
    s->used = s->used >= object->size ? s->used - object->size : 0;
    s->entries--;
    object->flags &= ~CACHE_DISK;
}

// Maps the file of an unmapped object for a lookup; the object stays
// unmapped when its file cannot be opened or holds nothing.
void CacheSection::map_file(CACHEMAP *object) {
    char path[1024];
    filename(object, path, sizeof path);
    int fd = s_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1) return;
    struct stat st;
    if (fstat(fd, &st) == -1) {
        LOG_SYSCALL("fstat", "unable to return information about %s", path);
        close(fd);
        return;
    }
    // An empty file (cut by a crash) cannot be mapped and holds no object.
    if (st.st_size <= 0) {
        close(fd);
        return;
    }
    void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        LOG_SYSCALL("mmap", "cache: unable to create memory map");
        log_memory_line();
        VK_FATAL();
    }
    object->mtime = st.st_mtime + gmtoffset;
    object->atime = st.st_atime + gmtoffset;
    uint64_t on_disk = (uint64_t)st.st_size;
    if (on_disk != object->size) {
        putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
        Store *s = object->store;
        s->used = s->used + on_disk >= object->size ? s->used + on_disk - object->size : 0;
        object->size = on_disk;
        object->len = on_disk;
        journal_add(object);
    } else {
        object->len = object->size;
    }
    object->flags |= CACHE_MEM;
    object->addr = static_cast<char *>(p);
    memory_bytes += object->size;
    memory_objects++;
    perf_created();
    if (madvise(object->addr, object->size, MADV_WILLNEED) == -1) {
        LOG_SYSCALL("madvise", "cache: unable to create memory map");
        log_memory_line();
    }
    close(fd);
}

int CacheSection::md5_check(CACHEMAP *object) {
    if (object->store == nullptr || object->store->verify_md5 != 1) {
        s_strncpy(object->md5, "0", sizeof object->md5);
        return 1;
    }
    // A body still being written has no digest yet: recording one now would
    // fail the finished object at its next lookup.
    if (object->flags & CACHE_WRITING) return 1;
    char got[33];
    digest_of(object->addr, object->addr != nullptr ? object->size : 0, got);
    if (object->md5[0] == '0') {
        s_strncpy(object->md5, got, sizeof object->md5);
        return 1;
    }
    if (strcmp(object->md5, got) == 0) return 1;
    putlog(LOG_ERROR, "cache: md5 mismatch, expected: %s got: %s", object->md5, got);
    return 0;
}

void CacheSection::touch_unlocked(CACHEMAP *object, int also_mtime) {
    object->atime = utc_time();
    if (also_mtime == 1) object->mtime = object->atime;
    if (object->store != nullptr) {
        char path[1024];
        filename(object, path, sizeof path);
        struct utimbuf times;
        times.actime = object->atime - gmtoffset;
        times.modtime = object->mtime - gmtoffset;
        utime(path, &times);  // only the eviction order suffers when this fails
    }
    journal_add(object);
}

void CacheSection::touch(CACHEMAP *object, int also_mtime) {
    CacheLock g(*this);
    touch_unlocked(object, also_mtime);
}

void CacheSection::validated(CACHEMAP *object) {
    CacheLock g(*this);
    object->flags &= ~CACHE_VALIDATE;
    touch_unlocked(object, 1);
}

// ---- journal ----

int CacheSection::journal_add(CACHEMAP *object) {
    Store *s = object->store;
    if (s == nullptr) return 1;
    if (s->fd == -1) {
        std::string path = journal_path(*s, "journal");
        int fd = s_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        putlog(LOG_CACHE, "opened new %s/journal [%d]", s->directory.c_str(), fd);
        s->lines = 0;
        if (fd == -1) return -1;
        s->fd = fd;
        // A line cut by a crash or a full disk is ended before the next
        // one, so that the two never run together.
        struct stat st;
        char last = '\n';
        s->broken_line = fstat(fd, &st) == 0 && st.st_size > 0 &&
                         pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    }
    std::string line = format_line("%d\t%s\t%" PRIu64 "\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s\n",
                                   (int)object->flags, object->key, object->size,
                                   (unsigned long)object->mtime, (unsigned long)object->atime,
                                   (unsigned long)object->min_lm_age, (unsigned long)object->max_age,
                                   (unsigned long)object->max_age_without_expiry,
                                   (unsigned long)object->lm_factor, object->md5);
    if (line.empty()) {
        putlog(LOG_ERROR, "cache: journal line too long for %s/journal", s->directory.c_str());
        return 1;
    }
    if (s->broken_line) line.insert(0, "\n");
    ssize_t w = write(s->fd, line.data(), line.size());
    if (w == -1) {
        LOG_SYSCALL("write", "cache: failed to write to [%d] %s/journal", s->fd, s->directory.c_str());
    } else if ((size_t)w < line.size()) {
        putlog(LOG_ERROR, "cache: failed to write to [%d] %s/journal: %zd of %zu bytes written",
               s->fd, s->directory.c_str(), w, line.size());
        s->broken_line = true;
    } else {
        s->broken_line = false;
    }
    s->lines++;
    unsigned limit = *journal_lines != 0 ? *journal_lines : CACHE_JOURNAL_LINES_DEFAULT;
    if (s->lines >= limit) journal_write(s);
    return 1;
}

void CacheSection::journal_write(Store *s) {
    time_t now = utc_time();
    if (s->last_rewrite != 0 && now - s->last_rewrite < kRewriteGap) return;
    if (s->last_rewrite == 0) s->last_rewrite = now;
    std::string fresh = journal_path(*s, "journal.new");
    std::string path = journal_path(*s, "journal");
    FILE *f = s_fopen(fresh.c_str(), "w+e");
    if (f == nullptr) {
        s->last_rewrite = now;
        return;
    }
    putlog(LOG_CACHE, "writing journal for %s", s->directory.c_str());
    bool ok = true;
    for (const std::list<CACHEMAP *> &chain : cachemaplist) {
        for (const CACHEMAP *o : chain) {
            if (o->store != s) continue;
            if (fprintf(f, "%d\t%s\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s\n", (int)o->flags, o->key,
                        (unsigned long)o->size, (unsigned long)o->mtime, (unsigned long)o->atime,
                        (unsigned long)o->min_lm_age, (unsigned long)o->max_age,
                        (unsigned long)o->max_age_without_expiry, (unsigned long)o->lm_factor,
                        o->md5) < 0)
                ok = false;
        }
    }
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
    int e = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        // The old journal still lists every object: keep it, and try
        // again no sooner than the next gap.
        errno = e;
        LOG_SYSCALL("write", "cache: unable to write journal for %s", s->directory.c_str());
        unlink(fresh.c_str());
        s->last_rewrite = now;
        return;
    }
    journal_close(s);
    // One rename replaces the old journal: at every moment one complete
    // journal exists under its name.
    if (rename(fresh.c_str(), path.c_str()) == -1)
        LOG_SYSCALL("rename", "cache: unable to rename journal for %s", s->directory.c_str());
    else
        directory_sync(s->directory);
    s->last_rewrite = now;
}

// Takes an object out of the table and frees it, with its memory copy and
// (queue_file) its file; the store's counters are left alone.
void CacheSection::remove_unheld(CACHEMAP *object, bool queue_file) {
    hash_remove(object);
    if (object->flags & CACHE_MEM) mem_delete(object);
    if (queue_file && (object->flags & CACHE_DISK) && object->store != nullptr &&
        !object->store->directory.empty()) {
        char path[1024];
        filename(object, path, sizeof path);
        unlink_list_add(path);
    }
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
            remove_unheld(object, true);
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
                remove_unheld(object, false);
            }
        }
    }
    for (Store &s : stores) {
        if (s.fd != -1) {
            journal_close(&s);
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

// Parses the stored header of a mapped object that has none parsed yet.
// false for a corrupt object: no complete status line and header block.
bool CacheSection::stored_header_parse(CACHEMAP *object) {
    if (object->addr == nullptr || object->size == 0) return false;
    // The mapping is not terminated: the parser works on a bounded copy.
    size_t n = object->size < (uint64_t)HEADER_MAX ? (size_t)object->size : (size_t)HEADER_MAX;
    std::string text(object->addr, n);
    int start = header_block(text.c_str(), text.size());
    if (start == 0) return false;
    text.resize((size_t)start);
    HEADER *h = http_header_parse_response(text.c_str());
    if (h == nullptr) return false;
    object->start = (unsigned)start;
    object->header = h;
    return true;
}

void CacheSection::refuse_pause(time_t now) {
    if (memory_bytes > memory_target() && now < last_clean + interval() + 60)
        next_cache_set(last_clean + interval() + 120);
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *conn, const char *key, const char *header_text,
                                   int flags) {
    time_t now = utc_time();
    CacheLock g(*this);
    const bool create = (flags & CACHE_WRITING) != 0;
    if (*enabled == 0 || key == nullptr) return nullptr;
    if (create && conn != nullptr && (conn->flags & CONN_CARP_PEER)) return nullptr;

    CACHEMAP *result = nullptr;
    CACHEMAP *object = hash_find(key);
    if (object != nullptr) {
        if (object->flags & CACHE_INVALID) {
            LOG_DEBUGF("cache: object is invalid");
            goto tail;
        } else {
            if ((object->flags & CACHE_PREFETCHED) && now - object->mtime > *prefetch_window)
                object->flags &= ~CACHE_PREFETCHED;
            if (create) {
                if (object->refcount > 0 || (object->flags & CACHE_PREFETCHED)) {
                    if (object->flags & CACHE_PREFETCHED)
                        LOG_DEBUGF("cache: attempted to recreate cached file within prefetch window");
                    object = nullptr;
                    goto tail;
                }
                LOG_DEBUGF("cache: recreating file");
                invalidate_unlocked(object);
                object = nullptr;
            } else if ((object->flags & CACHE_WRITING) && (object->flags & CACHE_BUFFERWAIT)) {
                object->refcount++;
                result = object;
                goto tail;
            } else {
                if (!(object->flags & CACHE_MEM)) {
                    if (object->store == nullptr) {
                        putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key);
                        release_locked(object);
                        goto tail;
                    }
                    // Only a complete object that nobody holds lives on disk alone.
                    VK_ASSERT((object->flags & CACHE_DISK) && object->addr == nullptr &&
                              object->fd == -1 && object->refcount == 0);
                    map_file(object);
                    if (!(object->flags & CACHE_MEM)) {
                        putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key);
                        release_locked(object);
                        goto tail;
                    }
                }
                if (!md5_check(object)) {
                    release_locked(object);
                    goto tail;
                }
                object->refcount++;
            }
        }
    } else if (!create) {
        goto tail;
    }

    if (create) {
        object = cachemap_new(true);
        // The caller's flags first: CACHE_FORCE keeps an object whatever
        // the rule's cacheable flag says.
        object->flags |= (unsigned)flags & kCreateFlags;
        select_refresh(conn, object);
        object->key = xstrdup(key);
        object->mtime = now;
        object->refcount = 1;
        hash_add(object);
    }

    // Step 7: the object holds the caller's reference.
    if (object->flags & CACHE_INVALID) {
        LOG_DEBUGF("cache: uncachable: %s", object->key);
        goto refuse;
    }
    if ((object->flags & CACHE_DISCARD) && now > object->mtime + kDiscardAge) goto refuse;
    object->atime = now;
    if (create) {
        // A create always comes from a request.
        VK_ASSERT(conn != nullptr);
        select_store(conn, object);
        // Only a whole status line and header block can be served again.
        size_t text_len = header_text != nullptr ? strlen(header_text) : 0;
        object->header = header_text != nullptr && header_block(header_text, text_len) == (int)text_len
                             ? http_header_parse_response(header_text)
                             : nullptr;
        if (object->header != nullptr) {
            object->start = (unsigned)text_len;
            const HEADER *h = object->header;
            if ((h->flags & HEADER_HAS_LENGTH) && *maxsize != 0 &&
                h->content_length > (int64_t)*maxsize && !(object->flags & CACHE_FORCE)) {
                LOG_DEBUGF("cache: file size: %" PRId64 " exceeds maxsize: %u", h->content_length,
                           *maxsize);
                goto refuse;
            }
            add_unlocked(object, header_text, object->start);
            LOG_DEBUGF("cache header offset: %u", object->start);
        }
    } else if (object->header == nullptr && !stored_header_parse(object)) {
        object->start = 0;
    }
    if (object->start == 0 || object->header == nullptr || !cacheable2(object->header)) {
        putlog(LOG_ERROR, "cache: corrupt object: %s", object->key);
        goto refuse;
    }
    if (!create) {
        check_header(object);
        if (!(flags & CACHE_OFFLINE) && (object->flags & CACHE_VIOLATION) && *serve_violations == 0) {
            close_unlocked(object, false);
            goto tail;
        }
    }
    result = object;
    goto tail;

refuse:
    refuse_pause(now);
    invalidate_unlocked(object);
    return nullptr;

tail:
    if (clean_state <= 2 && memory_bytes > memory_target() && now < last_clean + interval()) {
        next_cache_set(last_clean + 60 * (time_t)overload_factor + interval() + 120);
        clean_state = 3;
    }
    if (result != nullptr && result->store != nullptr && result->store->over())
        result->store->diskfull = true;
    if (memory_over() || (result != nullptr && result->store != nullptr && result->store->over()))
        clean();
    return result;
}

// Invalidates an object on behalf of a reference taken for the purpose, so
// that its other holders keep theirs.
void CacheSection::release_locked(CACHEMAP *object) {
    object->refcount++;
    invalidate_unlocked(object);
}

// ---- appending ----

void CacheSection::drop(CACHEMAP *object) {
    release_locked(object);
    if (object->refcount > 1) wake(object);
    clean_test(object);
}

int CacheSection::add_unlocked(CACHEMAP *object, const void *data, unsigned len) {
    // Nothing stored for an invalid object is ever served.
    if (object->flags & CACHE_INVALID) return -1;
    if (!(object->flags & CACHE_MEM) && object->store != nullptr) {
        if (file_create(object) == -1) {
            drop(object);
            return -1;
        }
    }
    if (len > 0) {
        uint64_t old = object->size;
        if (resize(object, len) == -1) {
            drop(object);
            return -1;
        }
        memcpy(object->addr + old, data, len);
        memory_bytes += len;
        if (object->flags & CACHE_DISK) {
            object->store->used += len;
            if (object->store->over()) object->store->diskfull = true;
        }
    }
    if (!(object->flags & (CACHE_FORCE | CACHE_INVALID))) {
        if (object->size < *minsize) {
            LOG_DEBUGF("cache: invalidating object: file size: %" PRIu64 " less than minsize: %u",
                       object->size, *minsize);
            drop(object);
            return -1;
        }
        if (*maxsize != 0 && object->size > *maxsize) {
            LOG_DEBUGF("cache: invalidating object: file size: %" PRIu64 " exceeds maxsize: %u",
                       object->size, *maxsize);
            drop(object);
            return -1;
        }
    }
    if (object->refcount > 1) wake(object);
    clean_test(object);
    return (int)len;
}

int CacheSection::add(CACHEMAP *object, const void *data, unsigned len) {
    CacheLock g(*this);
    return add_unlocked(object, data, len);
}

// ---- closing and invalidating ----

void CacheSection::close_unlocked(CACHEMAP *object, bool writer) {
    if (object == nullptr || object->key == nullptr) return;
    // A close without a reference would free an object another holds.
    VK_ASSERT(object->refcount > 0);
    object->refcount--;
    if (object->flags & CACHE_WRITING) {
        if (!writer) return;
        wake(object);
    }
    if (object->flags & CACHE_BUFFERWAIT) return;
    bool incomplete = false;
    if (writer && (object->flags & CACHE_WRITING)) {
        uint64_t body = object->size > object->start ? object->size - object->start : 0;
        if (object->header != nullptr) {
            // A body that ended before (or after) its declared length is not
            // the response: it is never kept as if it were complete.
            if ((object->header->flags & HEADER_HAS_LENGTH) &&
                (uint64_t)object->header->content_length != body &&
                !(object->flags & CACHE_INVALID))
                incomplete = true;
            object->header->content_length = (int64_t)body;
            object->header->flags |= HEADER_HAS_LENGTH;
        }
        if (object->size != object->len && (object->flags & CACHE_MEM)) resize(object, 0);
        if (object->fd != -1) {
            if (object->flags & CACHE_MEM) msync(object->addr, object->len, MS_ASYNC);
            close(object->fd);
            object->fd = -1;
        }
    }
    if (incomplete) {
        LOG_DEBUGF("cache: incomplete object: %s", object->key);
        release_locked(object);
        return;
    }
    if (object->flags & CACHE_INVALID) {
        if (object->refcount == 0) invalidate_unlocked(object);
        return;
    }
    if (!writer) {
        touch_unlocked(object, 0);
        return;
    }
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    if (object->size == 0 && *minsize == 0) return;
    if (object->size < *minsize) {
        LOG_DEBUGF("cache: file size: %" PRIu64 " less than minsize: %u", object->size, *minsize);
        return;
    }
    md5_check(object);
    touch_unlocked(object, 1);
    if (object->refcount > 0) wake(object);
}

void CacheSection::cache_close(CACHEMAP *object, bool writer) {
    CacheLock g(*this);
    close_unlocked(object, writer);
}

void CacheSection::invalidate_unlocked(CACHEMAP *object) {
    if (!(object->flags & CACHE_INVALID)) {
        LOG_DEBUGF("cache: invalidated: %s", object->key);
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    if (object->refcount >= 2) {
        object->refcount--;
        if (object->flags & CACHE_WRITING) {
            object->flags &= ~CACHE_WRITING;
            wake(object);
        }
        return;
    }
    if (object->flags & CACHE_MEM) mem_delete(object);
    if (object->flags & CACHE_DISK) disk_delete(object);
    hash_remove(object);
    cache_free(object);
}

void CacheSection::invalidate(CACHEMAP *object) {
    if (object == nullptr) return;
    CacheLock g(*this);
    invalidate_unlocked(object);
}

int CacheSection::invalidate_key(const char *key) {
    CacheLock g(*this);
    CACHEMAP *object = hash_find(key);
    if (object == nullptr) return 0;
    release_locked(object);
    return 1;
}

void CacheSection::force_clean() {
    CacheLock g(*this);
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
    CacheLock g(*this);
    int n = object->refcount;
    if (n == 1) object->flags |= CACHE_INVALID;
    return n;
}

unsigned CacheSection::flag_get(CACHEMAP *object) {
    CacheLock g(*this);
    return object->flags;
}

unsigned CacheSection::flag_set(CACHEMAP *object, unsigned bits) {
    CacheLock g(*this);
    object->flags |= bits;
    return object->flags;
}

unsigned CacheSection::flag_unset(CACHEMAP *object, unsigned bits) {
    CacheLock g(*this);
    object->flags &= ~bits;
    return object->flags;
}

char *CacheSection::flag_string(const CACHEMAP *object) const {
    char buf[1024] = "";
    for (const FlagName &f : kFlagNames) {
        if (!(object->flags & f.bit)) continue;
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

}  // namespace

int64_t CacheSection::send_body(CACHEMAP *object, CONNECTION_T *conn, int which, bool chunked) {
    Socket *s = which == 1 ? conn->server
                           : ((conn->flags & CONN_NO_CLIENT) ? nullptr : conn->client);
    CacheLock g(*this);
    if (!(object->flags & CACHE_WRITING)) {
        // A download dropped before the reader came holds only a part.
        bool dropped = (object->flags & CACHE_INVALID) != 0;
        if (dropped) conn->flags |= CONN_TRANSFER_FAILED;
        // Complete: nobody changes the mapping while the caller holds it.
        g.release();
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
    if (s == nullptr) return which == 1 ? -1 : 0;
    // A writer is followed by copying what it has added under the mutex
    // (the mapping may move) and writing it without the mutex.
    std::vector<char> piece;
    uint64_t pos = object->start;
    int64_t sent = 0;
    for (;;) {
        if (pos < object->size) {
            uint64_t n = object->size - pos < kCopySlice ? object->size - pos : kCopySlice;
            piece.assign(object->addr + pos, object->addr + pos + n);
            pos += n;
            g.release();
            if (chunked && !chunk_line(s, n)) return -1;
            if (s->Write(piece.data(), (int)n) == -1) return -1;
            if (chunked && s->Write("\r\n", 2) == -1) return -1;
            sent += (int64_t)n;
            g.lock();
            continue;
        }
        if (!(object->flags & CACHE_WRITING)) break;
        // A writer's object always has its condition.
        VK_ASSERT(object->flags & cond_ready);
        timespec t = deadline_in(kWaitSliceMs);
        cond_timedwait(&object->cond, &t);
    }
    bool dropped = (object->flags & CACHE_INVALID) != 0;
    g.release();
    if (dropped) conn->flags |= CONN_TRANSFER_FAILED;
    else if (chunked && s->Write("0\r\n\r\n", 5) == -1) return -1;
    if (s->Flush() == -1) return -1;
    return sent;
}

Filebuf *CacheSection::read_filebuf(CACHEMAP *object) {
    CacheLock g(*this);
    bool logged = false;
    while (object->flags & CACHE_WRITING) {
        if (!logged) {
            LOG_DEBUGF("cache: reading file while being written");
            logged = true;
        }
        VK_ASSERT(object->flags & cond_ready);
        timespec t = deadline_in(kWaitSliceMs);
        cond_timedwait(&object->cond, &t);
    }
    g.release();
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
        CacheLock g(*this);
        char text[32];
        uint64_t body = object->size > object->start ? object->size - object->start : 0;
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
    if (header->type == HEADER_RESPONSE) return header->code == 200 ? 1 : 0;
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
    return cacheable2(header);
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
    object->expires = 0;
    object->lm_expiry = 0;
    object->last_modified = 0;
    // The stored body is plain; it goes out with its length.
    h->chunked = 0;
    object->flags &= ~CACHE_EXPIRED;
    if (h->expires != nullptr) {
        LOG_DEBUGF("cache: file expires header: %s", h->expires);
        object->expires = header_date(h->expires);
    }
    if (h->last_modified != nullptr) {
        LOG_DEBUGF("cache: file last-modified header: %s", h->last_modified);
        object->last_modified = header_date(h->last_modified);
    }
    if (h->cache_control != nullptr) {
        LOG_DEBUGF("cache: file cache-control header: %s", h->cache_control);
        char **pieces = string_break(h->cache_control, ',');
        for (int i = 0; pieces != nullptr && pieces[i] != nullptr; i++) {
            long n = 0;
            if (directive_number(pieces[i], "max-age=", &n)) object->expires = object->mtime + n;
            else if (strcasecmp(pieces[i], "must-revalidate") == 0) object->flags |= CACHE_EXPIRED;
            else if (strcasecmp(pieces[i], "no-cache") == 0 || strcasecmp(pieces[i], "no-store") == 0)
                object->flags |= CACHE_EXPIRED | CACHE_VIOLATION;
        }
        array_free(pieces);
    }
    if (object->last_modified != 0 && object->last_modified < object->mtime) {
        // 32-bit arithmetic, as the factor and ages are 32-bit settings.
        uint32_t extra = (uint32_t)(object->mtime - object->last_modified) * object->lm_factor / 100;
        object->lm_expiry = object->mtime + extra;
        LOG_DEBUGF("cache: lmtime factor: %u", extra);
    }
    const int64_t t = now, mtime = object->mtime, expires = object->expires,
                  lm_expiry = object->lm_expiry, last_modified = object->last_modified;
    bool expired = (expires == 0 && lm_expiry == 0) || t > mtime + (int64_t)object->max_age ||
                   (expires != 0 && t > expires) ||
                   (expires == 0 && lm_expiry != 0 && t > lm_expiry) ||
                   (last_modified != 0 && t < last_modified + (int64_t)object->min_lm_age) ||
                   (expires == 0 && t > mtime + (int64_t)object->max_age_without_expiry);
    if (expired) object->flags |= CACHE_EXPIRED;
}

void CacheSection::check(HEADER *request) {
    if (request == nullptr || request->url == nullptr) return;
    time_t now = utc_time();
    CACHEMAP *object = cache_open(nullptr, request->url, nullptr, CACHE_OFFLINE);
    if (object == nullptr) return;
    CacheLock g(*this);
    if (!(object->flags & CACHE_PREFETCHED)) {
        bool validate = (object->flags & CACHE_EXPIRED) != 0;
        if (request->cache_control != nullptr) {
            LOG_DEBUGF("cache: request cache-control header: %s", request->cache_control);
            char **pieces = string_break(request->cache_control, ',');
            for (int i = 0; pieces != nullptr && pieces[i] != nullptr; i++) {
                const char *p = pieces[i];
                long n = 0;
                if (strcasecmp(p, "no-cache") == 0 || strcasecmp(p, "no-store") == 0) {
                    validate = true;
                } else if (directive_number(p, "max-age=", &n)) {
                    if (n < now - object->mtime) validate = true;
                } else if (directive_number(p, "min-fresh=", &n)) {
                    if ((object->expires != 0 && object->expires < now + n) ||
                        (object->expires == 0 && object->lm_expiry != 0 &&
                         object->lm_expiry < now + n))
                        validate = true;
                } else if (directive_number(p, "max-stale=", &n)) {
                    if ((object->expires != 0 && n >= now - object->expires) ||
                        (object->expires == 0 && object->lm_expiry != 0 &&
                         n >= now - object->lm_expiry))
                        validate = false;
                }
            }
            array_free(pieces);
        }
        if (validate) object->flags |= CACHE_VALIDATE;
    }
    close_unlocked(object, false);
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
            unsigned pct = (unsigned)((float)s.used * 100.0f / (float)s.size);
            if (best == nullptr || pct < best_percent) {
                best = &s;
                best_percent = pct;
            }
        }
    }
    object->store = best;
}

// ---- eviction ----

void CacheSection::clean() {
    time_t now = utc_time();
    if (cleaning) return;
    if (last_clean != 0 && now < last_clean + interval()) {
        if (clean_state == 0) {
            next_cache_set(last_clean + interval() + 120);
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
                       ", used: %u%%", s.directory.c_str(), s.entries, s.used, percent(s.used, s.size));
                putlog(LOG_ADVICE, "cache: disk store %s is underdimensioned, please consider "
                       "increasing it", s.directory.c_str());
            }
        }
        clean_state = 1;
        return;
    }
    last_clean = now;
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning = true;

    bool any = false;
    time_t newest = 0, oldest = 0;
    for (const std::list<CACHEMAP *> &chain : cachemaplist) {
        for (const CACHEMAP *o : chain) {
            if (o->refcount != 0) continue;
            if (!any || o->atime > newest) newest = o->atime;
            if (!any || o->atime < oldest) oldest = o->atime;
            any = true;
        }
    }
    if (!any) {
        if (now + interval() + 60 > next_cache_get()) next_cache_set(now + interval() + 120);
        putlog(LOG_ERROR, "cache: no new objects to clean");
        cleaning = false;
        return;
    }

    for (Store &s : stores) {
        if (s.directory.empty()) continue;
        putlog(LOG_CACHE, "before cleaning: disk store: %s, entries: %d entries, bytes: %" PRIu64
               ", used: %u%%, diskfull: %d", s.directory.c_str(), s.entries, s.used,
               percent(s.used, s.size), s.diskfull ? 1 : 0);
        if (!s.diskfull && !s.over()) {
            s.target = (int64_t)s.size;
        } else {
            int64_t amount = s.free_extra > 9999999u ? (int64_t)s.free_extra : 10000000;
            s.target = (int64_t)s.used - amount;
        }
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%",
           memory_objects, memory_bytes, percent(memory_bytes, *memory_cache_size));

    const time_t step = (newest - oldest) / 128 + 1;
    // About 130 passes, one per slice of access time, oldest first.
    for (time_t threshold = oldest + step; threshold <= newest + step; threshold += step) {
        for (std::list<CACHEMAP *> &chain : cachemaplist) {
            for (auto it = chain.begin(); it != chain.end();) {
                CACHEMAP *o = *it++;  // o may be freed below; only o leaves the chain
                if (o->refcount != 0) continue;
                if (o->flags & CACHE_DISCARD) {
                    if (now > o->mtime + kDiscardAge) invalidate_unlocked(o);
                    continue;
                }
                if (o->atime > threshold) continue;
                // Every unheld object lives on disk or in memory.
                VK_ASSERT((o->flags & (CACHE_DISK | CACHE_MEM)) &&
                          (!(o->flags & CACHE_DISK) || o->store != nullptr));
                if (o->flags & CACHE_DISK) {
                    Store *s = o->store;
                    if ((int64_t)s->used > s->target) {
                        invalidate_unlocked(o);
                    } else {
                        s->diskfull = false;
                        if ((o->flags & CACHE_MEM) && memory_bytes != 0) mem_delete(o);
                    }
                } else if (memory_bytes != 0) {
                    invalidate_unlocked(o);
                }
            }
        }
    }

    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%",
           memory_objects, memory_bytes, percent(memory_bytes, *memory_cache_size));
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
               percent(s.used, s.size), s.diskfull ? 1 : 0);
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
    // file system that hangs, since the section mutex is held meanwhile.
    // The clock decides the end, not the wait's result: a wait may also
    // come back early.
    const timespec until = deadline_in(CACHE_UNLINK_WAIT_MS);
    while (unlink_current == path) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec))
            return false;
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
    for (;;) unlink_next(-1);
}

void *unlink_thread(void *) {
    cache_section->unlink_thread();
}
