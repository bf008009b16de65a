/*
 * Keeps the outcomes of credential checks in a chained hash table: password_cache_key picks a
 * bucket, and each bucket is a singly linked list that grows at its tail, so its head is its
 * oldest entry. Insert first unlinks any entry of the same key and then drops the head of a full
 * chain, so a key is held at most once and a chain never passes PASSWORD_CACHE_CHAIN_MAX entries.
 * Expiry and removal unlink through the address of each link, so no previous pointer is kept. The
 * three entry points at the end take the process-wide lock around the table operations, which take
 * none.
 */
#include "password_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lock.h"
#include "main.h"
#include "mem.h"

namespace {
void entry_free(PASSWORD_CACHE_ENTRY *entry) {
    free(entry->key);
    free(entry);
}

// Unlinks and frees the entry of key in its bucket; true when there was one.
bool unlink_key(PASSWORD_CACHE_TABLE *table, const char *key) {
    // Walks by the address of each link, so unlinking is one store into whichever pointer held the
    // entry, the bucket head or the previous entry's next, with no special case for the head.
    for (PASSWORD_CACHE_ENTRY **link = &table->buckets[password_cache_key(table->size, key)];
         *link != nullptr; link = &(*link)->next) {
        PASSWORD_CACHE_ENTRY *entry = *link;
        // Entries are made only by password_cache_insert, always with a key.
        VK_ASSERT(entry->key != nullptr);
        if (strcmp(entry->key, key) == 0) {
            *link = entry->next;
            entry_free(entry);
            return true;
        }
    }
    return false;
}
}  // namespace

PASSWORD_CACHE_TABLE *password_cache_create(int size) {
    if (size < 1) size = 1;
    void *block = xmalloc(sizeof(PASSWORD_CACHE_TABLE));
    if (block == nullptr) VK_FATAL_ALLOC(sizeof(PASSWORD_CACHE_TABLE));
    // Placement new gives the fields their declared defaults in memory from xmalloc; entries are
    // built the same way so that entry_free can release them with free().
    PASSWORD_CACHE_TABLE *table = new (block) PASSWORD_CACHE_TABLE;
    size_t bytes = static_cast<size_t>(size) * sizeof(PASSWORD_CACHE_ENTRY *);
    table->buckets = static_cast<PASSWORD_CACHE_ENTRY **>(xmalloc(bytes));
    if (table->buckets == nullptr) VK_FATAL_ALLOC(bytes);
    table->size = size;
    return table;
}

int password_cache_key(int size, const char *key) {
    if (size < 1 || key == nullptr) return 0;
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != 0; p++) {
        // Example with size 10 and key "ab": 'a' is 97, giving 1940+24+6+10 = 1980; 'b' is 98,
        // giving 1960+24+6+10 = 2000; the sum 3980 modulo 10 is bucket 0. A byte such as 0xFF
        // counts as -1 and adds 10-22, which the unsigned sum absorbs by wrapping.
        int c = static_cast<int8_t>(*p);  // >> below is arithmetic on negative values
        h += static_cast<uint32_t>(size) + static_cast<uint32_t>(20 * c + (c >> 2) + (c >> 4));
    }
    return static_cast<int>(h % static_cast<uint32_t>(size));
}

PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, const char *key) {
    VK_ASSERT(table != nullptr);
    if (key == nullptr) return nullptr;
    for (PASSWORD_CACHE_ENTRY *e = table->buckets[password_cache_key(table->size, key)];
         e != nullptr; e = e->next)
        if (e->key != nullptr && strcmp(e->key, key) == 0) return e;
    return nullptr;
}

PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table, const char *key,
                                            int value) {
    VK_ASSERT(table != nullptr);
    if (key == nullptr) return nullptr;
    // Removing the old entry first keeps each key at most once, and a replaced key neither counts
    // toward the chain length below nor keeps its old time.
    unlink_key(table, key);
    PASSWORD_CACHE_ENTRY **head = &table->buckets[password_cache_key(table->size, key)];
    int length = 0;
    // tail ends as the address of the last entry's next, or of the bucket head when the chain is
    // empty, so the new entry is linked by one store.
    PASSWORD_CACHE_ENTRY **tail = head;
    for (PASSWORD_CACHE_ENTRY *e = *head; e != nullptr; e = e->next) {
        length++;
        tail = &e->next;
    }
    // At the cap the head goes, since entries are appended and the head is therefore the oldest;
    // tail still addresses the last entry's next, which that drop leaves in place.
    if (length >= PASSWORD_CACHE_CHAIN_MAX) {
        PASSWORD_CACHE_ENTRY *oldest = *head;
        *head = oldest->next;
        entry_free(oldest);
    }
    void *block = xmalloc(sizeof(PASSWORD_CACHE_ENTRY));
    if (block == nullptr) VK_FATAL_ALLOC(sizeof(PASSWORD_CACHE_ENTRY));
    PASSWORD_CACHE_ENTRY *entry = new (block) PASSWORD_CACHE_ENTRY;
    entry->key = xstrdup(key);
    entry->value = value;
    entry->inserted = time(nullptr);
    *tail = entry;
    return entry;
}

void password_cache_purge(PASSWORD_CACHE_TABLE *table, const char *key) {
    VK_ASSERT(table != nullptr);
    if (key == nullptr) return;
    unlink_key(table, key);
}

int password_cache_expire(PASSWORD_CACHE_TABLE *table, unsigned age) {
    return password_cache_expire_at(table, age, time(nullptr));
}

int password_cache_expire_at(PASSWORD_CACHE_TABLE *table, unsigned age, time_t now) {
    VK_ASSERT(table != nullptr);
    // Signed 64-bit times: an age longer than the clock has run keeps every
    // entry instead of wrapping round to remove them all.
    const time_t limit = now - static_cast<time_t>(age);
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        PASSWORD_CACHE_ENTRY **link = &table->buckets[i];
        while (*link != nullptr) {
            PASSWORD_CACHE_ENTRY *entry = *link;
            VK_ASSERT(entry->key != nullptr);
            // Example: now 1000 and age 300 give limit 700; an entry inserted at 700 is removed
            // and one at 701 stays.
            if (entry->inserted <= limit) {
                *link = entry->next;
                entry_free(entry);
                removed++;
            } else {
                // Only a kept entry advances link; after a removal link already holds the
                // following entry.
                link = &entry->next;
            }
        }
    }
    return removed;
}

int check_password_cache(const char *key) {
    if (global == nullptr || key == nullptr) return 0;
    // Shared lock, so workers look up at the same time; the table pointer is itself checked under
    // the lock.
    ReadGuard g(global->password_cache_lock, LK_INTERNAL);
    if (global->password_cache == nullptr) return 0;
    PASSWORD_CACHE_ENTRY *e = password_cache_search(global->password_cache, key);
    return e == nullptr ? 0 : e->value;
}

void update_password_cache(const char *key, int value) {
    if (global == nullptr || key == nullptr) return;
    WriteGuard g(global->password_cache_lock, LK_INTERNAL);
    if (global->password_cache == nullptr) return;
    password_cache_purge(global->password_cache, key);
    password_cache_insert(global->password_cache, key, value);
}

void password_cache_clean(void *argument) {
    (void)argument;
    if (global == nullptr) return;
    // Exclusive lock, because expiry frees entries that a reader would otherwise still be walking.
    WriteGuard g(global->password_cache_lock, LK_INTERNAL);
    if (global->password_cache == nullptr) return;
    // A negative age from the command line counts as 0: everything goes.
    unsigned age = password_cachexpire > 0 ? static_cast<unsigned>(password_cachexpire) : 0;
    password_cache_expire(global->password_cache, age);
}
