#include "base64.h"

#include <climits>
#include <cstdint>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet of a character, or -1 outside the alphabet ("=" included).
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

int to64frombits(char *out, size_t outsize, const void *in, size_t length) {
    // The text is longer than its input, so the first test also keeps the
    // size formula from wrapping.
    if (length >= outsize || length > SIZE_MAX / 2 || base64_encoded_size(length) > outsize) {
        if (outsize > 0) out[0] = '\0';
        return -1;
    }
    const unsigned char *p = static_cast<const unsigned char *>(in);
    size_t n = 0;
    for (; length >= 3; length -= 3, p += 3) {
        uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        out[n++] = kAlphabet[v >> 18];
        out[n++] = kAlphabet[(v >> 12) & 63];
        out[n++] = kAlphabet[(v >> 6) & 63];
        out[n++] = kAlphabet[v & 63];
    }
    if (length > 0) {
        uint32_t v = (uint32_t)p[0] << 16 | (length == 2 ? (uint32_t)p[1] << 8 : 0);
        out[n++] = kAlphabet[v >> 18];
        out[n++] = kAlphabet[(v >> 12) & 63];
        out[n++] = length == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[n++] = '=';
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int from64tobits(char *out, size_t outsize, const char *text) {
    if (text[0] == '+' && text[1] == ' ') text += 2;
    if (text[0] == '\r') return 0;
    size_t len = 0;
    for (;;) {
        // Each character is checked before the next is read, so a group cut
        // short by the terminator never reads past it.
        int a = sextet(text[0]);
        if (a == -1) return -1;
        int b = sextet(text[1]);
        if (b == -1) return -1;
        char c3 = text[2];
        int c = sextet(c3);
        if (c == -1 && c3 != '=') return -1;
        char c4 = text[3];
        int d = sextet(c4);
        if (d == -1 && c4 != '=') return -1;
        if (c3 == '=' && c4 != '=') return -1;  // "=" only closes a group
        size_t bytes = c3 == '=' ? 1 : c4 == '=' ? 2 : 3;
        if (bytes > outsize - len) return -1;
        out[len++] = static_cast<char>(a << 2 | b >> 4);
        if (bytes > 1) out[len++] = static_cast<char>((b & 15) << 4 | c >> 2);
        if (bytes > 2) out[len++] = static_cast<char>((c & 3) << 6 | d);
        text += 4;
        if (c4 == '=' || text[0] == '\0' || text[0] == '\r') break;
        if (len > static_cast<size_t>(INT_MAX) - 3) return -1;  // the count must fit the result
    }
    return static_cast<int>(len);
}
