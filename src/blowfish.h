#pragma once
// Blowfish with its own 64-character text encoding: the value of the
// administration interface's login cookie is made from the configured
// credentials with it.  Key and text are built at run time, so no key is
// stored anywhere.
//
// The key-schedule cache and the current schedule are process-wide and
// guarded by blowfish_lock, held from blowfish_init through every block of
// one encryption or decryption: two workers logging in at once must not
// switch the schedule under each other.
#include <pthread.h>

#include <cstdint>

// Text alphabet of the cipher's encoding, index 0 to 63 (64 characters and
// the terminator).
extern const char base64[65];

// Guards the cache of key schedules and the current schedule (lock level
// LK_INTERNAL).  blowfish_encrypt and blowfish_decrypt take it themselves;
// callers of blowfish_init, blowfish_encipher and blowfish_decipher hold it.
extern pthread_mutex_t blowfish_lock;

// Number of key schedules kept.
constexpr int BLOWFISH_SLOTS = 3;

// Makes the schedule of key (length bytes; key may be null when length is
// 0) current: a slot holding the same key text and length is reused; else
// the first empty slot is filled; else slot (0 to BLOWFISH_SLOTS-1, callers
// pass 0) is emptied and refilled.  Returns the slot now current.  Caller
// holds blowfish_lock; allocation failure ends the process.
int blowfish_init(const unsigned char *key, int length, int slot);

// The 16-round block functions on the two 32-bit halves of a block, with the
// current schedule.  Caller holds blowfish_lock, after blowfish_init.
void blowfish_encipher(uint32_t *left, uint32_t *right);
void blowfish_decipher(uint32_t *left, uint32_t *right);

// Enciphers text under key: the text, padded with zero bytes to whole 8-byte
// blocks, gives 12 alphabet characters per block (the empty text gives the
// empty text).  Returns a new text (free with free()).  Takes blowfish_lock;
// key and text are not null.  Allocation failure ends the process.
char *blowfish_encrypt(const char *key, const char *text);

// The inverse of blowfish_encrypt: each whole group of 12 characters gives
// 8 bytes; a trailing group cut short is ignored.  Returns a new text,
// terminated after the last block (its zero padding stays part of it; free
// with free()).  Takes blowfish_lock; key and text are not null.
char *blowfish_decrypt(const char *key, const char *text);

// Index of character in the text alphabet, 0 for any other character.
int base64dec(char character);

// The slot that holds the schedule of key, or -1.  Takes blowfish_lock.
int blowfish_cached_slot_for_test(const unsigned char *key, int length);
// Empties every slot of the cache.  Takes blowfish_lock.
void blowfish_reset_for_test();
