#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for credentials:
// Basic and NTLM values towards parent proxies and the client's
// Proxy-Authorization / Authorization header.
#include <cstddef>

// Buffer size that to64frombits needs for length bytes: 4 characters per 3
// bytes, rounded up, plus the terminator.
constexpr size_t base64_encoded_size(size_t length) { return (length + 2) / 3 * 4 + 1; }

// Writes the base64 text of length bytes of in, with "=" padding and a
// terminator, into out of outsize bytes.  Returns the number of characters
// (without the terminator), or -1 when the text does not fit; then out holds
// the empty text (when outsize > 0).  Thread-safe.
int to64frombits(char *out, size_t outsize, const void *in, size_t length);

// Decodes base64 text into out, which holds outsize bytes, and returns the
// number of bytes, or -1.  A leading "+ " is skipped; a text starting with a
// carriage return gives 0.  Decoding goes in groups of four characters and
// stops at the end of the text, at a carriage return, or after a group that
// ends in "=" (what follows it is not read).  A character outside the
// alphabet, a group cut short (so the empty text too), "=" anywhere but at
// the end of a group, or output that would pass outsize gives -1.  Groups are
// written as they are decoded, so after -1 out holds the bytes of the good
// groups before the fault; nothing is ever written past outsize bytes.  The
// output is not terminated.  Thread-safe.
int from64tobits(char *out, size_t outsize, const char *text);
