#pragma once
// A header block of an exact size for tests of the block limit.
#include <cstddef>
#include <string>

// A header of exactly total bytes (its blank line included): the first
// line and more, lines of some 4 KiB, then one that takes what is left.
inline std::string header_of_size(const std::string &first, size_t total,
                                  const std::string &more = "") {
    std::string text = first + more;
    for (int i = 0;; i++) {
        const std::string line = "X-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
        if (text.size() + line.size() + 2 + 20 > total) break;
        text += line;
    }
    const size_t last = total - 2 - text.size();  // from 20 to some 4 KiB
    return text + "X-e: " + std::string(last - 7, 'w') + "\r\n\r\n";
}
