#pragma once
// A small chained hash table of text keys with owned data and a time stamp
// per entry (the DNS cache, the HTML parser's tag callbacks), and the key
// function that the disk cache also uses to spread its object files.
//
// A table has no lock: its user guards it (the DNS cache with
// GLOBAL.dnscache_lock).  Keys and data belong to the table; data blocks
// are freed with free().
#include <ctime>

// Longest chain of one bucket.  Keys come from clients (host names), and the
// key function is public and weak, so without a cap a crafted set of keys
// would grow one chain, and the time spent walking it, without limit.  A
// full chain drops its earliest-inserted entry to make room: the tables are
// caches, and a dropped entry is simply looked up again.
constexpr int HASH_CHAIN_MAX = 32;

struct HASH_NODE {
    HASH_NODE *next = nullptr;  // next entry of the chain
    time_t time = 0;            // set by the user; 0 at insertion; read by hash_expire
    char *key = nullptr;        // owned copy of the key, freed with free()
    void *data = nullptr;       // owned block, never null, freed with free()
};

struct HASH_TABLE {
    int size = 0;                  // number of buckets, at least 1
    HASH_NODE **buckets = nullptr; // size chain heads, null when empty; owned
};

// Bucket number of key among n buckets (n > 0, else a broken invariant).
// The sum runs over the key's bytes as signed 8-bit values c:
// h += c*20 + (c>>2) + (c>>4) + 8111 with arithmetic shifts, wrapping at 32
// bits; the result is h mod n.  The disk cache's directory layout depends on
// this exact arithmetic.  An empty or null key gives 0.  Bytes are used as
// given: callers that look up without regard to case store lower-cased keys.
int hash_key(int n, const char *key);

// A new table of n (> 0) empty buckets; allocation failure is fatal.
// Free it with hash_destroy.
HASH_TABLE *hash_create(int n);

// The entry of key (compared ignoring case) in key's bucket, or null when
// absent or when key is null.  The entry stays owned by the table and is
// valid until the next change of the table.
HASH_NODE *hash_search(HASH_TABLE *table, const char *key);

// Adds key with data (a heap block, not null), time 0, at the end of its
// chain and returns the entry.  The table takes data in every case: when
// key is already present (as hash_search finds it) data is freed and the
// existing entry is returned unchanged; when key is null data is freed and
// the result is null.  A full chain (HASH_CHAIN_MAX) first drops its head.
HASH_NODE *hash_insert(HASH_TABLE *table, const char *key, void *data);

// Removes and frees the first entry of key's bucket whose key equals key
// ignoring case; nothing when absent or key is null.
void hash_purge(HASH_TABLE *table, const char *key);

// Removes and frees every entry whose time is not later than now - maxage,
// with now the current time; returns how many were removed.
int hash_expire(HASH_TABLE *table, time_t maxage);
// As hash_expire, with the current time given.
int hash_expire_at(HASH_TABLE *table, time_t maxage, time_t now);

// Frees every entry, the buckets and the table.
void hash_destroy(HASH_TABLE *table);

// A null table passed to any of these, and an entry without key or data
// met while freeing, are broken invariants and end the process.
