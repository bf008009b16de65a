#pragma once
// URL: the parsed form of an absolute URL used by request parsing, the
// internal fetch, synchronisation, ICP, prefetching and the interface.
#include <cstddef>

// A parsed URL; owned by whoever parsed it, freed with url_free.
struct URL {
    char *user = nullptr;      // heap or null: user name in front of the host
    char *password = nullptr;  // heap or null: its password
    char *protocol = nullptr;  // heap: scheme, lower-cased
    char *host = nullptr;      // heap: lower-cased, bytes below '!' and of 128+ removed
    char *path = nullptr;      // heap: begins '/', cleaned by url_path_fix
    int port = 0;              // written port, else protocol_port(scheme) (0 for most)
};

// Parses "scheme://[user:password@]host[:port][/path]".  The two characters
// after the scheme's ':' are skipped whatever they are.  Credentials need
// both a user (1 to 128 characters) and a password (1 or more, cut to 128).
// A port is looked for only in the authority (before the first '/'); a
// written port must be 1 to 65535 (or 0 for a scheme without a default
// port, as url_create writes it) and end the authority; an empty one
// counts as not written.  Returns a new URL, or null when the text does not
// parse.  Logs nothing.
URL *url_parse(const char *text);
// New text "%s://%s:%d%s" of protocol, host, port and path; never the
// credentials.  Free with free().
char *url_create(const URL *url);
// Frees the texts and the record; null is fine.
void url_free(URL *url);
// True when a and b denote the same object: users compared only when both
// have one, passwords likewise; ports equal; protocol and host equal
// ignoring case; paths exactly equal.
bool urlcmp(const URL *a, const URL *b);
// New copy of path in the one spelling that filters, the cache key and the
// request sent on all use: everything from the first '#' cut, every byte
// below '!' removed, every byte of 128 and more written "%XX", every "%XX"
// of a letter, digit, '-', '.', '_' or '~' written as that character
// (unless it would close an escape with a '%' before it that starts none),
// and the hex digits of every other escape in upper case.  A '%' that
// starts no escape stays.  Applied twice it gives the same text.  Free
// with free().
char *url_path_fix(const char *path);
// The same for the first length bytes of path (it stops at a NUL too).
char *url_path_fix(const char *path, size_t length);
// Removes, in place, every byte below '!' and every byte of 128 or more.
// Returns text.
char *url_strip(char *text);
