#pragma once
// Stand-in for the byte buffer: an empty buffer that a connection can own
// and delete.  It holds no bytes; the real buffer replaces this file.
class Filebuf {
public:
    Filebuf() = default;
    ~Filebuf() = default;
    Filebuf(const Filebuf &) = delete;
    Filebuf &operator=(const Filebuf &) = delete;
};
