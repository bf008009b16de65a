#include "hstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "filebuf.h"
#include "hash.h"
#include "log.h"
#include "mem.h"

namespace {

struct CallbackRecord {
    htmlstream_callback_t fn = nullptr;
    void *arg = nullptr;
};

// What one entry of the closing-tag index costs, roughly: a new prefix is a
// hash entry and a position list; each tag adds one position per prefix.
constexpr size_t kTrieNodeCost = 96;
constexpr size_t kTriePositionCost = sizeof(uint32_t);
// A node also takes its slot in the top-level list.
constexpr size_t kNodeCost = sizeof(htmlstream_node) + sizeof(htmlstream_node *);

inline unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A text of blanks and control characters makes no node.  Bytes from 128
// on are letters of UTF-8 and the other page encodings, so they count as
// text: a page in another script keeps its texts.
bool is_blank_text(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c > ' ' && c != 0x7f) return false;
    }
    return true;
}

// Names compare without regard to case, so callbacks and the closing-tag
// index key on the lower-cased name.  NUL bytes are left out everywhere, as
// the C strings of the tree cannot hold them.
std::string lowered(const char *p, size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; i++)
        if (p[i] != '\0') s.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(p[i]))));
    return s;
}

// Node and text allocations report as the feeding call, where they happen.
void *add_alloc(size_t size) {
    void *p = xmalloc(size);
    if (p == nullptr) fatal_alloc(__FILE__, __LINE__, "Add", size);
    return p;
}

htmlstream_node *new_node() { return new (add_alloc(sizeof(htmlstream_node))) htmlstream_node; }

// Copies n bytes to dst without their NULs; returns the bytes written.
size_t copy_text(char *dst, const char *src, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (src[i] != '\0') dst[k++] = src[i];
    return k;
}

char *token_copy(const std::string &token) {
    char *p = static_cast<char *>(xmalloc(token.size() + 1));
    if (p == nullptr) fatal_alloc(__FILE__, __LINE__, "htmlstream_tag_parse", token.size() + 1);
    memcpy(p, token.data(), token.size());
    return p;  // zeroed by xmalloc, so terminated
}

size_t tag_cost(const htmlstream_tag *tag) {
    if (tag == nullptr) return 0;
    size_t cost = sizeof(htmlstream_tag) + strlen(tag->name) + 1;
    for (const htmlstream_attr *a = tag->attributes; a != nullptr; a = a->next)
        cost += sizeof(htmlstream_attr) + strlen(a->name) + strlen(a->value) + 2;
    return cost;
}

}  // namespace

// Prefixes of the lower-cased names of the tag nodes on the top level, each
// with the ascending positions (in level_) of the nodes that have it, so a
// closing tag finds its nearest match in the length of its own name.  Node 0
// is the empty prefix.  Prefixes are kept when their lists empty: they are
// charged once, when made.
struct HTMLStream::Trie {
    std::vector<std::vector<uint32_t>> positions = std::vector<std::vector<uint32_t>>(1);
    std::unordered_map<uint64_t, uint32_t> edges;

    static uint64_t edge(uint32_t from, unsigned char c) { return (static_cast<uint64_t>(from) << 8) | c; }

    // The prefix node of name, or -1 when no tag on the level has it.
    int64_t find(const std::string &name) const {
        uint32_t at = 0;
        for (unsigned char c : name) {
            auto it = edges.find(edge(at, c));
            if (it == edges.end()) return -1;
            at = it->second;
        }
        return at;
    }
};

HTMLStream::HTMLStream() : data(std::make_unique<Filebuf>()), trie_(std::make_unique<Trie>()) {}

HTMLStream::~HTMLStream() {
    if (callbacks != nullptr) hash_destroy(callbacks);
    htmlstream_tree_free(root);
}

bool HTMLStream::Callback(const char *tag, htmlstream_callback_t fn, void *arg) {
    if (tag == nullptr || fn == nullptr) return false;
    std::string key = lowered(tag, strlen(tag));
    if (callbacks == nullptr) callbacks = hash_create(HSTREAM_CALLBACK_BUCKETS);
    if (hash_search(callbacks, key.c_str()) != nullptr) return false;
    // A full bucket would drop its oldest entry to take this one: refuse
    // instead, so no registered callback silently disappears.
    int chain = 0;
    for (HASH_NODE *h = callbacks->buckets[hash_key(callbacks->size, key.c_str())]; h != nullptr; h = h->next)
        chain++;
    if (chain >= HASH_CHAIN_MAX) return false;
    auto *record = static_cast<CallbackRecord *>(xmalloc(sizeof(CallbackRecord)));
    if (record == nullptr) VK_FATAL_ALLOC(sizeof(CallbackRecord));
    record->fn = fn;
    record->arg = arg;
    return hash_insert(callbacks, key.c_str(), record) != nullptr;
}

int HTMLStream::Add(const char *bytes, int len) {
    // A callback that fed its own stream would change the data being scanned
    // under the scan's feet.
    VK_ASSERT(!in_callback_);
    if (finished_ || full_) return 0;
    warned_ = false;
    if (bytes == nullptr) {
        finished_ = true;
        scan(true);
        data->Swap(nullptr);  // nothing refers to the bytes any more
        return 1;
    }
    if (len <= 0) return 1;
    if (!data->Add(bytes, len)) {
        give_up();
        return 0;
    }
    scan(false);
    if (!full_) trim();
    return 1;
}

// One pass over the bytes not yet scanned.  Every decision depends only on
// the bytes up to the one being read (a '<' needs the four bytes that tell a
// comment, and a call that is not final waits for them), so feeding a body
// in any pieces gives the tree of feeding it whole.
void HTMLStream::scan(bool final) {
    const int size = data->size;
    for (int i = scan_; i < size; i++) {
        if (full_) return;
        if (!skip_ && static_cast<int64_t>(i) - mark > HSTREAM_TOKEN_MAX) {
            force_boundary(i);
            if (full_) return;
        }
        const char *buf = data->data;
        const char c = buf[i];
        if (skip_) {
            // The rest of a tag cut at the token limit is dropped up to its
            // '>'; a '<' ends it too and is read as usual.
            if (c == '>') {
                skip_ = false;
                mark = static_cast<uint32_t>(i);
                continue;
            }
            if (c != '<') {
                mark = static_cast<uint32_t>(i);
                continue;
            }
            skip_ = false;
        }
        if (in_comment) {
            if (c == '>' && i > 0 && buf[i - 1] == '-') in_comment = 0;
        } else if (c == '>') {
            if (tag_open_) {
                if (buf[mark + 1] == '/')
                    close_tag(static_cast<int>(mark) + 2, i);
                else
                    make_tag(static_cast<int>(mark), i - static_cast<int>(mark) + 1);
                mark = static_cast<uint32_t>(i);
                tag_open_ = false;
            }
        } else if (c == '<') {
            if (!final && size - i < 5) {
                scan_ = i;  // too few bytes to tell a comment: wait for more
                return;
            }
            // The end of the data does not turn a comment into markup: a
            // commented-out link at the end of a page is no link.
            if (size - i >= 4 && memcmp(buf + i, "<!--", 4) == 0) {
                in_comment = 1;
                continue;
            }
            flush_text(text_start(), i);
            mark = static_cast<uint32_t>(i);
            started_ = true;
            tag_open_ = true;
        }
    }
    scan_ = size;
    // The end of the data ends a pending text, also one a comment left open
    // (the text before the comment is not lost with it); a tag still open is
    // dropped.
    if (final && !skip_ && !tag_open_) flush_text(text_start(), size);
}

// The bytes since the mark reached the token limit at i: what is pending
// becomes a node now, as a boundary before byte i would make it.
void HTMLStream::force_boundary(int i) {
    const char *buf = data->data;
    if (tag_open_ && !in_comment) {
        // A closing tag this long names nothing: it is dropped.
        if (buf[mark + 1] != '/') make_tag(static_cast<int>(mark), i - static_cast<int>(mark));
        skip_ = true;
    } else {
        flush_text(text_start(), i);
    }
    mark = static_cast<uint32_t>(i - 1);
    started_ = true;
    tag_open_ = false;
}

void HTMLStream::flush_text(int start, int end) {
    if (end <= start || full_) return;
    const char *p = data->data + start;
    const size_t n = static_cast<size_t>(end - start);
    if (is_blank_text(p, n)) return;
    if (current != nullptr && current->text != nullptr) {
        if (text_node_ != current) {
            text_node_ = current;
            text_len_ = strlen(current->text);
            text_cap_ = text_len_ + 1;
        }
        size_t need = text_len_ + n + 1;
        if (need > text_cap_) {
            size_t cap = std::max(need, text_cap_ * 2);
            if (!charge(cap - text_cap_)) return;
            char *grown = static_cast<char *>(xrealloc(current->text, cap));
            if (grown == nullptr) fatal_alloc(__FILE__, __LINE__, "Add", cap);
            current->text = grown;
            text_cap_ = cap;
        }
        text_len_ += copy_text(current->text + text_len_, p, n);
        current->text[text_len_] = '\0';
        return;
    }
    if (!charge(kNodeCost + n + 1)) return;
    htmlstream_node *node = new_node();
    node->text = static_cast<char *>(add_alloc(n + 1));
    size_t k = copy_text(node->text, p, n);
    node->text[k] = '\0';
    text_node_ = node;
    text_len_ = k;
    text_cap_ = n + 1;
    link(node);
}

void HTMLStream::make_tag(int begin, int len) {
    htmlstream_tag *tag = htmlstream_tag_parse(data->data + begin, len);
    size_t cost = kNodeCost + tag_cost(tag);
    if (tag != nullptr) cost += (strlen(tag->name) + 1) * kTriePositionCost;
    if (!charge(cost)) {
        htmlstream_tag_free(tag);
        return;
    }
    htmlstream_node *node = new_node();
    node->tag = tag;
    link(node);
}

void HTMLStream::link(htmlstream_node *node) {
    if (root == nullptr) {
        root = node;
    } else {
        current->next = node;
        node->prev = current;
    }
    current = node;
    index_add(node, static_cast<uint32_t>(level_.size()));
    level_.push_back(node);
    if (node->tag == nullptr || callbacks == nullptr) return;
    std::string key = lowered(node->tag->name, strlen(node->tag->name));
    HASH_NODE *entry = hash_search(callbacks, key.c_str());
    if (entry == nullptr) return;
    const auto *record = static_cast<const CallbackRecord *>(entry->data);
    in_callback_ = true;
    record->fn(this, node, record->arg);
    in_callback_ = false;
}

// A closing tag with the name in [begin, end): looks back along the top
// level for the nearest tag whose name starts with it and, when the node
// before that one has no children yet, moves the match and everything after
// it under that node.
void HTMLStream::close_tag(int begin, int end) {
    std::string name = lowered(data->data + begin, static_cast<size_t>(end - begin));
    int64_t at = trie_->find(name);
    int64_t match = -1;
    if (at >= 0 && !trie_->positions[at].empty()) match = static_cast<int64_t>(trie_->positions[at].back());
    const int64_t deep = deep_.empty() ? -1 : static_cast<int64_t>(deep_.back());
    if (deep >= 0 && match <= deep) {
        // Looking back, the node nested too deep comes first.
        if (!warned_) {
            warned_ = true;
            putlog(LOG_WARNING, "HTML nesting limit %d reached", HSTREAM_NESTING_MAX);
        }
        return;
    }
    if (match <= 0) return;  // no match, or the match has no node before it
    htmlstream_node *parent = level_[match - 1];
    if (parent->children != nullptr) return;
    htmlstream_node *first = level_[match];
    int depth = 0;
    while (level_.size() > static_cast<size_t>(match)) {
        htmlstream_node *moved = level_.back();
        depth = std::max(depth, moved->depth);
        index_remove(moved);
        level_.pop_back();
    }
    parent->depth = depth + 1;
    parent->children = first;
    parent->next = nullptr;
    first->parent = parent;
    first->prev = nullptr;
    current = parent;
    if (parent->depth > HSTREAM_NESTING_MAX) deep_.push_back(static_cast<uint32_t>(match - 1));
}

bool HTMLStream::charge(size_t bytes) {
    // The index may have run a little past the limit (see index_add).
    if (tree_bytes_ > HSTREAM_TREE_MAX || bytes > HSTREAM_TREE_MAX - tree_bytes_) {
        give_up();
        return false;
    }
    tree_bytes_ += bytes;
    return true;
}

void HTMLStream::give_up() {
    if (full_) return;
    full_ = true;
    data->Swap(nullptr);
    putlog(LOG_WARNING, "HTML tree limit of %d bytes reached, rest of the page not parsed",
           static_cast<int>(HSTREAM_TREE_MAX));
}

// Drops the bytes before the mark: no scan looks back further (a comment's
// end looks at the byte before the one scanned, which is at or after the
// mark), and node texts are copies.  Only when that is most of the buffer,
// so each byte moves at most once on average.
void HTMLStream::trim() {
    const int drop = static_cast<int>(mark);
    if (drop < FILEBUF_STEP || drop < data->size / 2) return;
    data->Trim(drop);
    mark = 0;
    scan_ -= drop;
}

void HTMLStream::index_add(const htmlstream_node *node, uint32_t pos) {
    if (node->tag == nullptr) return;
    uint32_t at = 0;
    trie_->positions[0].push_back(pos);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(node->tag->name); *p != 0; p++) {
        const uint64_t key = Trie::edge(at, ascii_lower(*p));
        auto it = trie_->edges.find(key);
        if (it == trie_->edges.end()) {
            // Charged after the fact: the node is already linked, and the
            // limit is checked again by the next charge.
            tree_bytes_ += kTrieNodeCost;
            const uint32_t made = static_cast<uint32_t>(trie_->positions.size());
            trie_->positions.emplace_back();
            it = trie_->edges.emplace(key, made).first;
        }
        at = it->second;
        trie_->positions[at].push_back(pos);
    }
}

void HTMLStream::index_remove(const htmlstream_node *node) {
    if (node->tag == nullptr) return;
    const uint32_t pos = static_cast<uint32_t>(level_.size() - 1);
    // Nodes leave the level from its end, so each is the last of its lists.
    VK_ASSERT(!trie_->positions[0].empty() && trie_->positions[0].back() == pos);
    trie_->positions[0].pop_back();
    uint32_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(node->tag->name); *p != 0; p++) {
        auto it = trie_->edges.find(Trie::edge(at, ascii_lower(*p)));
        VK_ASSERT(it != trie_->edges.end());  // made when the node was linked
        at = it->second;
        VK_ASSERT(!trie_->positions[at].empty() && trie_->positions[at].back() == pos);
        trie_->positions[at].pop_back();
    }
}

htmlstream_tag *htmlstream_tag_parse(const char *text, int len) {
    if (text == nullptr || len <= 1) return nullptr;
    std::string token, name, attr_name;
    bool open = false, quoted = false, have_name = false, have_attr_name = false;
    htmlstream_attr *first = nullptr, *last = nullptr;
    auto end_token = [&]() {
        open = false;
        if (!have_name) {
            name.swap(token);
            have_name = true;
        } else if (!have_attr_name) {
            attr_name.swap(token);
            have_attr_name = true;
        } else {
            auto *attr = static_cast<htmlstream_attr *>(xmalloc(sizeof(htmlstream_attr)));
            if (attr == nullptr) fatal_alloc(__FILE__, __LINE__, "htmlstream_tag_parse", sizeof(htmlstream_attr));
            attr->name = token_copy(attr_name);
            attr->value = token_copy(token);
            if (last == nullptr) first = attr;
            else last->next = attr;
            last = attr;
            have_attr_name = false;
        }
        token.clear();
    };
    for (int i = 1; i < len; i++) {
        const char c = text[i];
        if (c == '\0') continue;
        if (quoted) {
            if (c == '"') {
                quoted = false;
                end_token();
            } else {
                token.push_back(c);
            }
        } else if (c == '"') {
            // An opening quote starts a token, so an empty value ("") is
            // still the value of its attribute.
            quoted = true;
            open = true;
        } else if (c == '=' || c == '>' || is_blank(static_cast<unsigned char>(c))) {
            if (open) end_token();
        } else {
            open = true;
            token.push_back(c);
        }
    }
    if (!have_name || name.empty()) {
        for (htmlstream_attr *a = first; a != nullptr;) {
            htmlstream_attr *next = a->next;
            free(a->name);
            free(a->value);
            free(a);
            a = next;
        }
        return nullptr;
    }
    auto *tag = static_cast<htmlstream_tag *>(xmalloc(sizeof(htmlstream_tag)));
    if (tag == nullptr) fatal_alloc(__FILE__, __LINE__, "htmlstream_tag_parse", sizeof(htmlstream_tag));
    tag->name = token_copy(name);
    tag->attributes = first;
    return tag;
}

void htmlstream_tag_free(htmlstream_tag *tag) {
    if (tag == nullptr) return;
    for (htmlstream_attr *a = tag->attributes; a != nullptr;) {
        htmlstream_attr *next = a->next;
        free(a->name);
        free(a->value);
        free(a);
        a = next;
    }
    free(tag->name);
    free(tag);
}

void htmlstream_tree_free(htmlstream_node *node) {
    // Children are spliced in front of the following nodes, so the tree
    // unrolls into one chain: no recursion, and each chain is walked to its
    // end once.
    while (node != nullptr) {
        if (node->children != nullptr) {
            htmlstream_node *tail = node->children;
            while (tail->next != nullptr) tail = tail->next;
            tail->next = node->next;
            node->next = node->children;
            node->children = nullptr;
        }
        htmlstream_node *next = node->next;
        free(node->text);
        htmlstream_tag_free(node->tag);
        free(node);
        node = next;
    }
}
