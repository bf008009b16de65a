// The HTML stream fed with a page as a server sends it: whole, and in
// pieces of sizes drawn from the page itself.
//
// Properties:
//  - the tree is well linked: prev and next mirror each other, a node's
//    parent is set on its first child only, each node is a text, a tag or
//    neither, and the nesting stays within its limit;
//  - feeding the page in any pieces gives the tree, and the callbacks, of
//    feeding it whole;
//  - the stream takes nothing after its final call;
//  - a tag parsed alone has a name and named, valued attributes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hstream.h"

namespace {

struct Seen {
    std::string log;
};

int record(HTMLStream *, htmlstream_node *node, void *arg) {
    std::string &log = static_cast<Seen *>(arg)->log;
    log += "<";
    log += node->tag->name;
    for (htmlstream_attr *a = node->tag->attributes; a != nullptr; a = a->next) {
        log += " ";
        log += a->name;
        log += "=";
        log += a->value;
    }
    log += ">";
    return 0;
}

// The tree as text, walked without recursion; checks the links on the way.
std::string tree_text(const HTMLStream &s) {
    std::string out;
    struct Frame {
        const htmlstream_node *node;
        const htmlstream_node *parent;
        int level;
    };
    std::vector<Frame> stack;
    if (s.root != nullptr) {
        FUZZ_CHECK(s.root->prev == nullptr && s.root->parent == nullptr, "root has a neighbour");
        stack.push_back({s.root, nullptr, 1});
    }
    const htmlstream_node *last_top = nullptr;
    int max_level = 0;
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        const htmlstream_node *n = f.node;
        if (f.level > max_level) max_level = f.level;
        FUZZ_CHECK(n->text == nullptr || n->tag == nullptr, "a node both text and tag");
        FUZZ_CHECK(n->tag == nullptr || (n->tag->name != nullptr && n->tag->name[0] != '\0'),
                   "a tag without a name");
        FUZZ_CHECK(n->next == nullptr || n->next->prev == n, "next and prev disagree");
        FUZZ_CHECK(n->prev == nullptr || n->prev->next == n, "prev and next disagree");
        FUZZ_CHECK(n->prev == nullptr ? n->parent == f.parent : n->parent == nullptr,
                   "a parent pointer on a node that is no first child");
        if (f.level == 1) last_top = n;
        out += std::to_string(f.level);
        if (n->text != nullptr) out += "T[" + std::string(n->text) + "]";
        if (n->tag != nullptr) {
            out += "G[" + std::string(n->tag->name);
            for (htmlstream_attr *a = n->tag->attributes; a != nullptr; a = a->next)
                out += " " + std::string(a->name) + "=" + a->value;
            out += "]";
        }
        if (n->next != nullptr) stack.push_back({n->next, f.parent, f.level});
        if (n->children != nullptr) stack.push_back({n->children, n, f.level + 1});
    }
    FUZZ_CHECK(s.current == last_top, "current is not the last node of the top level");
    FUZZ_CHECK(max_level <= HSTREAM_NESTING_MAX + 1,
               "the tree nests " + std::to_string(max_level) + " levels");
    return out;
}

struct Result {
    std::string tree;
    std::string callbacks;
};

Result feed(const uint8_t *data, size_t size, uint32_t pieces_seed) {
    HTMLStream s;
    Seen seen;
    for (const char *tag : {"a", "IMG", "link"})
        FUZZ_CHECK(s.Callback(tag, record, &seen), "Callback");
    FUZZ_CHECK(!s.Callback("A", record, &seen), "a second callback for one name was taken");
    size_t pos = 0;
    uint32_t r = pieces_seed;
    while (pos < size) {
        size_t n = size - pos;
        if (pieces_seed != 0) {
            r = r * 1103515245u + 12345u;  // sizes from the page: reproducible
            size_t piece = 1 + (r >> 16) % 9;
            if (piece < n) n = piece;
        }
        s.Add(reinterpret_cast<const char *>(data) + pos, static_cast<int>(n));
        pos += n;
    }
    FUZZ_CHECK(s.Add(nullptr, 0) == 1, "the final call was not taken");
    FUZZ_CHECK(s.Add("<a href=x>", 10) == 0, "bytes after the final call were taken");
    return {tree_text(s), seen.log};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    htmlstream_tag *tag =
        htmlstream_tag_parse(reinterpret_cast<const char *>(data), static_cast<int>(size));
    if (tag != nullptr) {
        FUZZ_CHECK(tag->name != nullptr && tag->name[0] != '\0', "a parsed tag without a name");
        for (htmlstream_attr *a = tag->attributes; a != nullptr; a = a->next)
            FUZZ_CHECK(a->name != nullptr && a->value != nullptr, "an attribute without text");
    }
    htmlstream_tag_free(tag);

    const Result whole = feed(data, size, 0);
    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < size; i++) seed = (seed ^ data[i]) * 16777619u;
    const Result pieces = feed(data, size, seed | 1);
    FUZZ_CHECK(whole.tree == pieces.tree, "fed in pieces the tree is " + fuzz_show(pieces.tree) +
                                              ", fed whole " + fuzz_show(whole.tree));
    FUZZ_CHECK(whole.callbacks == pieces.callbacks,
               "fed in pieces the callbacks saw " + fuzz_show(pieces.callbacks) + ", fed whole " +
                   fuzz_show(whole.callbacks));
    return 0;
}
