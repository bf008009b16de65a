#pragma once
// String, list and time helpers shared by every unit.
#include <cstddef>

// Bounded copy: at most size-1 characters of src into dst, always
// terminated (size 0 writes nothing).  Returns dst.
char *s_strncpy(char *dst, const char *src, size_t size);
// Bounded append: dst ends up at most size-1 characters long, terminated.
char *s_strncat(char *dst, const char *src, size_t size);

#include <list>
#include <string>

// A list of strings in insertion order: profile lists and string-list
// configuration values.
class StringList : public std::list<std::string> {
public:
    StringList() = default;
    // Same as parse(text, sep) on an empty list.
    StringList(const std::string &text, char sep);
    // Appends the pieces of text cut at every sep, untrimmed: "" adds
    // nothing, "a,,b" adds three (the middle one empty), "a," adds one.
    void parse(const std::string &text, char sep);
    // Whether an entry equals text exactly.
    bool has(const std::string &text) const;
};

// Exactly two comma-separated entries; anything else throws ConfigError
// (convert.h).
class Couple : public StringList {
public:
    explicit Couple(const std::string &text);
    std::string first() const { return front(); }
    std::string second() const { return back(); }
};
