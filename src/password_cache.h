#pragma once
// The password cache: for a while it remembers the outcome of PAM checks,
// keyed by "user:password", so that a client sending the same credentials
// with every request is not checked by PAM every time, and refused
// credentials are refused at once.
//
// One process-wide table lives in GLOBAL.password_cache, guarded by the
// read-write lock GLOBAL.password_cache_lock (lock level LK_INTERNAL, taken
// inside the access section's lock).  The table operations take no lock; the
// entry points check_password_cache, update_password_cache and
// password_cache_clean take it themselves.
#include <ctime>

// Outcomes kept for a key.
constexpr int PASSWORD_CACHE_ACCEPTED = 1;
constexpr int PASSWORD_CACHE_REFUSED = 2;

// Longest chain of one bucket.  Clients choose the keys (every refused
// password is stored), so without a cap one chain, and the time spent
// walking it under the lock, would grow without limit.  A full chain drops
// its oldest entry: that outcome is only asked of PAM again.
constexpr int PASSWORD_CACHE_CHAIN_MAX = 128;

struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY *next = nullptr;  // next entry of the bucket
    time_t inserted = 0;                   // seconds
    char *key = nullptr;                   // owned copy, freed with free()
    int value = 0;                         // PASSWORD_CACHE_ACCEPTED or _REFUSED
};

struct PASSWORD_CACHE_TABLE {
    int size = 0;                              // buckets, at least 1
    PASSWORD_CACHE_ENTRY **buckets = nullptr;  // size heads; owned, freed with free()
};

// A new table of size empty buckets; a size below 1 gives one bucket (the
// bucket formula needs one).  Allocation failure ends the process.  The
// process-wide table is never freed.
PASSWORD_CACHE_TABLE *password_cache_create(int size);

// Bucket of key among size buckets: the sum over the key's bytes c (signed
// 8-bit values) of size + 20*c + (c>>2) + (c>>4), arithmetic shifts,
// wrapping at 32 unsigned bits, modulo size.  An empty or null key, or a
// size below 1, gives 0.
int password_cache_key(int size, const char *key);

// The entry whose key equals key byte for byte, or null; a null key gives
// null.  The entry is valid while the caller holds the lock.
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, const char *key);

// Stores key with value and the current time at the end of its chain and
// returns the entry; an entry of the same key goes first, so a key is never
// held twice.  A full chain drops its head.  A null key does nothing and
// gives null.
PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table, const char *key,
                                            int value);

// Removes the entry of key, if any; a null key does nothing.
void password_cache_purge(PASSWORD_CACHE_TABLE *table, const char *key);

// Removes every entry inserted at least age seconds ago (inserted <= now -
// age) and returns how many it removed.
int password_cache_expire(PASSWORD_CACHE_TABLE *table, unsigned age);
// As password_cache_expire, with the current time given.
int password_cache_expire_at(PASSWORD_CACHE_TABLE *table, unsigned age, time_t now);

// A null table passed to search, insert, purge or expire, or an entry
// without a key, is a broken invariant and ends the process.

// The outcome cached for key under the read lock: PASSWORD_CACHE_ACCEPTED,
// PASSWORD_CACHE_REFUSED, or 0 when the key is unknown, null, or no table
// exists.
int check_password_cache(const char *key);

// Under the write lock, replaces any outcome of key by value, with a fresh
// insertion time.  Does nothing when no table exists.
void update_password_cache(const char *key, int value);

// The repeating timer's callback (argument unused): under the write lock,
// removes the entries at least password_cachexpire seconds old.
void password_cache_clean(void *argument);
