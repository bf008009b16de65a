#pragma once
// HTMLStream: a tolerant HTML parser fed with a response body while it
// arrives.  It cuts the body into text and tag nodes, runs a registered
// function for every opening tag of a registered name as soon as the tag's
// '>' has arrived (the prefetcher finds links this way), and folds the flat
// list of nodes into a tree when closing tags are met (the "htmltree" view
// shows it).  It never rejects input and knows no element rules.
//
// A stream belongs to one connection and is used by its worker only: no
// lock, no blocking, and it takes no lock itself.
//
// Everything a server sends is bounded here: a tag or a run of text between
// two boundaries is at most HSTREAM_TOKEN_MAX bytes, the tree at most
// HSTREAM_TREE_MAX bytes, its nesting at most HSTREAM_NESTING_MAX + 1
// levels, and only the bytes since the last boundary are kept.  Each byte
// fed is scanned once, and a closing tag costs time in the length of its
// name, not in the size of the page.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class Filebuf;
class HTMLStream;
struct HASH_TABLE;

// Longest tag text ('<' to '>') or run of text or comment between two
// boundaries.  A tag still open at this length is parsed from what has
// arrived and the rest up to its '>' is skipped; a longer text is flushed
// in pieces of this size.
constexpr int HSTREAM_TOKEN_MAX = 65536;
// Bytes the tree (nodes, texts, tags and the index of open tags) may take.
// Past it the stream logs once at the warning mask and parses no more of
// the page: no further nodes and no further callbacks.
constexpr size_t HSTREAM_TREE_MAX = 32u << 20;
// A closing tag that would look back past a node nested deeper than this is
// ignored, which bounds the tree's depth (and every walk over it).
constexpr int HSTREAM_NESTING_MAX = 64;
// Buckets of the callback table.
constexpr int HSTREAM_CALLBACK_BUCKETS = 16;

// One attribute of a tag.  malloc'd, freed by htmlstream_tag_free.
struct htmlstream_attr {
    htmlstream_attr *next = nullptr;  // next attribute in the order of the text
    char *name = nullptr;             // malloc'd, never null
    char *value = nullptr;            // malloc'd, quotes removed, never null
};

// A parsed opening tag.  malloc'd, freed by htmlstream_tag_free.
struct htmlstream_tag {
    char *name = nullptr;                   // malloc'd, as written ("br/" keeps its slash)
    htmlstream_attr *attributes = nullptr;  // first attribute, or null
};

// One node of the tree: a text, a tag, or neither (a tag without a name).
// malloc'd; owned by the stream that made it (or by whoever calls
// htmlstream_tree_free on it).
struct htmlstream_node {
    htmlstream_node *parent = nullptr;    // set only on the first child of a node
    htmlstream_node *prev = nullptr;      // previous node at the same level
    htmlstream_node *next = nullptr;      // next node at the same level
    htmlstream_node *children = nullptr;  // first child
    int depth = 0;                        // 0, or 1 + the greatest depth moved under it
    char *text = nullptr;                 // malloc'd text of a text node, else null
    htmlstream_tag *tag = nullptr;        // tag of a tag node, else null
};

// A tag callback.  Runs inside HTMLStream::Add, right after node (a tag node
// whose name was registered) is linked; node stays valid until the stream
// is deleted.  It must not feed or delete the stream.  The result is not
// used.
typedef int (*htmlstream_callback_t)(HTMLStream *stream, htmlstream_node *node, void *arg);

class HTMLStream {
public:
    // tag name -> callback record (malloc'd, owned by the table); null until
    // the first registration.  Keys are stored lower-cased.
    HASH_TABLE *callbacks = nullptr;
    // The node after which the next node is appended: always the last node
    // of the top level.  Null while there is none.
    htmlstream_node *current = nullptr;
    // Index in data of the last boundary: the last '<' that ended a text, the
    // last '>' that ended a tag, or where an over-long token was cut; 0 at
    // the start (and after older bytes were dropped).
    uint32_t mark = 0;
    // 1 inside a comment that began with "<!--".
    int in_comment = 0;
    // The bytes fed since the last boundary (earlier bytes are dropped once
    // nothing refers to them; all of them after the final call).  Owned.
    std::unique_ptr<Filebuf> data;
    // First node of the top level, or null.
    htmlstream_node *root = nullptr;

    // An empty stream: no callbacks, no nodes, mark 0, not in a comment.
    HTMLStream();
    // Frees the callback table, the tree and the data.
    ~HTMLStream();
    HTMLStream(const HTMLStream &) = delete;
    HTMLStream &operator=(const HTMLStream &) = delete;

    // Registers fn with arg for opening tags named tag (matched without
    // regard to case).  false, with nothing changed, when a callback is
    // already registered under that name, when tag or fn is null, or when
    // the name's bucket is full (HASH_CHAIN_MAX); else true.  Register
    // before feeding data to see every matching tag.  Allocation failure is
    // fatal.
    bool Callback(const char *tag, htmlstream_callback_t fn, void *arg);

    // Feeds len bytes of the body; data null is the final call, which ends
    // the data (pending text becomes a node, an unterminated tag is
    // dropped).  Calls after the final call, and data once the tree limit was
    // reached, are ignored.  Runs the callbacks of the tags completed by
    // these bytes.  Returns 1 when the call was taken, 0 when it was ignored;
    // callers need not look.  Allocation failure is fatal.
    int Add(const char *data, int len);

private:
    struct Trie;

    void scan(bool final);
    void force_boundary(int i);
    void flush_text(int start, int end);
    void close_tag(int begin, int end);
    void make_tag(int begin, int len);
    void link(htmlstream_node *node);
    bool charge(size_t bytes);
    void give_up();
    void trim();
    int text_start() const { return started_ ? static_cast<int>(mark) + 1 : 0; }
    void index_add(const htmlstream_node *node, uint32_t pos);
    void index_remove(const htmlstream_node *node);

    int scan_ = 0;            // next index of data to scan
    bool started_ = false;    // a boundary was made: texts start after the mark
    bool tag_open_ = false;   // the mark is a '<' that began a tag
    bool skip_ = false;       // skipping the rest of a tag cut at the token limit
    bool finished_ = false;   // the final call was made
    bool full_ = false;       // the tree limit was reached
    bool warned_ = false;     // the nesting warning was logged in this call
    bool in_callback_ = false;
    size_t tree_bytes_ = 0;   // charged against HSTREAM_TREE_MAX
    // The text node last appended to, with its length and allocation, so a
    // text that grows piece by piece is not copied again each time.
    htmlstream_node *text_node_ = nullptr;
    size_t text_len_ = 0;
    size_t text_cap_ = 0;
    // The top level in order; current is its last node.
    std::vector<htmlstream_node *> level_;
    // Positions in level_ of nodes deeper than HSTREAM_NESTING_MAX, ascending.
    std::vector<uint32_t> deep_;
    // Lower-cased tag names of level_ by prefix, for closing tags.
    std::unique_ptr<Trie> trie_;
};

// Parses the text of one tag, from its '<' to its '>' inclusive (len
// bytes; NUL bytes are left out).  The first token is the name; further
// tokens pair up as attribute name and value.  NULL for len <= 1, a null
// text, or a tag without a name.  The caller owns the result: free it with
// htmlstream_tag_free.  Allocation failure is fatal.
htmlstream_tag *htmlstream_tag_parse(const char *text, int len);

// Frees a tag with its name and attributes; null does nothing.
void htmlstream_tag_free(htmlstream_tag *tag);

// Frees node with its text and tag, all its descendants and every node that
// follows it at its level; null does nothing.  Walks without recursion.
void htmlstream_tree_free(htmlstream_node *node);
