#pragma once
// Stand-in for the HTML stream parser: an empty stream that a connection can
// own and delete.  It parses nothing and registers no callback; the parser
// comes with its own unit.
class HTMLStream {
public:
    HTMLStream() = default;
    ~HTMLStream() = default;
    HTMLStream(const HTMLStream &) = delete;
    HTMLStream &operator=(const HTMLStream &) = delete;
};
