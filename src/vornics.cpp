/*
 * Categorises request hosts by asking a categorisation service for MX records, and adds or removes
 * connection profiles when a category's score falls in a rule's range. update() copies the
 * configured rules into a shared snapshot and, on first enable, loads hint files and the base64
 * score cache file into a chained hash table, then opens that file for appending. The two stage
 * callbacks run check_profiles, which reads the snapshot, answers from the table where it can, and
 * otherwise makes one MX query per rule. New answers are inserted into the table and appended to
 * the file. cache_lock guards the table; file_lock guards file_open and cfd.
 */
#include "vornics.h"

// The resolver's headers name their wire header HEADER, like the HTTP
// header record: theirs is renamed while they are read.
#define HEADER VN_DNS_WIRE_HEADER
#include <arpa/nameser.h>
#include <resolv.h>
#undef HEADER

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "compat.h"
#include "connection.h"
#include "header.h"
#include "interface.h"
#include "lock.h"
#include "log.h"
#include "mem.h"
#include "processors.h"
#include "profiles.h"

const char *const VN_ZONE = "cat.vornics.net";
VORNICS_Section *vornics_section = nullptr;
int cfd = -1;

namespace {

// The index of a character in this alphabet is its 6-bit value, both when encodeblock encodes and
// when sextet decodes.
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Atomic, so that a test can swap the query function while requests are being served.
std::atomic<vornics_query_t> query_override{nullptr};

int ask(const char *name, unsigned char *answer, int size) {
    vornics_query_t q = query_override.load();
    if (q != nullptr) return q(name, answer, size);
    return res_query(name, C_IN, T_MX, answer, size);
}

int sextet(unsigned char c) {
    // The zero byte is excluded because strchr would find the terminator and return 64 for it.
    const char *p = c != 0 ? strchr(B64, c) : nullptr;
    return p != nullptr ? (int)(p - B64) : -1;
}

// Splits text at runs of tabs; empty pieces are dropped.
std::vector<std::string> split_tabs(const char *text) {
    std::vector<std::string> out;
    std::string piece;
    // Each tab or the terminator closes a piece, so "a\t\tb" gives the two pieces "a" and "b".
    for (const char *p = text;; p++) {
        if (*p == '\t' || *p == '\0') {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
            if (*p == '\0') break;
        } else {
            piece += *p;
        }
    }
    return out;
}

// Reads one line of at most VN_LINE_SIZE - 1 characters into line, without
// its line end.  0 at the end of the file; -1 for a longer line, whose rest
// is skipped.
int read_line(FILE *f, char *line) {
    // A line of 1023 characters or more has no newline within the buffer, so the rest of it is
    // consumed and -1 is returned. A last line with no newline is returned as it is.
    if (fgets(line, VN_LINE_SIZE, f) == nullptr) return 0;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[--n] = '\0';
        // A "\r\n" line end loses both characters, so files written on other platforms split the
        // same way.
        if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        return 1;
    }
    if (feof(f)) return 1;
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    return -1;
}

void entry_free(VN_CACHE_ENTRY *e) {
    free(e->key);
    free(e);
}

}  // namespace

void vornics_query_set_for_test(vornics_query_t query) { query_override.store(query); }

// Keys that differ only in case land in the same bucket, which lets vn_cache_search and
// vn_cache_insert compare with strcasecmp within one chain. Example for size 8111 and key "A": c
// is 97, so sum = 8111 + 1940 + 24 + 6 = 10081, which gives bucket 1970.
int vn_cache_key(int size, const char *key) {
    if (key == nullptr || size < 1) return 0;
    uint32_t sum = 0;
    for (const char *p = key; *p != '\0'; p++) {
        int c = (signed char)tolower((unsigned char)*p);
        sum += (uint32_t)size + (uint32_t)(20 * c) + (uint32_t)(c >> 2) + (uint32_t)(c >> 4);
    }
    return (int)(sum % (uint32_t)size);
}

// Three input bytes become four characters, and missing bytes become '='. For len 1 the output is
// two characters and "==", and for len 2 it is three characters and "=".
void encodeblock(const unsigned char in[3], char out[4], int len) {
    out[0] = B64[in[0] >> 2];
    out[1] = B64[((in[0] & 0x03) << 4) | ((len > 1 ? in[1] : 0) >> 4)];
    out[2] = len > 1 ? B64[((in[1] & 0x0f) << 2) | ((len > 2 ? in[2] : 0) >> 6)] : '=';
    out[3] = len > 2 ? B64[in[2] & 0x3f] : '=';
}

void decodeblock(const unsigned char in[4], unsigned char out[3]) {
    out[0] = (unsigned char)(in[0] << 2 | in[1] >> 4);
    out[1] = (unsigned char)(in[1] << 4 | in[2] >> 2);
    out[2] = (unsigned char)(((in[2] << 6) & 0xc0) | in[3]);
}

// '=' and any other byte outside the alphabet are skipped. A group of n sextets yields n - 1
// bytes, so four sextets give 3 bytes, three give 2, two give 1 and a lone sextet gives nothing.
int decode64(const char *text, char *out) {
    if (text == nullptr || *text == '\0') {
        putlog(LOG_ERROR, "Invalid data is provided for base64 decoding");
        return -1;
    }
    size_t n = 0;
    unsigned char group[4];
    int have = 0;
    for (const unsigned char *p = (const unsigned char *)text;; p++) {
        int v = *p != '\0' ? sextet(*p) : -1;
        if (v >= 0) group[have++] = (unsigned char)v;
        // A short final group is padded with zero sextets only so that decodeblock can run on it;
        // the padding bytes are not copied out.
        if (have == 4 || (*p == '\0' && have > 0)) {
            for (int i = have; i < 4; i++) group[i] = 0;
            unsigned char bytes[3];
            decodeblock(group, bytes);
            for (int i = 0; i < have - 1; i++) out[n++] = (char)bytes[i];
            have = 0;
        }
        if (*p == '\0') break;
    }
    out[n] = '\0';
    // The length is taken with strlen, so a decoded zero byte cuts the result short.
    return (int)strlen(out);
}

VORNICS_Section::VORNICS_Section() : Section("Vornics", 0) {
    // The enabled flag accepts either an integer or a boolean field.
    require_global(VORNICS_ENABLED, {FIELD_INT, FIELD_BOOL});
    require_global(VORNICS_HINTS_DIRECTORY, {FIELD_STRING});
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> list = {FIELD_STRING_LIST};
    require_item(0, VORNICS_F_ENABLED, flag);
    require_item(0, VORNICS_F_COMMENT, {FIELD_STRING});
    require_item(0, VORNICS_F_LOG, flag);
    require_item(0, VORNICS_F_PROFILES, list);
    require_item(0, VORNICS_F_CATEGORIES, list);
    require_item(0, VORNICS_F_SCORE_RANGE, {FIELD_STRING});
    require_item(0, VORNICS_F_ADD_PROFILES, list);
    require_item(0, VORNICS_F_REMOVE_PROFILES, list);
    // These pointers read the live global values, so update() and check_profiles see the current
    // settings without copying them.
    enabled = &globals[VORNICS_ENABLED].value;
    hints_directory = &globals[VORNICS_HINTS_DIRECTORY].text;
    pthread_rwlock_init(&cache_lock, nullptr);
    pthread_rwlock_init(&file_lock, nullptr);
    // The table is created before the stage callbacks are registered.
    cache_init();
    processors.Add(vornics_first, STAGE_AUTHENTICATE);
    processors.Add(vornics_second, STAGE_REQUEST_MODIFY);
}

VORNICS_Section::~VORNICS_Section() {
    // vn_cache_destroy takes cache_lock itself, so it is called with no lock held here.
    rules.clear();
    if (cache != nullptr) vn_cache_destroy(cache);
    {
        WriteGuard g(file_lock, LK_INTERNAL);
        if (cfd >= 0) close(cfd);
        cfd = -1;
        file_open = false;
    }
    pthread_rwlock_destroy(&cache_lock);
    pthread_rwlock_destroy(&file_lock);
}

void VORNICS_Section::update() {
    // The snapshot is first reset to an empty rule set, so a disabled section leaves requests with
    // no rules at all rather than the previous ones.
    rules.clear();
    snapshot = std::make_shared<const VornicsRules>();
    if (*enabled == 0) return;
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        VORNICS r;
        r.enabled = f[VORNICS_F_ENABLED].value;
        r.comment = f[VORNICS_F_COMMENT].text;
        r.log = f[VORNICS_F_LOG].value;
        r.profiles = f[VORNICS_F_PROFILES].strings;
        r.categories = f[VORNICS_F_CATEGORIES].strings;
        r.score_range = f[VORNICS_F_SCORE_RANGE].text;
        r.add_profiles = f[VORNICS_F_ADD_PROFILES].strings;
        r.remove_profiles = f[VORNICS_F_REMOVE_PROFILES].strings;
        rules.push_back(std::move(r));
    }
    // Requests that still hold the previous snapshot keep using it through their shared_ptr. The
    // new copy reaches only requests that start afterwards.
    auto fresh = std::make_shared<VornicsRules>();
    fresh->rules.assign(rules.begin(), rules.end());
    fresh->hints_directory = *hints_directory;
    snapshot = std::move(fresh);
    // vornics_init returns at once while file_open is set, so later edits rebuild only the rules
    // and the files are not read again.
    vornics_init();
}

int VORNICS_Section::cache_init() {
    // create's 1 / -1 result is mapped to 1 / 0 here.
    if (vn_cache_create(VN_CACHE_BUCKETS) == 1) {
        putlog(LOG_ADVICE, "Vornics: cache initialized for %d records and is ready to use",
               VN_CACHE_BUCKETS);
        LOG_DEBUGF("Vornics: Allocated %d Memory for cached records", VN_CACHE_BUCKETS * 4);
        return 1;
    }
    putlog(LOG_ERROR, "Vornics: Failed to allocate Memory Vornics cache");
    return 0;
}

int VORNICS_Section::vn_cache_create(int size) {
    if (size <= 0) {
        putlog(LOG_ADVICE, "Vornics: size: %d is too small for cache, please increase it", size);
        return -1;
    }
    bool failed = false;
    {
        WriteGuard g(cache_lock, LK_INTERNAL);
        // calloc zeroes the bucket heads, so every chain starts out empty.
        VN_CACHE_TABLE *t = static_cast<VN_CACHE_TABLE *>(calloc(1, sizeof(VN_CACHE_TABLE)));
        VN_CACHE_ENTRY **b =
            t != nullptr ? static_cast<VN_CACHE_ENTRY **>(calloc((size_t)size, sizeof *b)) : nullptr;
        if (b == nullptr) {
            free(t);
            failed = true;
        } else {
            t->size = size;
            t->buckets = b;
            cache = t;
        }
    }
    if (failed) {
        // The message is logged after the write lock is released.
        putlog(LOG_ADVICE,
               "error: Vornics: System failed to allocate memory, size: %d is too large for "
               "cache, please reduce it",
               size);
        return -1;
    }
    return 1;
}

VN_CACHE_ENTRY *VORNICS_Section::vn_cache_search(const char *key) const {
    if (key == nullptr) return nullptr;
    ReadGuard g(cache_lock, LK_INTERNAL);
    if (cache == nullptr) return nullptr;
    // The bucket index uses the lower-cased sum, so a strcasecmp match can only be in this chain.
    for (VN_CACHE_ENTRY *e = cache->buckets[vn_cache_key(cache->size, key)]; e != nullptr;
         e = e->next)
        if (strcasecmp(e->key, key) == 0) return e;
    return nullptr;
}

int VORNICS_Section::check_vn_cache(const char *key) const {
    VN_CACHE_ENTRY *e = vn_cache_search(key);
    return e != nullptr ? e->score : -1;
}

int VORNICS_Section::vn_cache_insert(VN_CACHE_TABLE *table, const char *key, int score) {
    if (table == nullptr || key == nullptr) return 0;
    // link points at the slot to fill. Walking it to the end of the chain both rejects a duplicate
    // and leaves link at the tail, where the new entry is attached.
    VN_CACHE_ENTRY **link = &table->buckets[vn_cache_key(table->size, key)];
    for (; *link != nullptr; link = &(*link)->next)
        if (strcasecmp((*link)->key, key) == 0) return 0;
    VN_CACHE_ENTRY *e = static_cast<VN_CACHE_ENTRY *>(xmalloc(sizeof(VN_CACHE_ENTRY)));
    e->next = nullptr;
    e->time = 0;
    e->key = xstrdup(key);
    e->score = score;
    e->unused = 0;
    *link = e;
    return 1;
}

int VORNICS_Section::update_vn_cache(const char *key, int score) {
    // The read-locked search is only a cheap pre-check. vn_cache_insert checks again under the
    // write lock, so two threads adding the same key leave a single entry, and the first score
    // stays.
    if (key == nullptr || vn_cache_search(key) != nullptr) return 0;
    WriteGuard g(cache_lock, LK_INTERNAL);
    return vn_cache_insert(cache, key, score);
}

void VORNICS_Section::vn_cache_destroy(VN_CACHE_TABLE *table) {
    WriteGuard g(cache_lock, LK_INTERNAL);
    VK_ASSERT(table != nullptr);
    for (int i = 0; i < table->size; i++) {
        VN_CACHE_ENTRY *e = table->buckets[i];
        while (e != nullptr) {
            VK_ASSERT(e->key != nullptr);
            VN_CACHE_ENTRY *next = e->next;
            entry_free(e);
            e = next;
        }
    }
    free(table->buckets);
    // The member pointer is cleared only when this table is the live cache, so later searches see
    // null instead of freed memory.
    if (table == cache) cache = nullptr;
    free(table);
}

void vn_cache_purge(VN_CACHE_TABLE *table, const char *key) {
    VK_ASSERT(table != nullptr);
    if (key == nullptr) return;
    // Inserts keep keys unique ignoring case, so removing the first match removes the key.
    for (VN_CACHE_ENTRY **link = &table->buckets[vn_cache_key(table->size, key)]; *link != nullptr;
         link = &(*link)->next) {
        VK_ASSERT((*link)->key != nullptr);
        if (strcasecmp((*link)->key, key) == 0) {
            VN_CACHE_ENTRY *e = *link;
            *link = e->next;
            entry_free(e);
            return;
        }
    }
}

int vn_cache_expire(VN_CACHE_TABLE *table, unsigned age) {
    VK_ASSERT(table != nullptr);
    // Entries stamped at limit or earlier are removed. With age 60 at time T, this means anything
    // stamped at T - 60 or before.
    const time_t limit = time(nullptr) - (time_t)age;
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        VN_CACHE_ENTRY **link = &table->buckets[i];
        while (*link != nullptr) {
            VN_CACHE_ENTRY *e = *link;
            VK_ASSERT(e->key != nullptr);
            // Unlinking through link keeps the walk on the same slot, so consecutive expired
            // entries are all removed.
            if ((time_t)e->time <= limit) {
                *link = e->next;
                entry_free(e);
                removed++;
            } else {
                link = &e->next;
            }
        }
    }
    return removed;
}

void VORNICS_Section::vornics_init() {
    {
        WriteGuard g(file_lock, LK_INTERNAL);
        if (file_open) return;
    }
    // Files are loaded before the cache file is opened for appending, so lines appended by this
    // run are not read back in.
    vornic_filetocache_insert();
    if (hints_directory->empty()) return;
    if (create_recursive_directory(hints_directory->c_str()) != 1) {
        putlog(LOG_ADVICE, "error: vornics: failed to create the hints directory");
        return;
    }
    {
        WriteGuard g(file_lock, LK_INTERNAL);
        file_open = true;
    }
    vornics_cache_file_setup();
}

void VORNICS_Section::vornic_filetocache_insert() {
    std::string dirname;
    {
        ReadGuard g(cache_lock, LK_INTERNAL);
        // The directory name is copied so that the long file reading below works from a stable
        // string.
        dirname = *hints_directory;
    }
    if (dirname.empty()) return;
    DIR *dir = s_opendir(dirname.c_str());
    if (dir == nullptr) {
        putlog(LOG_ERROR, "Vornics: hints directory: %s, does not exist", dirname.c_str());
        return;
    }
    char line[VN_LINE_SIZE];
    // guard caps the number of directory entries read at 100000.
    for (int guard = 0; guard < 100000; guard++) {
        struct dirent *d = readdir(dir);
        if (d == nullptr) break;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        char path[512];
        snprintf(path, sizeof path, "%s/%s", dirname.c_str(), d->d_name);
        const char *dot = strrchr(d->d_name, '.');
        // Only names ending in ".vornics" are read as hint files. Each of their lines is
        // "key<TAB>score" in plain text.
        if (dot == nullptr || strcmp(dot, ".vornics") != 0) continue;
        FILE *f = s_fopen(path, "r");
        if (f == nullptr) {
            LOG_SYSCALL("open_1", "failed to open private cache: %s", path);
            continue;
        }
        int records = 0, number = 0, r;
        while ((r = read_line(f, line)) != 0) {
            number++;
            std::vector<std::string> pieces;
            if (r > 0) pieces = split_tabs(line);
            if (pieces.size() != 2) {
                putlog(LOG_ERROR, "Vornics: skipped malformed line %d of %s", number, path);
                continue;
            }
            records++;
            int score = atoi(pieces[1].c_str());
            // atoi yields 0 for a non-number as well as for "0", and such lines are counted but
            // not stored. Because hint files are read first and the first score for a key is kept,
            // a hint overrides the same key in vornics.cache.
            if (score != 0) update_vn_cache(pieces[0].c_str(), score);
        }
        fclose(f);
        putlog(LOG_ADVICE, "Vornics: read from %s, records: %d", path, records);
    }
    closedir(dir);

    char path[VN_NAME_SIZE];
    int n = snprintf(path, sizeof path, "%s/vornics.cache", dirname.c_str());
    if (n < 0 || (size_t)n >= sizeof path) {
        putlog(LOG_ERROR, "Vornics: hints directory name too long: %s", dirname.c_str());
        return;
    }
    FILE *f = s_fopen(path, "r");
    if (f == nullptr) {
        LOG_SYSCALL("open_2", "failed to open ccs cache: %s", path);
        return;
    }
    // Each decoded line has at most three quarters of the characters of its encoded line, so it
    // fits in the same room.
    char decoded[VN_LINE_SIZE];
    int records = 0, number = 0, r;
    while ((r = read_line(f, line)) != 0) {
        number++;
        if (r < 0 || decode64(line, decoded) < 1) {
            putlog(LOG_ERROR, "Vornics: failed to decode: %s", r < 0 ? "(line too long)" : line);
            continue;
        }
        std::vector<std::string> pieces = split_tabs(decoded);
        if (pieces.size() != 2) {
            putlog(LOG_ERROR, "Vornics: skipped malformed line %d of %s", number, path);
            continue;
        }
        records++;
        // Unlike hint files, a score of 0 from the cache file is stored.
        update_vn_cache(pieces[0].c_str(), atoi(pieces[1].c_str()));
    }
    fclose(f);
    putlog(LOG_ADVICE, "Vornics: read from %s, records: %d", path, records);
}

void VORNICS_Section::vornics_cache_file_setup() {
    char path[VN_NAME_SIZE];
    int n = snprintf(path, sizeof path, "%s/vornics.cache", hints_directory->c_str());
    int error = 0;
    bool failed = false;
    {
        WriteGuard g(file_lock, LK_INTERNAL);
        // An open descriptor is kept across updates and never reopened here.
        if (cfd != -1) return;
        if (n < 0 || (size_t)n >= sizeof path) {
            file_open = false;
            failed = true;
            error = ENAMETOOLONG;
        } else {
            // O_APPEND makes each write land at the current end of the file, even after another
            // write has moved it.
            cfd = s_open64(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (cfd < 0) {
                // errno is saved at once, because the later logging outside the lock could change
                // it.
                error = errno;
                cfd = -1;
                file_open = false;
                failed = true;
            } else if (lseek(cfd, 0, SEEK_END) == (off_t)-1) {
                file_open = false;
            }
        }
    }
    // The message is logged after the lock is released, with the errno saved earlier.
    if (failed) log_syscall("open64", error, __func__, "failed to open file: %s", path);
}

void VORNICS_Section::vornic_dnstofile_insert(const char *key, int score) {
    {
        ReadGuard g(file_lock, LK_INTERNAL);
        // This unlocked-for-writing check only avoids encoding when the file is closed. The state
        // is checked again under the write lock before writing.
        if (!file_open) return;
    }
    char text[VN_LINE_SIZE];
    int n = snprintf(text, sizeof text, "%s\t%d", key, score);
    if (n <= 0) {
        putlog(LOG_ERROR, "Vornics: failed to encode: %s:%d", key, score);
        return;
    }
    // A cut record would store a score under another key: not written.
    if ((size_t)n >= sizeof text) return;
    std::string out;
    // Every 3 bytes of "key\tscore" become 4 base64 characters. For example, 7 bytes become 12
    // characters ending in "==", which is the same form vornic_filetocache_insert decodes line by
    // line.
    for (int i = 0; i < n; i += 3) {
        unsigned char in[3] = {0, 0, 0};
        int len = n - i < 3 ? n - i : 3;
        memcpy(in, text + i, (size_t)len);
        char four[4];
        encodeblock(in, four, len);
        out.append(four, 4);
    }
    out += '\n';
    WriteGuard g(file_lock, LK_INTERNAL);
    if (!file_open || cfd < 0) return;
    // After a short write the file is closed and file_open is cleared, so appends stop. The next
    // update() runs vornics_init again, which rereads the files and reopens the cache file.
    if (write(cfd, out.data(), out.size()) != (ssize_t)out.size()) {
        file_open = false;
        fsync(cfd);
        close(cfd);
        cfd = -1;
    }
}

int getmx(char *names, int *scores, const char *query, unsigned size) {
    // names is an empty string whenever 0 is returned after this point, as long as size is at
    // least 1.
    if (size > 0) names[0] = '\0';
    unsigned char answer[1024];
    int len = ask(query, answer, (int)sizeof answer);
    if (len <= 0 || size == 0) return 0;
    // A reported length larger than the buffer is cut to the buffer, so parsing never reads past
    // the answer.
    if (len > (int)sizeof answer) len = (int)sizeof answer;
    const unsigned char *end = answer + len;
    if (len < HFIXEDSZ) return 0;
    const unsigned char *p = answer + HFIXEDSZ;
    // The question count sits in bytes 4 and 5 of the DNS header. Each question is a name followed
    // by QFIXEDSZ bytes of type and class, and it is skipped.
    int questions = (answer[4] << 8) | answer[5];
    for (int i = 0; i < questions; i++) {
        int n = dn_skipname(p, end);
        if (n < 0 || p + n + QFIXEDSZ > end) return 0;
        p += n + QFIXEDSZ;
    }
    std::vector<std::pair<std::string, int>> kept;
    char name[1024];
    for (int guard = 0; guard < 1024 && p < end; guard++) {
        int n = dn_expand(answer, end, p, name, sizeof name);
        // Each resource record's fixed part is 10 bytes: type, class, TTL, and then the data
        // length in bytes 8 and 9.
        if (n < 0 || p + n + 10 > end) break;
        p += n;
        int type = (p[0] << 8) | p[1];
        int rdlength = (p[8] << 8) | p[9];
        p += 10;
        if (p + rdlength > end) break;
        // MX data is a 2-byte preference followed by the exchanger name. The name is kept as the
        // category and the preference as its score.
        if (type == T_MX && rdlength >= 3) {
            int preference = (p[0] << 8) | p[1];
            if (dn_expand(answer, end, p + 2, name, sizeof name) < 0) break;
            kept.emplace_back(name, preference);
        }
        p += rdlength;
    }
    size_t used = 0;
    int count = 0;
    for (const auto &k : kept) {
        // One byte is left for the comma and one for the terminator. For size 10 with "ab" and
        // "cd", names becomes "ab,cd,", and the final comma is then removed.
        if (count >= VN_MAX_ANSWERS || used + k.first.size() + 1 >= size) break;
        scores[count++] = k.second;
        memcpy(names + used, k.first.c_str(), k.first.size());
        used += k.first.size();
        names[used++] = ',';
        names[used] = '\0';
    }
    if (used > 0) names[--used] = '\0';
    return count;
}

namespace {

void fire(const VORNICS &r, CONNECTION_T *conn) {
    for (const std::string &name : r.add_profiles) {
        // A profile is added only when it is absent. Removals run after additions, so a name that
        // appears in both lists ends up removed.
        if (!conn->profiles.has(name)) conn->profiles.push_back(name);
        if (r.log == 1) StringList::show_p("Vornics: Added: ", name);
    }
    for (const std::string &name : r.remove_profiles) {
        if (r.log == 1) StringList::show_p("Vornics: Removed: ", name);
        conn->profiles.remove(name);
    }
}

// Reads "min-max" (split at the last "-") or a single number.
void read_range(const std::string &text, int &low, int &high) {
    // Splitting at the last dash allows a negative low bound: "-5-10" gives -5 and 10, "7" gives 7
    // and 7, and a missing number reads as 0.
    size_t dash = text.rfind('-');
    if (dash == std::string::npos) {
        low = high = atoi(text.c_str());
    } else {
        low = atoi(text.substr(0, dash).c_str());
        high = atoi(text.c_str() + dash + 1);
    }
}

}  // namespace

int VORNICS_Section::check_profiles(CONNECTION_T *conn, int stage_flag) {
    if (conn->request == nullptr || conn->request->host == nullptr) return 0;
    // The look-ups may take seconds: they run on a copy of the rules, with
    // no section lock held, so an edit of the section never waits for them.
    std::shared_ptr<const VornicsRules> now;
    {
        SectionReadGuard g(*this);
        if (*enabled == 0) return 0;
        now = snapshot;
    }
    if (now == nullptr) return 0;
    const char *host = conn->request->host;
    const bool keep_files = !now->hints_directory.empty();
    for (const VORNICS &r : now->rules) {
        if (r.enabled == 0) continue;
        // At stage 0 only rules without a profile condition apply. At stage 1 only rules whose
        // profiles the connection already has apply.
        if (stage_flag == 0 ? !r.profiles.empty() : profile_find(conn->profiles, r.profiles) == 0)
            continue;
        if (r.categories.empty() || r.score_range.empty()) {
            if (r.log == 1)
                putlog(LOG_ERROR,
                       "vornics: malformed entry: category or score range not specified.");
            continue;
        }
        int low = 0, high = 0;
        read_range(r.score_range, low, high);
        std::vector<std::string> pending;
        std::string query;
        bool fired = false;
        for (const std::string &category : r.categories) {
            if (category.empty()) {
                if (r.log == 1) putlog(LOG_ERROR, "vornics: malformed specification of category");
                continue;
            }
            char q[VN_NAME_SIZE], key[VN_NAME_SIZE];
            int n, k = 0;
            // A category ending in '.' names a zone of its own, which is queried as host.zone.
            // Other categories share a single query, host.VN_ZONE, and are cached under
            // host.category.VN_ZONE.
            const bool own = category.back() == '.';
            if (own) {
                n = snprintf(q, sizeof q, "%s.%.*s", host, (int)category.size() - 1,
                             category.c_str());
            } else {
                n = snprintf(q, sizeof q, "%s.%s", host, VN_ZONE);
                k = snprintf(key, sizeof key, "%s.%s.%s", host, category.c_str(), VN_ZONE);
            }
            if (n < 0 || (size_t)n >= sizeof q || k < 0 || (size_t)k >= sizeof key) {
                LOG_DEBUGF("vornics: name too long for %s, not asked", host);
                continue;
            }
            // An own-zone category has no key of its own: never cached.
            int score = own ? -1 : check_vn_cache(key);
            // query keeps the name built for the latest category reached, and it is what the
            // single MX query below asks.
            query = q;
            if (low <= score && score <= high) {
                if (r.log == 1)
                    putlog(LOG_PROFILES,
                           "vornics: cache hit! site: %s scored: %d in category: %s, matches "
                           "required range",
                           host, score, category.c_str());
                fire(r, conn);
                fired = true;
                break;
            }
            // Categories missing from the cache are gathered so that one query can serve all of
            // them.
            if (score == -1) {
                pending.push_back(category);
            } else if (r.log == 1) {
                putlog(LOG_PROFILES,
                       "vornics: cache hit! site: %s scored: %d in category: %s, Does Not Match "
                       "required range",
                       host, score, category.c_str());
            }
        }
        if (fired || pending.empty()) continue;
        char names[2048];
        int scores[VN_MAX_ANSWERS];
        // One byte less than the buffer is passed, which keeps room beyond the final terminator.
        int count = getmx(names, scores, query.c_str(), sizeof names - 1);
        if (count <= 0) {
            putlog(LOG_ERROR, "Vornics: failed to lookup site: %s", host);
            continue;
        }
        StringList answers(names, ',');
        std::vector<std::string> name(answers.begin(), answers.end());
        // names can be cut short by its room, so only as many names as both lists hold are paired
        // with scores.
        const size_t total = std::min(name.size(), (size_t)count);
        for (const std::string &category : pending) {
            for (size_t i = 0; i < total; i++) {
                char key[512];
                int k = snprintf(key, sizeof key, "%s.%s.%s", host, name[i].c_str(), VN_ZONE);
                // A cut key would file the score under another name: not kept.
                const bool fits = k > 0 && (size_t)k < sizeof key;
                // Every answer is cached, including categories the rule does not name. A line is
                // appended to the file only when the key was new and a hints directory is set.
                if (fits && update_vn_cache(key, scores[i]) == 1 && keep_files) {
                    vornic_dnstofile_insert(key, scores[i]);
                    if (r.log == 1)
                        putlog(LOG_PROFILES,
                               "Vornics: cache updated for: site: %s scored: %d in category: %s",
                               host, scores[i], name[i].c_str());
                }
                // The break ends only the scan over answers for this category, so another pending
                // category can fire the same rule again.
                if (name[i] == category && low <= scores[i] && scores[i] <= high) {
                    fire(r, conn);
                    break;
                }
            }
        }
    }
    return 0;
}

// Requests addressed to the proxy's own interface, or with no host, are not categorised.
int vornics_first(CONNECTION_T *conn, Filebuf *) {
    if (vornics_section == nullptr || conn->request == nullptr ||
        conn->request->host == nullptr || interface_request(conn))
        return 0;
    // Registered at the authentication stage; it applies only the rules without a profile
    // condition.
    return vornics_section->check_profiles(conn, 0);
}

int vornics_second(CONNECTION_T *conn, Filebuf *) {
    if (vornics_section == nullptr || conn->request == nullptr ||
        conn->request->host == nullptr || interface_request(conn))
        return 0;
    // Registered at the request-modify stage; it applies the rules whose profile condition holds
    // by now.
    return vornics_section->check_profiles(conn, 1);
}
