/*
 * Implements a chained hash table with text keys, using the key function and case-blind matching
 * declared in hash.h. hash_create allocates the table and its bucket array. hash_insert,
 * hash_search and hash_purge hash the key to a single bucket and walk that chain through
 * pointer-to-link variables. hash_expire_at and hash_destroy walk every bucket instead. Every
 * removal goes through node_free, which releases the key, the data and the node.
 */
#include "hash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "mem.h"

namespace {
void node_free(HASH_NODE *node) {
    // Every entry is made by hash_insert with both set: a missing one means
    // the table was written to from outside.
    VK_ASSERT(node->key != nullptr && node->data != nullptr);
    free(node->key);
    free(node->data);
    free(node);
}
}  // namespace

int hash_key(int n, const char *key) {
    VK_ASSERT(n > 0);  // bucket counts are fixed by the callers, never zero
    if (key == nullptr) return 0;
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != 0; p++) {
        // The byte as a signed 8-bit value; >> on a negative int is
        // arithmetic with every compiler this builds with (and in C++20).
        int c = static_cast<int8_t>(*p);
        // Byte 'a' (97) adds 1940 + 24 + 6 + 8111 = 10081. Byte 0xC3 (c = -61) adds -1220 - 16 - 4
        // + 8111 = 6871.
        int term = c * 20 + (c >> 2) + (c >> 4) + 8111;
        h += static_cast<uint32_t>(term);
    }
    // The unsigned modulo keeps the result in 0..n-1 even after h has wrapped.
    return static_cast<int>(h % static_cast<uint32_t>(n));
}

HASH_TABLE *hash_create(int n) {
    VK_ASSERT(n > 0);
    void *block = xmalloc(sizeof(HASH_TABLE));
    if (block == nullptr) VK_FATAL_ALLOC(sizeof(HASH_TABLE));
    // Placement new runs the member initialisers on the malloc'd block, which hash_destroy later
    // releases with free().
    HASH_TABLE *table = new (block) HASH_TABLE;
    size_t bytes = static_cast<size_t>(n) * sizeof(HASH_NODE *);
    table->buckets = static_cast<HASH_NODE **>(xmalloc(bytes));
    if (table->buckets == nullptr) VK_FATAL_ALLOC(bytes);
    table->size = n;
    return table;
}

HASH_NODE *hash_search(HASH_TABLE *table, const char *key) {
    VK_ASSERT(table != nullptr);
    if (key == nullptr) return nullptr;
    for (HASH_NODE *node = table->buckets[hash_key(table->size, key)]; node != nullptr;
         node = node->next)
        if (strcasecmp(node->key, key) == 0) return node;
    return nullptr;
}

HASH_NODE *hash_insert(HASH_TABLE *table, const char *key, void *data) {
    VK_ASSERT(table != nullptr);
    VK_ASSERT(data != nullptr);  // entries never hold null data
    if (key == nullptr) {
        free(data);
        return nullptr;
    }
    HASH_NODE **head = &table->buckets[hash_key(table->size, key)];
    int length = 0;
    // tail ends as the link to append through; on an empty chain that link is the bucket head
    // itself.
    HASH_NODE **tail = head;
    for (HASH_NODE *node = *head; node != nullptr; node = node->next) {
        if (strcasecmp(node->key, key) == 0) {
            free(data);
            return node;
        }
        length++;
        tail = &node->next;
    }
    // New entries go at the tail, so the head is the earliest inserted and is the one dropped.
    if (length >= HASH_CHAIN_MAX) {
        HASH_NODE *oldest = *head;
        *head = oldest->next;
        // Keeps tail valid when the dropped head was also the last node, since its next field is
        // freed with it.
        if (tail == &oldest->next) tail = head;
        node_free(oldest);
    }
    void *block = xmalloc(sizeof(HASH_NODE));
    if (block == nullptr) VK_FATAL_ALLOC(sizeof(HASH_NODE));
    HASH_NODE *node = new (block) HASH_NODE;
    node->key = xstrdup(key);
    node->data = data;
    *tail = node;
    return node;
}

void hash_purge(HASH_TABLE *table, const char *key) {
    VK_ASSERT(table != nullptr);
    if (key == nullptr) return;
    // Walking links rather than nodes lets the head and inner entries be unlinked the same way;
    // only the first match is removed.
    for (HASH_NODE **link = &table->buckets[hash_key(table->size, key)]; *link != nullptr;
         link = &(*link)->next) {
        HASH_NODE *node = *link;
        VK_ASSERT(node->key != nullptr);
        if (strcasecmp(node->key, key) == 0) {
            *link = node->next;
            node_free(node);
            return;
        }
    }
}

int hash_expire(HASH_TABLE *table, time_t maxage) {
    return hash_expire_at(table, maxage, time(nullptr));
}

int hash_expire_at(HASH_TABLE *table, time_t maxage, time_t now) {
    VK_ASSERT(table != nullptr);
    // With now 1000 and maxage 300 the limit is 700: time 700 goes and 701 stays. An untouched
    // time of 0 goes whenever the limit is at least 0.
    const time_t limit = now - maxage;
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        HASH_NODE **link = &table->buckets[i];
        while (*link != nullptr) {
            HASH_NODE *node = *link;
            if (node->time <= limit) {
                *link = node->next;
                node_free(node);
                removed++;
            } else {
                // The link advances only past a kept node, because after an unlink *link already
                // names the next one.
                link = &node->next;
            }
        }
    }
    return removed;
}

void hash_destroy(HASH_TABLE *table) {
    VK_ASSERT(table != nullptr);
    for (int i = 0; i < table->size; i++) {
        HASH_NODE *node = table->buckets[i];
        while (node != nullptr) {
            // next is read before node_free releases the node.
            HASH_NODE *next = node->next;
            node_free(node);
            node = next;
        }
    }
    free(table->buckets);
    free(table);
}
