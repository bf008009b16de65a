#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filebuf.h"
#include "hash.h"
#include "hstream.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "test_support.h"

namespace {

std::string tag_text(const htmlstream_tag *tag) {
    if (tag == nullptr) return "NULL";
    std::string s = tag->name;
    for (const htmlstream_attr *a = tag->attributes; a != nullptr; a = a->next)
        s += std::string(" ") + a->name + "=" + a->value;
    return s;
}

// The tree as text: <tag attrs> for a tag node, "text" for a text node, ?
// for a node with neither, :depth when not 0, {children}.  Checks the links
// on the way: prev mirrors next, and parent is set on first children only.
void dump_chain(const htmlstream_node *first, const htmlstream_node *parent, std::string *out) {
    const htmlstream_node *prev = nullptr;
    for (const htmlstream_node *n = first; n != nullptr; n = n->next) {
        EXPECT_EQ(prev, n->prev);
        EXPECT_EQ(n == first ? parent : nullptr, n->parent);
        if (n != first) *out += " ";
        if (n->tag != nullptr) *out += "<" + tag_text(n->tag) + ">";
        else if (n->text != nullptr) *out += "\"" + std::string(n->text) + "\"";
        else *out += "?";
        if (n->depth != 0) *out += ":" + std::to_string(n->depth);
        if (n->children != nullptr) {
            *out += "{";
            dump_chain(n->children, n, out);
            *out += "}";
        }
        prev = n;
    }
}

std::string dump(const HTMLStream &s) {
    std::string out;
    dump_chain(s.root, nullptr, &out);
    if (s.root != nullptr) {
        // current is the last node of the top level
        const htmlstream_node *last = s.root;
        while (last->next != nullptr) last = last->next;
        EXPECT_EQ(last, s.current);
    }
    return out;
}

// Feeds html cut at the given ascending positions, then the final call.
std::string parse(const std::string &html, const std::vector<size_t> &cuts = {}) {
    HTMLStream s;
    size_t from = 0;
    for (size_t cut : cuts) {
        s.Add(html.data() + from, static_cast<int>(cut - from));
        from = cut;
    }
    s.Add(html.data() + from, static_cast<int>(html.size() - from));
    s.Add(nullptr, 0);
    return dump(s);
}

int max_depth(const htmlstream_node *n) {
    int d = 0;
    for (; n != nullptr; n = n->next) {
        d = std::max(d, n->depth);
        if (n->children != nullptr) d = std::max(d, 1 + max_depth(n->children));
    }
    return d;
}

int count_nodes(const htmlstream_node *n) {
    int c = 0;
    for (; n != nullptr; n = n->next) c += 1 + (n->children != nullptr ? count_nodes(n->children) : 0);
    return c;
}

// The parser spelled out as plainly as possible: every call rescans from
// the mark, every closing tag walks back node by node.  The stream must
// build the same tree for every input that stays within its limits.
struct RefNode {
    std::string label;  // as dump writes a tag node, or empty
    std::string name;   // tag name, empty for text and nameless nodes
    bool is_text = false;
    std::string text;
    int depth = 0;
    std::vector<std::unique_ptr<RefNode>> children;
};

class RefStream {
public:
    void add(const std::string &piece) {
        data_ += piece;
        run(false);
    }
    void finish() { run(true); }
    std::string dump() const {
        std::string out;
        dump_level(level_, &out);
        return out;
    }

private:
    static void dump_level(const std::vector<std::unique_ptr<RefNode>> &level, std::string *out) {
        for (size_t k = 0; k < level.size(); k++) {
            const RefNode &n = *level[k];
            if (k != 0) *out += " ";
            if (n.is_text) *out += "\"" + n.text + "\"";
            else if (!n.name.empty()) *out += n.label;
            else *out += "?";
            if (n.depth != 0) *out += ":" + std::to_string(n.depth);
            if (!n.children.empty()) {
                *out += "{";
                dump_level(n.children, out);
                *out += "}";
            }
        }
    }

    size_t text_start() const { return started_ ? mark_ + 1 : 0; }
    bool tag_open() const { return started_ && data_[mark_] == '<'; }

    void flush(size_t start, size_t end) {
        if (end <= start) return;
        std::string t = data_.substr(start, end - start);
        bool blank = true;
        for (unsigned char c : t)
            if (c > ' ' && c != 0x7f) blank = false;
        if (blank) return;
        if (!level_.empty() && level_.back()->is_text) {
            level_.back()->text += t;
            return;
        }
        auto n = std::make_unique<RefNode>();
        n->is_text = true;
        n->text = t;
        level_.push_back(std::move(n));
    }

    void tag(size_t begin, size_t len) {
        auto n = std::make_unique<RefNode>();
        htmlstream_tag *t = htmlstream_tag_parse(data_.data() + begin, static_cast<int>(len));
        if (t != nullptr) {
            n->name = t->name;
            n->label = "<" + tag_text(t) + ">";
        }
        htmlstream_tag_free(t);
        level_.push_back(std::move(n));
    }

    void close(const std::string &name) {
        int d = 0;
        long q = -1;
        for (long k = static_cast<long>(level_.size()) - 1; k >= 0; k--) {
            d = std::max(d, level_[k]->depth);
            if (d > HSTREAM_NESTING_MAX) return;
            const std::string &tn = level_[k]->name;
            if (!tn.empty() && tn.size() >= name.size() &&
                strncasecmp(tn.c_str(), name.c_str(), name.size()) == 0) {
                q = k;
                break;
            }
        }
        if (q <= 0) return;
        RefNode &p = *level_[q - 1];
        if (!p.children.empty()) return;
        for (size_t k = q; k < level_.size(); k++) p.children.push_back(std::move(level_[k]));
        level_.resize(q);
        p.depth = d + 1;
    }

    void run(bool final) {
        for (size_t i = mark_; i < data_.size(); i++) {
            char c = data_[i];
            bool boundary = false;
            if (in_comment_) {
                if (c == '>' && i > 0 && data_[i - 1] == '-') in_comment_ = false;
            } else if (c == '>') {
                if (tag_open()) {
                    if (data_[mark_ + 1] == '/') close(data_.substr(mark_ + 2, i - mark_ - 2));
                    else tag(mark_, i - mark_ + 1);
                    mark_ = i;
                    boundary = true;
                }
            } else if (c == '<') {
                if (!final && data_.size() - i < 5) return;
                if (data_.size() - i >= 4 && data_.compare(i, 4, "<!--") == 0) {
                    in_comment_ = true;
                    continue;
                }
                flush(text_start(), i);
                mark_ = i;
                started_ = true;
                boundary = true;
            }
            if (final && i == data_.size() - 1 && !boundary && !tag_open()) flush(text_start(), i + 1);
        }
    }

    std::string data_;
    size_t mark_ = 0;
    bool started_ = false;
    bool in_comment_ = false;
    std::vector<std::unique_ptr<RefNode>> level_;
};

// Collects what a callback saw.
struct Seen {
    std::vector<std::string> tags;
    HTMLStream *stream = nullptr;
    bool was_current = true;
};

int record_tag(HTMLStream *stream, htmlstream_node *node, void *arg) {
    auto *seen = static_cast<Seen *>(arg);
    seen->tags.push_back(tag_text(node->tag));
    seen->stream = stream;
    if (stream->current != node) seen->was_current = false;
    return 0;
}

int lines_with(const char *text) {
    int n = 0;
    for (const std::string &l : logbuffer_lines(global->logbuffer))
        if (l.find(text) != std::string::npos) n++;
    return n;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; i++) out += s;
    return out;
}

}  // namespace

struct TagCase {
    std::string text;
    const char *want;
};

TEST(HStream, ParsesTagText) {
    const TagCase cases[] = {
        {"<a href=x>", "a href=x"},
        {"<A HREF=\"x y\">", "A HREF=x y"},            // case kept, quotes removed
        {"<a href = \"x\" title='t'>", "a href=x title='t'"},  // single quotes are plain bytes
        {"<img src=\"a>b\">", "img src=a>b"},           // '>' inside quotes belongs to the value
        {"<a b c d>", "a b=c"},                         // blanks pair tokens too; d has no value
        {"<a b=>", "a"},                                // a name without a value makes nothing
        {"<input value=\"\" name=q>", "input value= name=q"},  // an empty quoted value is a value
        {"<a x\"y z\"w>", "a xy z=w"},                  // a quote inside a token joins it
        {"<a x=\"y z\"w v>", "a x=y z w=v"},            // a closing quote ends the token
        {"<a href=\"x>", "a"},                          // unterminated quote: no value
        {"<br/>", "br/"},
        {"<br />", "br"},
        {"<!DOCTYPE html>", "!DOCTYPE"},
        {"<\ta\n\r=\fb>", "a"},
        {std::string("<a h\0ref=x\0y>", 13), "a href=xy"},  // NUL bytes are left out
        {"<>", "NULL"},
        {"< >", "NULL"},
        {"<=x>", "x"},                                  // a separator before the name is skipped
        {"<\"\">", "NULL"},                             // an empty name is no name
        {"<", "NULL"},
        {"", "NULL"},
    };
    for (const TagCase &tc : cases) {
        SCOPED_TRACE(tc.text);
        htmlstream_tag *t = htmlstream_tag_parse(tc.text.data(), static_cast<int>(tc.text.size()));
        EXPECT_EQ(tc.want, tag_text(t));
        htmlstream_tag_free(t);
    }
    EXPECT_EQ(nullptr, htmlstream_tag_parse(nullptr, 5));
}

struct TreeCase {
    std::string html;
    const char *want;
};

const TreeCase kTrees[] = {
    {"<p>Hello</p>", "<p> \"Hello\""},                       // p has no node before it
    {"<ul><li>a</li></ul>", "<ul>:1{<li> \"a\"}"},
    {"<UL><LI>a</li></Ul>", "<UL>:1{<LI> \"a\"}"},          // closing names ignore case
    {"<!-- <a href=x> -->text<b>more", "\"<!-- <a href=x> -->text\" <b> \"more\""},
    {"<p>abc def", "<p> \"abc def\""},                       // trailing text keeps its last byte
    {"x<p>", "\"x\" <p>"},
    {"<i><br>t</b>", "<i>:1{<br> \"t\"}"},                  // </b> matches br first
    {"<i><body>t</b>", "<i>:1{<body> \"t\"}"},
    {"<p>a</x>", "<p> \"a\""},                                // unmatched: nothing changes
    {"<a>1<b>2</>", "<a> \"1\":1{<b> \"2\"}"},             // an empty name matches any tag
    {"<a><b>x</a></b>", "<a>:1{<b> \"x\"}"},                // </a> finds a first of all: no change
    {"<x><p>1</p><p>2</p>", "<x>:1{<p> \"1\"} <p> \"2\""},
    {"<p>1</p><p>2</p>", "<p> \"1\":1{<p> \"2\"}"},          // a text node can take children
    {"<p>1</p><p>2</p>3", "<p> \"13\":1{<p> \"2\"}"},       // and then takes more text
    {"a < b <p>", "\"a  b \" <p>"},                          // a stray '<' is dropped, texts join
    {"<p>  \n\t <b>", "<p> <b>"},                            // blank texts make nothing
    {"<p>\xe6\x97\xa5\xe6\x9c\xac</p>", "<p> \"\xe6\x97\xa5\xe6\x9c\xac\""},  // text in another script
    {"<p>hello <!-- never closed", "<p> \"hello <!-- never closed\""},
    {"<p>a<!-- x -->", "<p> \"a<!-- x -->\""},
    {"<p>a<!-- x -->b<b>", "<p> \"a<!-- x -->b\" <b>"},
    {"<p>a<!-->b<b>", "<p> \"a<!-->b\" <b>"},
    {"<a href=\"x>text<b>more", "<a> \"text\" <b> \"more\""},  // the tag ends at the first '>'
    {"< >t", "? \"t\""},
    {"<a", ""},                                              // an unterminated tag is dropped
    {"<p>x<a", "<p> \"x\""},
    {"t>x", "\"t>x\""},
    {"<p>a>b", "<p> \"a>b\""},
    {"<", ""},
    {">", "\">\""},
    {"", ""},
    {std::string("<p>t\0e\0xt</p>", 13), "<p> \"text\""},
    {"<<p>x", "<p> \"x\""},                                  // the first '<' began a tag like any
    {"<!-- c --> y >z<b>", "\"<!-- c --> y >z\" <b>"},        // a comment opens no tag
    {"<p>x</p><!-- <a href=y> -->", "<p> \"x<!-- <a href=y> -->\""},  // no link at the very end
};

TEST(HStream, BuildsTree) {
    for (const TreeCase &tc : kTrees) {
        SCOPED_TRACE(tc.html);
        EXPECT_EQ(tc.want, parse(tc.html));
    }
}

TEST(HStream, DepthCountsMovedNodes) {
    HTMLStream s;
    const std::string html = "<r><a><b><c>x</c></b></a>";
    s.Add(html.data(), static_cast<int>(html.size()));
    s.Add(nullptr, 0);
    // </c>: c and x go under b; </b>: b under a; </a>: a under r.
    EXPECT_EQ("<r>:3{<a>:2{<b>:1{<c> \"x\"}}}", dump(s));
    EXPECT_EQ(s.root, s.current);
}

TEST(HStream, PiecesGiveTheSameTree) {
    std::vector<std::string> pages;
    for (const TreeCase &tc : kTrees) pages.push_back(tc.html);
    pages.push_back(
        "<html><head><title>T</title><!-- c <a> --></head>\n<body class=\"x y\">"
        "<ul><li><a href=\"/1\">one</a></li><li><a href=/2>two</a></li></ul>"
        "<p>x < y <!-->z</p><br/><img src=\"i.png\" alt=\"\"></body></html>tail");
    for (const std::string &html : pages) {
        SCOPED_TRACE(html);
        const std::string whole = parse(html);
        for (size_t cut = 0; cut <= html.size(); cut++) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(whole, parse(html, {cut}));
        }
        std::vector<size_t> bytes;
        for (size_t k = 1; k < html.size(); k++) bytes.push_back(k);
        EXPECT_EQ(whole, parse(html, bytes));
    }
}

TEST(HStream, AgreesWithPlainAlgorithm) {
    const char *words[] = {"<", ">", "</", "<!--", "-->", "->", "-", "a", "b", "br", "B", "p",
                           "ul", "li", " ", "\n", "=", "\"", "x", "/", "!", "<a href=x>",
                           "</a>", "<b>", "</b>", "<p>", "</p>", "text", "</>", "\xc3\xa9"};
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; round++) {
        std::string html;
        int n = static_cast<int>(rng() % 60);
        for (int k = 0; k < n; k++) html += words[rng() % (sizeof words / sizeof *words)];
        std::vector<size_t> cuts;
        int ncuts = static_cast<int>(rng() % 4);
        for (int k = 0; k < ncuts && !html.empty(); k++) cuts.push_back(rng() % (html.size() + 1));
        std::sort(cuts.begin(), cuts.end());
        RefStream ref;
        size_t from = 0;
        for (size_t cut : cuts) {
            ref.add(html.substr(from, cut - from));
            from = cut;
        }
        ref.add(html.substr(from));
        ref.finish();
        SCOPED_TRACE(html);
        ASSERT_EQ(ref.dump(), parse(html, cuts));
    }
}

TEST(HStream, NestingLimitMatchesPlainAlgorithm) {
    // Around the limit: the walk back stops at a node nested too deep, also
    // when the match lies beyond it or there is no match at all.
    for (int n : {62, 63, 64, 65, 66, 70, 100}) {
        const std::string pages[] = {
            repeat("<a>", n) + "t" + repeat("</a>", n),
            repeat("<d><e>", n) + "t" + repeat("</e>", n) + "<x>" + repeat("</d>", n),
            repeat("<a>", n) + repeat("</a>", n) + "<b>u</b>" + repeat("</zz>", 3) + "</a>",
        };
        for (const std::string &html : pages) {
            SCOPED_TRACE(html);
            RefStream ref;
            ref.add(html);
            ref.finish();
            EXPECT_EQ(ref.dump(), parse(html));
        }
    }
}

TEST(HStream, NestingLimitWarnsOncePerCall) {
    LogRing ring;
    HTMLStream s;
    const std::string deep = repeat("<div>", 100) + repeat("</div>", 100);
    s.Add(deep.data(), static_cast<int>(deep.size()));
    EXPECT_EQ(1, lines_with("HTML nesting limit 64 reached"));
    const std::string more = "</div></div>";
    s.Add(more.data(), static_cast<int>(more.size()));
    EXPECT_EQ(2, lines_with("HTML nesting limit 64 reached"));
    s.Add(nullptr, 0);
    EXPECT_EQ(HSTREAM_NESTING_MAX + 1, max_depth(s.root));
    EXPECT_EQ(100, count_nodes(s.root));
}

TEST(HStream, CallbackRunsOnOpeningTags) {
    Seen seen;
    HTMLStream s;
    EXPECT_TRUE(s.Callback("a", record_tag, &seen));
    EXPECT_FALSE(s.Callback("a", record_tag, nullptr));  // the first stays
    EXPECT_FALSE(s.Callback("A", record_tag, nullptr));  // names ignore case
    EXPECT_TRUE(s.Callback("img", record_tag, &seen));
    EXPECT_FALSE(s.Callback(nullptr, record_tag, &seen));
    EXPECT_FALSE(s.Callback("p", nullptr, &seen));

    const std::string first = "<p><a href=x>link";
    s.Add(first.data(), static_cast<int>(first.size()));
    // The callback ran as soon as the tag's '>' arrived.
    ASSERT_EQ(1u, seen.tags.size());
    EXPECT_EQ("a href=x", seen.tags[0]);
    EXPECT_EQ(&s, seen.stream);

    const std::string rest = "</a><A HREF=\"y\"><abbr><IMG src=i.png><imgx></a>";
    s.Add(rest.data(), static_cast<int>(rest.size()));
    s.Add(nullptr, 0);
    const std::vector<std::string> want = {"a href=x", "A HREF=y", "IMG src=i.png"};
    EXPECT_EQ(want, seen.tags);
    EXPECT_TRUE(seen.was_current);
}

TEST(HStream, CallbackFullBucketRefused) {
    // Names that share a bucket: registering more than a chain holds must
    // not drop an earlier registration.
    HTMLStream s;
    std::vector<std::string> same;
    for (int k = 0; same.size() < static_cast<size_t>(HASH_CHAIN_MAX) + 1 && k < 100000; k++) {
        std::string name = "t" + std::to_string(k);
        if (hash_key(HSTREAM_CALLBACK_BUCKETS, name.c_str()) == 3) same.push_back(name);
    }
    ASSERT_EQ(static_cast<size_t>(HASH_CHAIN_MAX) + 1, same.size());
    Seen seen;
    for (int k = 0; k < HASH_CHAIN_MAX; k++) EXPECT_TRUE(s.Callback(same[k].c_str(), record_tag, &seen));
    EXPECT_FALSE(s.Callback(same.back().c_str(), record_tag, &seen));
    std::string html = "<" + same[0] + "><" + same.back() + ">";
    s.Add(html.data(), static_cast<int>(html.size()));
    s.Add(nullptr, 0);
    EXPECT_EQ(std::vector<std::string>{same[0]}, seen.tags);
}

TEST(HStream, FinalCallEndsTheData) {
    HTMLStream s;
    const std::string html = "<p>abc";
    EXPECT_EQ(1, s.Add(html.data(), static_cast<int>(html.size())));
    EXPECT_EQ(1, s.Add(nullptr, 0));
    // A second end, or more data, must not add the pending text again.
    EXPECT_EQ(0, s.Add(nullptr, 0));
    EXPECT_EQ(0, s.Add("<b>x", 4));
    EXPECT_EQ("<p> \"abc\"", dump(s));
}

struct HostileCase {
    const char *what;
    std::string html;
    std::string want;  // "*": only structure, bounds and pieces are checked
};

TEST(HStream, SurvivesHostileInput) {
    std::mt19937 rng(7);
    std::string binary(300000, '\0');
    for (char &c : binary) c = static_cast<char>(rng());
    const std::string mb(1 << 20, 'x');
    const HostileCase cases[] = {
        {"1 MB attribute", "<a href=\"" + mb + "\">after<b>", "<a> \"after\" <b>"},
        {"1 MB attribute, no quote", "<p><a title=t href=" + mb + ">after", "<p> <a title=t> \"after\""},
        {"1 MB unterminated tag", "<p>x<a href=\"" + mb, "<p> \"x\" <a>"},
        {"1 MB tag ended by '<'", "<p><a b=" + mb + "<i>t", "<p> <a> <i> \"t\""},
        {"1 MB closing tag", "<p>" + std::string("</") + mb + ">t", "<p> \"t\""},
        {"1 MB tag name", "<" + mb + ">t<b>", "? \"t\" <b>"},
        {"unterminated comment", "<p>a<!-- " + mb, "<p> \"a<!-- " + mb + "\""},
        {"unterminated quote", "<a href=\"x>text<b>more", "<a> \"text\" <b> \"more\""},
        {"100000 nested tags", repeat("<div>", 100000) + "t" + repeat("</div>", 100000), "*"},
        {"100000 unmatched closes", repeat("<div>", 100000) + repeat("</span>", 100000), "*"},
        {"100000 closes of the first tag", "<q>" + repeat("<div>", 100000) + repeat("</q>", 100000), "*"},
        {"one close far back", "<q><r>" + repeat("<div>", 100000) + "</r>" + repeat("</q>", 1000), "*"},
        {"NUL bytes", std::string("<a\0 href=\0x>t\0t</a\0>\0\0\0", 23), "<a href=x> \"tt\""},
        {"only NULs", std::string(70000, '\0'), ""},
        {"binary", binary, "*"},
        {"lone brackets", repeat("<", 100000) + repeat(">", 3), "? \">>\""},
        {"comment openers", repeat("<!--", 50000), "\"" + repeat("<!--", 50000) + "\""},
    };
    for (const HostileCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string whole;
        for (int piece : {0, 4096, 1}) {
            if (piece == 1 && tc.html.size() > 300000) continue;  // byte by byte only for the smaller ones
            HTMLStream s;
            int biggest = 0;
            if (piece == 0) {
                s.Add(tc.html.data(), static_cast<int>(tc.html.size()));
            } else {
                for (size_t at = 0; at < tc.html.size(); at += piece) {
                    int n = static_cast<int>(std::min<size_t>(piece, tc.html.size() - at));
                    s.Add(tc.html.data() + at, n);
                    biggest = std::max(biggest, s.data->size);
                }
                // Only the bytes since the last boundary are kept.
                EXPECT_LE(biggest, 2 * HSTREAM_TOKEN_MAX + 2 * piece + FILEBUF_STEP);
            }
            s.Add(nullptr, 0);
            std::string got = dump(s);
            EXPECT_LE(max_depth(s.root), HSTREAM_NESTING_MAX + 1);
            if (piece == 0) {
                whole = got;
            } else {
                EXPECT_EQ(whole, got) << "pieces of " << piece;
            }
            if (tc.want != "*") {
                EXPECT_EQ(tc.want, got);
            }
        }
    }
}

TEST(HStream, LongTextStaysWhole) {
    // A text longer than a token is flushed in pieces that join again.
    std::string text;
    for (int k = 0; text.size() < 300000; k++) text += "word" + std::to_string(k) + " ";
    const std::string html = "<p>" + text + "<b>";
    for (size_t piece : {html.size(), size_t(1000), size_t(65536)}) {
        SCOPED_TRACE(piece);
        HTMLStream s;
        for (size_t at = 0; at < html.size(); at += piece)
            s.Add(html.data() + at, static_cast<int>(std::min(piece, html.size() - at)));
        s.Add(nullptr, 0);
        ASSERT_NE(nullptr, s.root);
        ASSERT_NE(nullptr, s.root->next);
        ASSERT_NE(nullptr, s.root->next->text);
        EXPECT_EQ(text, s.root->next->text);
        EXPECT_EQ("<p> \"" + text + "\" <b>", dump(s));
    }
}

TEST(HStream, TreeLimitStopsParsing) {
    LogRing ring;
    Seen seen;
    HTMLStream s;
    ASSERT_TRUE(s.Callback("a", record_tag, &seen));
    const std::string html = repeat("<a>", 600000);
    for (size_t at = 0; at < html.size(); at += 65536)
        s.Add(html.data() + at, static_cast<int>(std::min<size_t>(65536, html.size() - at)));
    EXPECT_EQ(1, lines_with("HTML tree limit"));
    const int nodes = count_nodes(s.root);
    EXPECT_LT(nodes, 600000);
    EXPECT_GT(nodes, 100000);
    // No callback past the limit, and nothing more is taken.
    EXPECT_EQ(static_cast<size_t>(nodes), seen.tags.size());
    EXPECT_EQ(0, s.Add("<a>", 3));
    s.Add(nullptr, 0);
    EXPECT_EQ(nodes, count_nodes(s.root));
    EXPECT_EQ(1, lines_with("HTML tree limit"));
}

TEST(HStream, TreeFreeTakesSubtrees) {
    // A detached tag with its children and followers, freed without the
    // stream: the heap is back where it was, so every node, tag and text
    // went.  The tag parser runs once first, so nothing it keeps for good
    // is counted.
    htmlstream_tag_free(htmlstream_tag_parse("<a href=x>", 10));
    const size_t before = test_heap_in_use();
    htmlstream_node *a = static_cast<htmlstream_node *>(calloc(1, sizeof(htmlstream_node)));
    htmlstream_node *b = static_cast<htmlstream_node *>(calloc(1, sizeof(htmlstream_node)));
    htmlstream_node *c = static_cast<htmlstream_node *>(calloc(1, sizeof(htmlstream_node)));
    htmlstream_node *d = static_cast<htmlstream_node *>(calloc(1, sizeof(htmlstream_node)));
    a->tag = htmlstream_tag_parse("<a href=x>", 10);
    a->children = b;
    b->parent = a;
    b->text = strdup("b");
    b->next = c;
    c->prev = b;
    c->children = d;
    d->parent = c;
    a->next = static_cast<htmlstream_node *>(calloc(1, sizeof(htmlstream_node)));
    a->next->prev = a;
    const size_t built = test_heap_in_use();
    htmlstream_tree_free(a);
    const size_t after = test_heap_in_use();
    htmlstream_tree_free(nullptr);
    htmlstream_tag_free(nullptr);
    EXPECT_GT(built, before);
    EXPECT_EQ(before, after);
}
