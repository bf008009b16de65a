#pragma once
// The section "Vornics": attaches profiles to a request by the categories
// of its host, as an outside categorisation service reports them in answer
// to an MX query (exchanger name = category, preference = score).  Scores
// are remembered in the score cache, appended to the score cache file
// "vornics.cache" in the hints directory (one base64 line of "key\tscore"
// each) and may be given beforehand in "*.vornics" hint files there.
#include <pthread.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "misc.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// Domain under which the categorisation service answers.
extern const char *const VN_ZONE;

constexpr int VN_CACHE_BUCKETS = 8111;
// Room of a cache key or a query name, terminator included; longer names
// are not asked (a cut name would ask about another host).
constexpr size_t VN_NAME_SIZE = 256;
// Most answers of one query that are kept.
constexpr int VN_MAX_ANSWERS = 50;
// Room of one line of a hint or score cache file, terminator included.
constexpr size_t VN_LINE_SIZE = 1024;

enum VornicsGlobal {
    VORNICS_ENABLED = 0,
    VORNICS_HINTS_DIRECTORY = 1,
};

enum VornicsField {
    VORNICS_F_ENABLED = 0,
    VORNICS_F_COMMENT = 1,
    VORNICS_F_LOG = 2,
    VORNICS_F_PROFILES = 3,
    VORNICS_F_CATEGORIES = 4,
    VORNICS_F_SCORE_RANGE = 5,
    VORNICS_F_ADD_PROFILES = 6,
    VORNICS_F_REMOVE_PROFILES = 7,
};

struct VN_CACHE_ENTRY {
    VN_CACHE_ENTRY *next = nullptr;
    int time = 0;           // always 0: scores never expire
    char *key = nullptr;    // owned, xstrdup
    int score = 0;
    int unused = 0;
};

struct VN_CACHE_TABLE {
    int size = 0;
    VN_CACHE_ENTRY **buckets = nullptr;  // size heads, owned
};

// One rule, built from one item.
struct VORNICS {
    int enabled = 0;
    std::string comment;
    int log = 0;
    StringList profiles;
    StringList categories;
    std::string score_range;
    StringList add_profiles;
    StringList remove_profiles;
};

// What one categorisation works from, shared by the requests running while
// the section is edited.
struct VornicsRules {
    std::vector<VORNICS> rules;
    std::string hints_directory;
};

// How a query is asked: as res_query(name, C_IN, T_MX, answer, size) does,
// the length of the answer or -1.
typedef int (*vornics_query_t)(const char *name, unsigned char *answer, int size);

class VORNICS_Section : public Section {
public:
    std::list<VORNICS> rules;           // item order, disabled items included
    // Copy of the rules and hints directory for the requests; replaced by
    // update() under the write lock, taken under the read lock.
    std::shared_ptr<const VornicsRules> snapshot;
    int *enabled = nullptr;             // value of global field 0
    std::string *hints_directory = nullptr;  // text of global field 1
    bool file_open = false;             // under file_lock
    VN_CACHE_TABLE *cache = nullptr;    // under cache_lock; null until created
    mutable pthread_rwlock_t cache_lock;
    mutable pthread_rwlock_t file_lock;  // guards file_open and cfd

    // Builds "Vornics" (lock mode 0), creates the score cache and registers
    // vornics_first at stage 7 and vornics_second at stage 1.
    VORNICS_Section();
    ~VORNICS_Section() override;
    // With the write lock held: rebuilds the rules; while enabled, then
    // vornics_init.  Disabled: no rules.
    void update() override;

    // Evaluates the rules for one request (stage_flag 0: those without a
    // profile condition; 1: those whose condition holds).  Takes the read
    // lock only to copy the rule set; blocks in the service look-ups with
    // no section lock held.  Returns 0.
    int check_profiles(CONNECTION_T *conn, int stage_flag);

    // Score cache.  1 / 0.
    int cache_init();
    // 1 on success, -1 on failure.
    int vn_cache_create(int size);
    // Under the cache read lock: the entry of key (ignoring case) or null.
    // The entry lives as long as the table (entries are never removed on
    // the request path).
    VN_CACHE_ENTRY *vn_cache_search(const char *key) const;
    // Adds key with score when absent (1), else changes nothing (0).
    int update_vn_cache(const char *key, int score);
    // The score of key, or -1.
    int check_vn_cache(const char *key) const;
    // As update_vn_cache, on table, without a lock.
    int vn_cache_insert(VN_CACHE_TABLE *table, const char *key, int score);
    // Under the cache write lock frees every entry and table.
    void vn_cache_destroy(VN_CACHE_TABLE *table);

    // Loads the files and opens the score cache file, unless it is open.
    void vornics_init();
    // Reads the hint files, then the score cache file, into the cache.
    void vornic_filetocache_insert();
    // Opens the score cache file for appending.
    void vornics_cache_file_setup();
    // Appends one score line to the score cache file, when it is open.
    void vornic_dnstofile_insert(const char *key, int score);
};

// Bucket of key: the password cache's sum formula over the lower-cased
// bytes (so that keys equal ignoring case share a bucket), modulo size.
int vn_cache_key(int size, const char *key);
// Removes key from table; a null table ends the process.
void vn_cache_purge(VN_CACHE_TABLE *table, const char *key);
// Removes entries at least age seconds old; their count.
int vn_cache_expire(VN_CACHE_TABLE *table, unsigned age);

// Decodes base64 text into out (room for strlen(text) * 3 / 4 + 1 bytes),
// skipping characters outside the alphabet; the length of out as a string,
// or -1 for an empty text.  out is terminated.
int decode64(const char *text, char *out);
// 3 bytes (len of them valid, 1..3) to 4 characters with "=" padding.
void encodeblock(const unsigned char in[3], char out[4], int len);
// 4 sextets to 3 bytes.
void decodeblock(const unsigned char in[4], unsigned char out[3]);

// The MX lookup: exchanger names joined by "," into names (size bytes) and
// their preferences into scores (room for VN_MAX_ANSWERS); the count of
// stored answers, 0 on failure.
int getmx(char *names, int *scores, const char *query, unsigned size);

// Stage callbacks: check_profiles(conn, 0) and (conn, 1) for requests with
// a host not addressed to the interface.  Always 0.
int vornics_first(CONNECTION_T *conn, Filebuf *buffer);
int vornics_second(CONNECTION_T *conn, Filebuf *buffer);

// Replaces res_query; null restores it.  For tests.
void vornics_query_set_for_test(vornics_query_t query);

extern VORNICS_Section *vornics_section;
// Descriptor of the score cache file, -1 while closed; under file_lock.
extern int cfd;
