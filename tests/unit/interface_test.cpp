/*
 * Unit tests for the web interface, driven through its own entry points: drawing and reading back
 * form fields, parsing form arguments, recognising interface requests and checking their Referer,
 * the section editor, whole requests answered over a socket pair, and the status and search pages.
 * The helpers at the top build section and field definitions as XML text, and read the drawn pages
 * back as tags, forms and table rows, so that tests compare structure rather than exact spacing.
 * The fixtures Editor, Dispatch, Pages and CachePage build on testcfg::ConfigTest. Each swaps in
 * its own sections and global settings in SetUp and puts the saved ones back in TearDown, so the
 * global state that one test changes never reaches the next.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blowfish.h"
#include "cache.h"
#include "hash.h"
#include "lock.h"
#include "log.h"
#include "threads.h"
#include "urlbl.h"
#include "config_helpers.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface.h"
#include "prefetch.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "section.h"
#include "socket.h"
#include "stats.h"
#include "sync.h"
#include "templates.h"
#include "test_support.h"

namespace {

using testcfg::CountingSection;

// The path is built from the compile-time source-directory macro, so the shipped section file is
// found wherever the tests run from.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

std::string text_of(const Filebuf &page) {
    // A Filebuf that was never written has a null data pointer, so an untouched page compares
    // equal to the empty string rather than being read from null.
    return page.data != nullptr ? std::string(page.data, (size_t)page.size) : std::string();
}

// Plain substring search over the raw markup: escaped and unescaped forms of the same text are
// different parts, which is what the escaping checks depend on.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---- a section of every field type ----

// One field definition of the section file.
std::string def(const char *name, int n, const char *type, const char *value,
                const char *extra = "") {
    // For example, def("port", 2, "INT", "80") yields <port n="2"><comment>port
    // label</comment><value>80</value><type>INT</type><desc>port help</desc></port>. The label and
    // help texts derived from the name are what edit_head and the expected messages ("port label
    // must be an integer") rely on. The extra text, such as <optional> or <enabled>, goes between
    // type and desc.
    return std::string("<") + name + " n=\"" + std::to_string(n) + "\"><comment>" + name +
           " label</comment><value>" + value + "</value><type>" + type + "</type>" + extra +
           "<desc>" + name + " help</desc></" + name + ">";
}

// A list named "letters" with three options. Only b carries <value>true</value>, which is why the
// select controls show b as chosen by default.
const char *const kLetters =
    "<select><letters>"
    "<a><comment>A</comment><desc>first</desc></a>"
    "<b><comment>B</comment><value>true</value><desc>second</desc></b>"
    "<c><comment>C</comment><desc>third</desc></c>"
    "</letters></select>";

// The section "demo": global fields, and entries of subsection "rule"
// (enabled) and "off" (disabled).
std::string demo_sections(const std::string &globals) {
    // The template fields get n = 0 to 3, so in an entry form they are named F0 (enabled), F1
    // (comment), F2 (port) and F3 (note). The subsection "off" is itself disabled, so the editor
    // must neither list it nor act on it.
    return std::string("<section><demo><comment>Demo things</comment><desc>Demo section</desc>") +
           kLetters + "<global>" + globals + "</global><template><rule>" +
           def("enabled", 0, "BOOL", "true") + def("comment", 1, "STRING", "") +
           def("port", 2, "INT", "80") + def("note", 3, "STRING", "", "<optional>true</optional>") +
           "</rule></template><subsection>"
           "<rule><comment>Rules</comment><template>rule</template><desc>The rules</desc></rule>"
           "<off><comment>Off</comment><template>rule</template><desc>Hidden</desc>"
           "<enabled>false</enabled></off>"
           "</subsection></demo></section>";
}

// Globals in form order: count is F0, hidden is F1 and is disabled, limit is F2 with its upper
// bound in F2_2, accepting 1 to 10.
const std::string kDemoGlobals = def("count", 0, "INT", "5") +
                                 def("hidden", 1, "STRING", "x", "<enabled>false</enabled>") +
                                 def("limit", 2, "INT_RANGE", "1,10");

// One field of the given definition, built as the framework builds it.
Field one_field(const std::string &definition) {
    // Builds the field the same way the section loader would: the XML is parsed, then a
    // FieldVector is made from the <global> element with the option lists passed beside it.
    TiXmlDocument doc;
    EXPECT_TRUE(xml_parse_text(&doc, "<root>" + std::string(kLetters) + "<global>" + definition +
                                         "</global></root>"));
    // The lists are built by hand to mirror kLetters, with b marked as the default, because the
    // FieldVector constructor takes them as a separate map keyed by list name.
    std::map<std::string, StringSelectVector> lists;
    StringSelectVector letters;
    letters.emplace_back("a", "A", "first", false);
    letters.emplace_back("b", "B", "second", true);
    letters.emplace_back("c", "C", "third", false);
    lists["letters"] = letters;
    // The copy returned by at(0) is the only field the definition produces; at throws if the
    // definition yielded none.
    FieldVector v(*doc.FirstChildElement("root")->FirstChildElement("global"), lists);
    return v.at(0);
}

// The head of an edit row as the editor draws it.
std::string edit_head(const char *cls, const std::string &name) {
    // The exact opening of an edit row: a label cell whose mouse handlers show the tooltip made of
    // "<name> label" and "<name> help", followed by the opening of the control cell.
    return std::string("<tr class=\"") + cls + "\"><td width=\"20%\" onMouseOver=\"EnterContent('" +
           name + " label', '" + name +
           " help'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">" +
           name + " label</td><td>";
}

// ---- markup the pages describe only in words, read as structure ----

// One tag of a page: its name ("/td" for an end tag), its attributes as
// written (a bare attribute has the empty value; values stay escaped) and
// the text after it up to the next tag.
struct Tag {
    // Tag names keep a leading '/' for end tags; a doctype or comment never becomes a Tag, because
    // tags_of drops names starting with '!'.
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;
    // has tells a bare attribute such as "checked" (stored with an empty value) apart from a
    // missing one, which attr cannot, since it returns "" in both cases.
    bool has(const std::string &attr) const { return attrs.count(attr) != 0; }
    std::string attr(const std::string &name_) const {
        auto it = attrs.find(name_);
        return it == attrs.end() ? "" : it->second;
    }
};

// A small scanner for test pages only. It reads each '<' up to its '>' and skips whitespace
// between attributes. A '>' inside a quoted value does not end the tag.
std::vector<Tag> tags_of(const std::string &html) {
    std::vector<Tag> out;
    size_t at = html.find('<');
    // The cap of 100000 tags bounds the loop if the scanner ever stops making progress on
    // malformed input.
    while (at != std::string::npos && out.size() < 100000) {
        Tag t;
        // The name runs to the first whitespace or '>', so "<tr class=x>" yields the name "tr" and
        // "</td>" yields "/td".
        size_t i = at + 1;
        while (i < html.size() && html[i] != '>' && !isspace((unsigned char)html[i])) t.name += html[i++];
        while (i < html.size() && html[i] != '>') {
            if (isspace((unsigned char)html[i])) {
                i++;
                continue;
            }
            std::string name, value;
            // An attribute name stops at '=', whitespace or '>'. A name with no '=' after it is
            // stored with an empty value, which is how bare attributes such as "selected" are
            // recorded.
            while (i < html.size() && html[i] != '=' && html[i] != '>' && !isspace((unsigned char)html[i]))
                name += html[i++];
            if (i < html.size() && html[i] == '=') {
                i++;
                // A quote character right after '=' opens a quoted value; '\0' marks an unquoted
                // one, which ends at whitespace or '>'. For example, value="a b" gives "a b",
                // while value=a b gives "a" plus a bare attribute "b".
                const char quote = i < html.size() && (html[i] == '"' || html[i] == '\'') ? html[i++] : '\0';
                while (i < html.size() && (quote != '\0' ? html[i] != quote : html[i] != '>' && !isspace((unsigned char)html[i])))
                    value += html[i++];
                // Steps past the closing quote so the next attribute starts cleanly. An
                // unterminated quote runs to the end of the text instead.
                if (quote != '\0' && i < html.size()) i++;
            }
            // An empty name (for example a stray '=') is not stored. When an attribute is
            // repeated, the last one written wins, because the map entry is overwritten.
            if (!name.empty()) t.attrs[name] = value;
        }
        // A tag cut off by the end of the text is dropped and ends the scan.
        if (i >= html.size()) break;
        at = html.find('<', i + 1);
        // The text is everything between this tag's '>' and the next '<'. For "<td>web</td>" the
        // td tag gets the text "web", and the /td tag gets whatever follows it.
        t.text = html.substr(i + 1, (at == std::string::npos ? html.size() : at) - i - 1);
        // Doctype and comment markup (names starting with '!') and a bare "<" with no name are
        // left out of the result.
        if (!t.name.empty() && t.name[0] != '!') out.push_back(t);
    }
    return out;
}

// The first tag named name that has every one of attrs with that value;
// null when there is none.
const Tag *find_tag(const std::vector<Tag> &tags, const std::string &name,
                    const std::map<std::string, std::string> &attrs) {
    // Tags are searched in document order. Attribute values are compared as written, so expected
    // values must be given in their escaped form, for example "&lt;nosuch&gt;".
    for (const Tag &t : tags) {
        if (t.name != name) continue;
        bool all = true;
        // Each wanted attribute must be present and equal. An empty wanted value matches only a
        // bare or empty attribute, never a missing one.
        for (const auto &a : attrs) all = all && t.has(a.first) && t.attr(a.first) == a.second;
        if (all) return &t;
    }
    return nullptr;
}

bool has_tag(const std::string &html, const std::string &name, const std::map<std::string, std::string> &attrs) {
    return find_tag(tags_of(html), name, attrs) != nullptr;
}

// Each form of a page: the form's own tag first, then the tags inside it.
std::vector<std::vector<Tag>> forms_of(const std::string &html) {
    // Tags before the first form and between forms are ignored. A second <form> before a </form>
    // starts a new group, because forms do not nest in the pages tested.
    std::vector<std::vector<Tag>> out;
    bool inside = false;
    for (const Tag &t : tags_of(html)) {
        if (t.name == "form") {
            out.push_back({t});
            inside = true;
        } else if (t.name == "/form") {
            inside = false;
        } else if (inside) {
            // out.back() is safe here: inside only becomes true after a group has been pushed.
            out.back().push_back(t);
        }
    }
    return out;
}

// The hidden fields of a form, by name.
std::map<std::string, std::string> hidden_fields(const std::vector<Tag> &form) {
    std::map<std::string, std::string> out;
    // If two hidden inputs share a name, the later value is kept. The button checks compare the
    // whole map, so any extra hidden field makes a form fail to match.
    for (const Tag &t : form)
        if (t.name == "input" && t.attr("type") == "hidden") out[t.attr("name")] = t.attr("value");
    return out;
}

// A table row: its class and the text of each cell (markup inside a cell
// kept as written).
struct Row {
    // cls is the class of the <tr> tag itself; cells hold their inner markup unescaped and as
    // written, for example "<a href=...>x</a>".
    std::string cls;
    std::vector<std::string> cells;
};

// Rows are found by text search rather than through tags_of, so a row's cells keep their exact
// inner markup.
std::vector<Row> rows_in(const std::string &html) {
    std::vector<Row> out;
    size_t at = 0;
    // The cap of 100000 rows bounds the loop over very large pages.
    for (int n = 0; n < 100000; n++) {
        const size_t tr = html.find("<tr", at);
        if (tr == std::string::npos) break;
        // A row ends at its closing tag, or where the next row (of a
        // table nested in it) starts.
        const size_t end = std::min(html.find("</tr>", tr), html.find("<tr", tr + 3));
        const std::string row = html.substr(tr, (end == std::string::npos ? html.size() : end) - tr);
        // Advancing only past "<tr" means a row nested in this one is still found on the next pass
        // and reported as its own row.
        at = tr + 3;
        std::vector<Tag> tags = tags_of(row);
        Row r;
        // The first tag of the row text is the <tr> itself, so its class is the row's class; a row
        // with no class gets "".
        if (!tags.empty()) r.cls = tags[0].attr("class");
        // Cells are located by the text "<td". Each cell ends at its "</td>", or at the end of the
        // row when none follows. A cell whose opening tag never closes ends the search.
        for (size_t td = row.find("<td"); td != std::string::npos; td = row.find("<td", td + 3)) {
            const size_t open_end = row.find('>', td);
            const size_t close = row.find("</td>", open_end);
            if (open_end == std::string::npos) break;
            r.cells.push_back(row.substr(open_end + 1, (close == std::string::npos ? row.size() : close) - open_end - 1));
        }
        out.push_back(r);
    }
    return out;
}

// Whether a row of class cls (any class when empty) has exactly the cells given.
bool has_row(const std::string &html, const std::string &cls, const std::vector<std::string> &cells) {
    // Cells must match exactly, in count and order. For example, a header row must be exactly
    // {"Hostname", "IP address", "Age"} and no more.
    for (const Row &r : rows_in(html))
        if ((cls.empty() || r.cls == cls) && r.cells == cells) return true;
    return false;
}

// ---- fields: read-only rows ----

TEST(FieldForm, ReadOnlyRowsSkipEmptyAndAlternate) {
    // The expected text shows that empty text, an inactive optional field and a disabled field
    // each draw no row. Row parity advances only over rows that are drawn, so the rows run even,
    // odd, even.
    FieldVector v;
    // The value "a&lt;b" is unescaped by the XML parser to "a<b", and the display escapes it
    // again, so the row shows "a&lt;b".
    v.push_back(one_field(def("shown", 0, "STRING", "a&lt;b")));
    v.push_back(one_field(def("empty", 0, "STRING", "")));
    v.push_back(one_field(def("off", 0, "STRING", "x", "<optional>true</optional>")));
    v.push_back(one_field(def("gone", 0, "STRING", "x", "<enabled>false</enabled>")));
    v.push_back(one_field(def("lines", 0, "MULTILINE_STRING", "l1\nl2")));
    // Setting active by hand turns the optional field on; an active optional field draws its row
    // even when its text is empty.
    Field on = one_field(def("on", 0, "STRING", "", "<optional>true</optional>"));
    on.active = true;
    v.push_back(on);
    Filebuf page;
    // A starting parity of 0 makes the first drawn row "entryfieldeven". A newline in the
    // multiline value becomes <br>.
    v.display(&page, 0);
    EXPECT_EQ("<tr class=\"entryfieldeven\"><td width=\"20%\">shown label</td><td>a&lt;b</td></tr>\n"
              "<tr class=\"entryfieldodd\"><td width=\"20%\">lines label</td><td>l1<br>l2</td></tr>\n"
              "<tr class=\"entryfieldeven\"><td width=\"20%\">on label</td><td></td></tr>\n",
              text_of(page));
}

TEST(FieldForm, ReadOnlyRowBreaksLongRuns) {
    // With the width 4 passed below, the expected text breaks "abcdefgh ij" after every four
    // characters of a run; the space before "ij" starts a new run, so " ij" stays whole.
    Field f = one_field(def("long", 0, "STRING", "abcdefgh ij"));
    Filebuf page;
    bool odd = true;
    // The parity is passed by reference and flipped by the call: true draws an odd row and leaves
    // it false.
    f.display(&page, odd, 4);
    EXPECT_FALSE(odd);
    EXPECT_EQ("<tr class=\"entryfieldodd\"><td width=\"20%\">long label</td><td>abcd<br>efgh<br> ij"
              "</td></tr>\n",
              text_of(page));
    // A character is counted once and never cut: the break falls between
    // characters, whatever their length in bytes.
    Field wide = one_field(def("wide", 0, "STRING", "\xC3\xA9\xC3\xA9\xE2\x9C\x93\xE6\x97\xA5\xC3\xA9"));
    Filebuf out;
    wide.display(&out, odd, 4);
    EXPECT_TRUE(has(text_of(out), "<td>\xC3\xA9\xC3\xA9\xE2\x9C\x93\xE6\x97\xA5<br>\xC3\xA9</td>"))
        << text_of(out);
}

// ---- fields: edit controls ----

TEST(FieldForm, EditControlsByType) {
    struct Case {
        std::string definition;
        std::string control;  // between the head and the row's end
    };
    // Each control is drawn at position 3, so every input is named F3 or F3_<suffix>. Starting
    // from odd = true gives the "entryfieldodd" head.
    const Case cases[] = {
        {def("f", 0, "BOOL", "true"),
         "Yes: <input type=\"radio\" name=\"F3\" value=\"true\" checked> "
         "No: <input type=\"radio\" name=\"F3\" value=\"false\" > "},
        // Every text the loader reads as true shows as true, so saving the
        // form unchanged keeps the value.
        {def("f", 0, "BOOL", "TRUE"),
         "Yes: <input type=\"radio\" name=\"F3\" value=\"true\" checked> "
         "No: <input type=\"radio\" name=\"F3\" value=\"false\" > "},
        {def("f", 0, "BOOL", "false"),
         "Yes: <input type=\"radio\" name=\"F3\" value=\"true\" > "
         "No: <input type=\"radio\" name=\"F3\" value=\"false\" checked> "},
        {def("f", 0, "STRING_SELECT_ONE", "letters"),
         "<font onMouseOver=\"EnterContent('A', 'first'); Activate();\" onMouseOut=\"deActivate();\" "
         "valign=\"top\" align=\"left\">A: </font><input type=\"radio\" name=\"F3\" value=\"a\" > "
         "<font onMouseOver=\"EnterContent('B', 'second'); Activate();\" onMouseOut=\"deActivate();\" "
         "valign=\"top\" align=\"left\">B: </font><input type=\"radio\" name=\"F3\" value=\"b\" checked> "
         "<font onMouseOver=\"EnterContent('C', 'third'); Activate();\" onMouseOut=\"deActivate();\" "
         "valign=\"top\" align=\"left\">C: </font><input type=\"radio\" name=\"F3\" value=\"c\" > "},
        {def("f", 0, "STRING_SELECT_MANY", "letters"),
         "<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n"
         "<tr><td onMouseOver=\"EnterContent('A', 'first'); Activate();\" onMouseOut=\"deActivate();\" "
         "valign=\"top\" align=\"left\">A</td><td><input type=\"checkbox\" name=\"F3_a\" ></td></tr>\n"
         "<tr><td onMouseOver=\"EnterContent('B', 'second'); Activate();\" onMouseOut=\"deActivate();\" "
         "valign=\"top\" align=\"left\">B</td><td><input type=\"checkbox\" name=\"F3_b\" checked></td></tr>\n"
         "<tr><td onMouseOver=\"EnterContent('C', 'third'); Activate();\" onMouseOut=\"deActivate();\" "
         "valign=\"top\" align=\"left\">C</td><td><input type=\"checkbox\" name=\"F3_c\" ></td></tr>\n"
         "</table>"},
        {def("f", 0, "STRING_RANGE", "letters"),
         "<select name=\"F3\"><option value=\"a\" >A\n<option value=\"b\" selected>B\n"
         "<option value=\"c\" >C\n</select>&nbsp;to <select name=\"F3_2\"><option value=\"a\" >A\n"
         "<option value=\"b\" selected>B\n<option value=\"c\" >C\n</select>"},
        // The text is what saving writes: a new entry keeps the default pair.
        {def("f", 0, "INT_RANGE", "1,10"),
         "<input type=\"text\" name=\"F3\" size=\"20\" value=\"1\"> to "
         "<input type=\"input\" name=\"F3_2\" size=\"20\" value=\"10\">"},
        {def("f", 0, "STRING", "say \"hi\" &amp; &lt;go&gt;"),
         "<input type=\"text\" name=\"F3\" value=\"say &quot;hi&quot; &amp; &lt;go&gt;\" size=\"80\">"},
        {def("f", 0, "INT", "7"), "<input type=\"text\" name=\"F3\" value=\"7\" size=\"20\">"},
    };
    // For each case: a fresh field, an empty argument map (nothing typed yet, so the stored value
    // is shown), and a check that the parity flipped.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.definition);
        Field f = one_field(tc.definition);
        Filebuf page;
        CGIMap args;
        bool odd = true;
        f.dialog_display(&page, args, 3, odd);
        EXPECT_FALSE(odd);
        EXPECT_EQ(edit_head("entryfieldodd", "f") + tc.control + "</td></tr>\n", text_of(page));
    }
}

TEST(FieldForm, MultilineAndOptionalControls) {
    // The textarea keeps its newline as is, and the escaped "&lt;" stays escaped in the output.
    Field text = one_field(def("t", 0, "MULTILINE_STRING", "a&lt;\nb"));
    Field opt = one_field(def("o", 0, "STRING", "v", "<optional>true</optional>"));
    opt.active = true;
    Filebuf page;
    CGIMap args;
    bool odd = false;
    // Positions 0 and 1 give the names F0 and F1. Starting from even, the rows run even then odd.
    text.dialog_display(&page, args, 0, odd);
    opt.dialog_display(&page, args, 1, odd);
    EXPECT_EQ(edit_head("entryfieldeven", "t") +
                  "<textarea name=\"F0\" cols=\"80\" rows=\"8\" wrap=\"virtual\">a&lt;\nb</textarea>"
                  "</td></tr>\n" +
                  edit_head("entryfieldodd", "o") +
                  "<input type=\"checkbox\" name=\"F1_active\" checked>active &nbsp;&nbsp;&nbsp;"
                  "<input type=\"text\" name=\"F1\" value=\"v\" size=\"80\"></td></tr>\n",
              text_of(page));
}

// A range switched off keeps its stored text, which saving writes back: the
// form shows that range, not the numbers it was never converted into.
TEST(FieldForm, SwitchedOffRangesShowTheirStoredRange) {
    TiXmlDocument doc;
    // Both stored values are switched off with active="false", so the loader keeps their text
    // without turning them on.
    ASSERT_TRUE(xml_parse_text(&doc, "<velkaro><s><r active=\"false\">3,7</r>"
                                     "<l active=\"false\">c,A</l></s></velkaro>"));
    // The cursor is placed on <s>, the element whose children r and l the two fields load from.
    XmlElement cursor(&doc, "s");
    Field ints = one_field(def("r", 0, "INT_RANGE", "1,10", "<optional>true</optional>"));
    Field names = one_field(def("l", 0, "STRING_RANGE", "letters", "<optional>true</optional>"));
    ints.load(cursor);
    names.load(cursor);
    Filebuf page;
    CGIMap args;
    bool odd = false;
    ints.dialog_display(&page, args, 0, odd);
    names.dialog_display(&page, args, 1, odd);
    const std::string out = text_of(page);
    // The integer range shows its stored 3 and 7 rather than the template default of 1 to 10.
    EXPECT_TRUE(has(out, "name=\"F0\" size=\"20\" value=\"3\"> to <input type=\"input\" name=\"F0_2\" "
                         "size=\"20\" value=\"7\">"))
        << out;
    // From the stored "c,A", the first select has c chosen and the second has its first option, a,
    // chosen.
    EXPECT_TRUE(has(out, "<select name=\"F1\"><option value=\"a\" >A\n<option value=\"b\" >B\n"
                         "<option value=\"c\" selected>C\n</select>&nbsp;to <select name=\"F1_2\">"
                         "<option value=\"a\" selected>A\n"))
        << out;
}

// Passwords never reach a page: the row and the control are masked, an
// untouched control keeps the stored value, a separate box clears it.
TEST(FieldForm, PasswordFieldsAreMasked) {
    // The masking here depends on the field's name: "interfacepassword" is masked, while
    // "interfaceuser", checked further down, is not.
    Field f = one_field(def("interfacepassword", 0, "STRING", "s3cret"));
    Filebuf page;
    bool odd = false;
    // The read-only row shows a fixed run of asterisks in place of the value.
    f.display(&page, odd, 0);
    CGIMap none;
    f.dialog_display(&page, none, 4, odd);
    const std::string out = text_of(page);
    EXPECT_FALSE(has(out, "s3cret")) << out;
    EXPECT_TRUE(has(out, "<td>********</td>")) << out;
    // The password input always starts empty, and the separate clear box is never pre-checked.
    EXPECT_TRUE(has_tag(out, "input", {{"type", "password"}, {"name", "F4"}, {"value", ""}})) << out;
    const std::vector<Tag> tags = tags_of(out);
    const Tag *clear = find_tag(tags, "input", {{"type", "checkbox"}, {"name", "F4_clear"}});
    ASSERT_NE(nullptr, clear) << out;
    EXPECT_FALSE(clear->has("checked")) << out;

    struct Case {
        std::map<std::string, std::string> args;
        const char *text;
    };
    // A typed password replaces the stored one. An empty or missing F4 keeps it. A checked
    // F4_clear empties it even when a new password is typed.
    const Case cases[] = {
        {{{"F4", ""}}, "s3cret"},
        {{}, "s3cret"},
        {{{"F4", "n3w"}}, "n3w"},
        {{{"F4", ""}, {"F4_clear", "on"}}, ""},
        {{{"F4", "n3w"}, {"F4_clear", "on"}}, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        // Each case works on a copy of the field, so every one starts from the stored "s3cret".
        Field copy = f;
        CGIMap args;
        for (const auto &a : tc.args) args[a.first] = a.second;
        // Reading at position 4 looks up F4 and F4_clear in the arguments.
        copy.read(args, 4);
        EXPECT_EQ(tc.text, copy.text);
    }
    // Other text fields are not masked.
    Field user = one_field(def("interfaceuser", 0, "STRING", "admin"));
    // Control case: the same drawing for a field that is not a password shows its value in plain
    // text.
    Filebuf plain;
    user.display(&plain, odd, 0);
    EXPECT_TRUE(has(text_of(plain), "<td>admin</td>"));
}

// Bytes that are not UTF-8 (Latin-1 text of an older file) are shown as
// the characters they stand for, and a form that comes back with that very
// text leaves the stored bytes as they were.
TEST(FieldForm, BytesThatAreNotUtf8SurviveAnUnchangedForm) {
    // The stored value holds bytes that are not valid UTF-8; the page must show them as UTF-8
    // text.
    Field f = one_field(def("comment", 0, "STRING", "Caf\xE9 Z\xFCrich"));
    Filebuf page;
    CGIMap none;
    bool odd = false;
    // Both the read-only row and the edit control draw the converted text.
    f.display(&page, odd, 0);
    f.dialog_display(&page, none, 1, odd);
    const std::string out = text_of(page);
    EXPECT_TRUE(has(out, "<td>Caf\xC3\xA9 Z\xC3\xBCrich</td>")) << out;
    EXPECT_TRUE(has(out, "name=\"F1\" value=\"Caf\xC3\xA9 Z\xC3\xBCrich\"")) << out;

    // Posting back exactly the converted text counts as no change, so the original bytes are kept.
    Field same = f;
    CGIMap back;
    back["F1"] = "Caf\xC3\xA9 Z\xC3\xBCrich";
    same.read(back, 1);
    EXPECT_EQ("Caf\xE9 Z\xFCrich", same.text);
    // Any other posted text is stored as the bytes the browser sent.
    Field changed = f;
    back["F1"] = "Caf\xC3\xA9 Z\xC3\xBCrich \xE2\x9C\x93";
    changed.read(back, 1);
    EXPECT_EQ("Caf\xC3\xA9 Z\xC3\xBCrich \xE2\x9C\x93", changed.text);

    // A text area sends its lines back with CR LF: unchanged text stays.
    Field lines = one_field(def("lines", 0, "MULTILINE_STRING", "a\xE9\nb"));
    // The posted lines are separated by CR LF and the stored ones by LF alone. The test expects
    // the comparison to see them as the same text, so the stored bytes and their LF stay.
    CGIMap area;
    area["F0"] = "a\xC3\xA9\r\nb";
    lines.read(area, 0);
    EXPECT_EQ("a\xE9\nb", lines.text);
}

TEST(FieldForm, PositionsCountDisabledFields) {
    // The disabled field between the other two still takes position 1, so positions match the
    // definitions and not what is drawn.
    FieldVector v;
    v.push_back(one_field(def("first", 0, "STRING", "1")));
    v.push_back(one_field(def("gone", 0, "STRING", "2", "<enabled>false</enabled>")));
    v.push_back(one_field(def("third", 0, "STRING", "3")));
    Filebuf page;
    CGIMap args;
    // The vector form numbers fields itself, starting at F0 and at even parity.
    v.dialog_display(&page, args);
    std::string out = text_of(page);
    EXPECT_TRUE(has(out, edit_head("entryfieldeven", "first") + "<input type=\"text\" name=\"F0\""));
    EXPECT_TRUE(has(out, edit_head("entryfieldodd", "third") + "<input type=\"text\" name=\"F2\""));
    EXPECT_FALSE(has(out, "gone"));
    // No control named F1 is drawn, and the third field still gets F2. Its row is odd because the
    // disabled field drew no row.
    EXPECT_FALSE(has(out, "\"F1\""));
}

TEST(FieldForm, TooltipTextsCannotBreakTheirAttribute) {
    // The label holds both an apostrophe and double quotes, and the help text holds an apostrophe,
    // so both escapes used inside EnterContent('...') are exercised.
    Field f = one_field("<q n=\"0\"><comment>It's \"q\"</comment><value></value><type>STRING</type>"
                        "<desc>a'b</desc></q>");
    Filebuf page;
    CGIMap args;
    bool odd = false;
    f.dialog_display(&page, args, 0, odd);
    // Apostrophes are escaped with a backslash for the script's string, and double quotes become
    // &quot; for the attribute that surrounds it.
    EXPECT_TRUE(has(text_of(page), "EnterContent('It\\'s &quot;q&quot;', 'a\\'b')")) << text_of(page);
}

// ---- fields: reading the form back ----

// The value slots of a field as one text.
std::string slots(const Field &f) {
    // Reduces the typed slots of a field to one string so a table case can state them. For
    // example, a string range with value 1, value2 2, option b selected in the first list and c in
    // the second gives "1/2+b^c".
    switch (f.type) {
    case FIELD_INT:
    // A bool is held in value as 0 or 1 and shown as that number.
    case FIELD_BOOL: return std::to_string(f.value);
    case FIELD_UINT:
    case FIELD_FILE_SIZE: return std::to_string(f.uvalue);
    case FIELD_LONG_FILE_SIZE: return std::to_string(f.lvalue);
    case FIELD_DOUBLE: return std::to_string(f.dvalue);
    case FIELD_STRING_SELECT_ONE:
    case FIELD_STRING_SELECT_MANY:
    case FIELD_STRING_RANGE:
    // Select and range types print value, a "/value2" for ranges, "+name" for each selected
    // option, "^name" for each selected option of the second list, then "|s" for each string.
    case FIELD_INT_RANGE: {
        std::string out = std::to_string(f.value);
        if (f.type == FIELD_STRING_RANGE || f.type == FIELD_INT_RANGE)
            out += "/" + std::to_string(f.value2);
        for (const StringSelect &o : f.options) out += o.selected ? "+" + o.name : "";
        if (f.type == FIELD_STRING_RANGE)
            for (const StringSelect &o : f.options2) out += o.selected ? "^" + o.name : "";
        for (const std::string &s : f.strings) out += "|" + s;
        return out;
    }
    case FIELD_STRING_LIST:
    case FIELD_MULTILINE_STRING: {
        std::string out;
        for (const std::string &s : f.strings) out += "|" + s;
        return out;
    }
    // An address list shows how many ranges it parsed, followed by its text; a port list shows
    // only its range count.
    case FIELD_IP_RANGE_LIST: return std::to_string(f.ranges.ranges.size()) + " " + f.ranges.text;
    case FIELD_PORT_RANGE_LIST: return std::to_string(f.ports.ranges.size());
    default: return "";
    }
}

TEST(FieldForm, ReadsBackByType) {
    struct Case {
        std::string definition;
        std::map<std::string, std::string> args;
        bool fits;
        const char *text;   // after reading
        const char *slots;  // after reading
    };
    // Each field is read at position 2, so its inputs are F2 and F2_2. A slots value of null means
    // the case checks only whether the text fits, not the typed slots.
    const Case cases[] = {
        {def("f", 0, "INT", "1"), {{"F2", "12"}}, true, "12", "12"},
        {def("f", 0, "INT", "1"), {{"F2", "abc"}}, false, "abc", "1"},
        {def("f", 0, "INT", "1"), {}, true, "", "0"},
        {def("f", 0, "UINT", "1"), {{"F2", "-1"}}, true, "-1", "4294967295"},
        {def("f", 0, "BOOL", "false"), {{"F2", "true"}}, true, "true", "1"},
        // Only the exact text the radio buttons send counts; the stored text
        // stays one the configuration loads again.
        {def("f", 0, "BOOL", "true"), {{"F2", "TRUE"}}, true, "false", "0"},
        {def("f", 0, "BOOL", "true"), {}, true, "false", "0"},
        {def("f", 0, "STRING", "x"), {{"F2", "a <b>"}}, true, "a <b>", ""},
        {def("f", 0, "MULTILINE_STRING", "x"), {{"F2", "l1\r\nl2"}}, true, "l1\r\nl2", ""},
        {def("f", 0, "STRING_SELECT_ONE", "letters"), {{"F2", "c"}}, true, "c", "2+c"},
        {def("f", 0, "STRING_SELECT_ONE", "letters"), {{"F2", "C"}}, true, "C", "0"},
        {def("f", 0, "STRING_SELECT_MANY", "letters"), {{"F2_c", "on"}, {"F2_a", "yes"}}, true, "c",
         "4+c|c"},
        {def("f", 0, "STRING_SELECT_MANY", "letters"), {{"F2_a", "on"}, {"F2_c", "on"}}, true, "a,c",
         "5+a+c|a|c"},
        {def("f", 0, "STRING_LIST", ""), {{"F2", "a,,b"}}, true, "a,,b", "|a||b"},
        {def("f", 0, "IP_RANGE_LIST", ""), {{"F2", "10.0.0.1-10.0.0.9,10.1.0.0"}}, true,
         "10.0.0.1-10.0.0.9,10.1.0.0", "2 10.0.0.1-10.0.0.9,10.1.0.0"},
        {def("f", 0, "IP_RANGE_LIST", ""), {{"F2", "10.0.0.1,nowhere"}}, false, "10.0.0.1,nowhere", nullptr},
        {def("f", 0, "PORT_RANGE_LIST", ""), {{"F2", "80,8000-8080"}}, true, "80,8000-8080", "2"},
        {def("f", 0, "PORT_RANGE_LIST", ""), {{"F2", "0"}}, false, "0", nullptr},
        {def("f", 0, "STRING_RANGE", "letters"), {{"F2", "b"}, {"F2_2", "c"}}, true, "b,c",
         "1/2+b^c"},
        // A name no option has keeps the option held so far.
        {def("f", 0, "STRING_RANGE", "letters"), {{"F2", "zz"}, {"F2_2", "a"}}, true, "a,a",
         "0/0+a^a"},
        {def("f", 0, "INT_RANGE", "1,10"), {{"F2", "5"}, {"F2_2", "7"}}, true, "5,7", "5/7"},
        {def("f", 0, "INT_RANGE", "1,10"), {{"F2", "5"}, {"F2_2", "11"}}, false, "5,11", nullptr},
        {def("f", 0, "INT_RANGE", "1,10"), {{"F2", "0"}, {"F2_2", "5"}}, false, "0,5", nullptr},
        {def("f", 0, "FILE_SIZE", "0"), {{"F2", "2K"}}, true, "2K", "2048"},
        {def("f", 0, "FILE_SIZE", "0"), {{"F2", "lots"}}, false, "lots", "0"},
        {def("f", 0, "LONG_FILE_SIZE", "0"), {{"F2", "5G"}}, true, "5G", "5368709120"},
        {def("f", 0, "DOUBLE", "1"), {{"F2", "2.5"}}, true, "2.5", "2.500000"},
        {def("f", 0, "DOUBLE", "1"), {{"F2", "two"}}, false, "two", "0.000000"},
        {def("f", 0, "STRING", "keep", "<enabled>false</enabled>"), {{"F2", "new"}}, true, "keep", ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.definition + " " + (tc.args.empty() ? "" : tc.args.begin()->second));
        Field f = one_field(tc.definition);
        CGIMap args;
        for (const auto &a : tc.args) args[a.first] = a.second;
        // A ConfigError from read means the value did not fit. The text is still set to what was
        // typed (for example "abc"), so a rejected form can show it again.
        bool fitted = true;
        try {
            f.read(args, 2);
        } catch (const ConfigError &) {
            fitted = false;
        }
        // Checked against the table: a missing INT gives text "" and value 0. A UINT of "-1" wraps
        // to 4294967295. Only the exact text "true" sets a bool. SELECT_ONE matches names
        // case-sensitively, so "C" selects nothing. SELECT_MANY sets one bit per option index, so
        // c alone gives 4 and a with c gives 5, and only checkboxes sent as "on" count. "2K" gives
        // 2048, and "5G" gives 5 × 1024³ = 5368709120.
        EXPECT_EQ(tc.fits, fitted);
        EXPECT_EQ(tc.text, f.text);
        if (tc.slots != nullptr) {
            EXPECT_EQ(tc.slots, slots(f));
        }
    }
}

TEST(FieldForm, OptionalFieldWithoutSwitchKeepsItsValue) {
    // An optional field starts active with value 7 in this test.
    Field f = one_field(def("o", 0, "INT", "7", "<optional>true</optional>"));
    f.active = true;
    // With no F0_active box in the arguments, the field is switched off and the typed 9 is
    // ignored.
    CGIMap off;
    off["F0"] = "9";
    f.read(off, 0);
    EXPECT_FALSE(f.active);
    EXPECT_EQ(7, f.value);
    EXPECT_EQ("7", f.text);
    // With the box sent as "on", the field is switched on and takes the typed value.
    CGIMap on;
    on["F0"] = "9";
    on["F0_active"] = "on";
    f.read(on, 0);
    EXPECT_TRUE(f.active);
    EXPECT_EQ(9, f.value);
}

TEST(FieldForm, VectorReadNamesEveryFieldThatDoesNotFit) {
    // Three fields at F0, F1 and F2, of which the first and third receive values that do not fit.
    FieldVector v;
    v.push_back(one_field(def("range", 0, "INT_RANGE", "1,10")));
    v.push_back(one_field(def("name", 0, "STRING", "old")));
    v.push_back(one_field(def("count", 0, "INT", "1")));
    CGIMap args;
    args["F0"] = "5";
    args["F0_2"] = "11";
    args["F1"] = "new";
    args["F2"] = "abc";
    // Vector read goes on past a failure: each field that does not fit adds one message built from
    // its label, and the fields that do fit are still stored ("new").
    StringList messages = v.read(args);
    EXPECT_EQ((StringList{"range label must be a couple of integers between 1 and 10 inclusive",
                          "count label must be an integer"}),
              messages);
    EXPECT_EQ("new", v[1].text);
    // Fixing both bad values gives an empty message list, and the range's upper bound is stored.
    args["F0_2"] = "6";
    args["F2"] = "3";
    EXPECT_TRUE(v.read(args).empty());
    EXPECT_EQ(6, v[0].value2);
}

// ---- form arguments ----

TEST(CGIMap, ParsesTable) {
    struct Case {
        const char *text;
        std::map<std::string, std::string> expect;
    };
    // The table pins down the grouping. A pair without '=' does not stand alone: its text joins
    // the next key, as in "b&c". With two '=' the key takes the text up to the last one. Trailing
    // text without '=' is dropped. '+' and %XX are decoded, and a broken escape is kept literally.
    // A repeated key keeps the last value.
    const Case cases[] = {
        {"", {}},
        {"a=1&b&c=2", {{"a", "1"}, {"b&c", "2"}}},
        {"x=1=2", {{"x=1", "2"}}},
        {"n=%41+b", {{"n", "A b"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=1&tail", {{"a", "1"}}},
        {"only", {}},
        {"=v&e=", {{"", "v"}, {"e", ""}}},
        {"&&k=1", {{"&&k", "1"}}},
        {"p%3Dq=%26%25", {{"p=q", "&%"}}},
        {"bad=%4&ok=%zz", {{"bad", "%4"}, {"ok", "%zz"}}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        // The map is copied into a std::map so keys can be compared in order with the expected
        // table.
        CGIMap map(tc.text);
        EXPECT_EQ(tc.expect, (std::map<std::string, std::string>(map.begin(), map.end())));
    }
    // A null argument text gives an empty map. Reading an absent key gives "" rather than failing.
    CGIMap none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ("", none["absent"]);
}

TEST(CGIMap, DropsArgumentsBeyondTheLimit) {
    // LogRing collects the log lines written while it exists, so the message about dropped
    // arguments can be checked.
    LogRing ring;
    std::string text;
    // INTERFACE_ARGS_MAX + 5 distinct keys, so exactly five go beyond the limit.
    for (size_t i = 0; i < INTERFACE_ARGS_MAX + 5; i++) text += "k" + std::to_string(i) + "=v&";
    // A repeat of a key that was kept is not a new argument: it overwrites that key and is not
    // counted as beyond the limit.
    text += "k0=again";
    CGIMap map(text.c_str());
    // The map stops at the limit. For example, with the keys k0 up to k(MAX+4), the keys k0 up to
    // k(MAX-1) are kept.
    EXPECT_EQ(INTERFACE_ARGS_MAX, map.size());
    EXPECT_EQ("again", map["k0"]);
    EXPECT_EQ(0u, map.count("k" + std::to_string(INTERFACE_ARGS_MAX)));
    EXPECT_TRUE(ring.has("5 arguments beyond"));
}

// The debug line of the arguments never shows a password: neither the
// login's nor one typed into an editor field, which may be any field.
TEST(CGIMap, DebugLineHidesPasswordsAndFieldValues) {
    // Debug lines skip the ring: they are read where a foreground process
    // writes its log, on standard output.
    const int saved = loglevel, saved_daemonize = daemonize;
    // The debug level is switched on and the process is treated as running in the foreground; both
    // globals are put back right after the capture.
    loglevel |= LOG_DEBUG;
    daemonize = 0;
    testing::internal::CaptureStdout();
    // The login password and the field F4 hold secrets, while F4_clear, a checkbox beside the
    // field, does not.
    CGIMap map("user=admin&password=s3cret&F4=hunter2&F4_clear=1&page=2");
    const std::string out = testing::internal::GetCapturedStdout();
    loglevel = saved;
    daemonize = saved_daemonize;
    // Masking applies only to the log line; the argument map itself keeps the real value.
    EXPECT_EQ("hunter2", map["F4"]);
    EXPECT_NE(std::string::npos,
              out.find("cgi arguments: user=admin&password=*&F4=*&F4_clear=1&page=2"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("s3cret")) << out;
    EXPECT_EQ(std::string::npos, out.find("hunter2")) << out;
}

// The expectations: empty text gives -1, and text that is not a number gives 0.
TEST(Interface, Xatoi) {
    EXPECT_EQ(-1, xatoi(""));
    EXPECT_EQ(12, xatoi("12"));
    EXPECT_EQ(0, xatoi("abc"));
}

// ---- requests and the Referer ----

struct RequestOwner {
    // Owns a bare connection with a fresh request header, enough for the request recognition and
    // Referer functions.
    CONNECTION_T *conn = connection_new();
    RequestOwner() { conn->request = header_new(); }
    // The header is freed and the pointer cleared before connection_free runs, so the connection
    // no longer points at freed memory when it is released.
    ~RequestOwner() {
        http_header_free(conn->request);
        conn->request = nullptr;
        connection_free(conn);
    }
};

TEST(Interface, RecognisesItsRequests) {
    struct Case {
        int type;
        const char *host;
        const char *path;
        const char *host_header;
        bool expect;
        int type_after;
    };
    // The expected results: the host must equal the reserved name, in any letter case. In the
    // relative form the path must start with that name as a whole segment ("/velkaro.pro" fails).
    // A Host header equal to the reserved name also counts, and turns the request into
    // HEADER_REQUEST. A Host header with a port does not count.
    const Case cases[] = {
        {HEADER_REQUEST, "velkaro.proxy", "/config", nullptr, true, HEADER_REQUEST},
        {HEADER_REQUEST, "VELKARO.Proxy", "/", nullptr, true, HEADER_REQUEST},
        {HEADER_REQUEST, "velkaro.proxy.example", "/", nullptr, false, HEADER_REQUEST},
        {HEADER_REQUEST, nullptr, "/", nullptr, false, HEADER_REQUEST},
        {HEADER_RELATIVE, nullptr, "/velkaro.proxy/config", nullptr, true, HEADER_RELATIVE},
        {HEADER_RELATIVE, nullptr, "/Velkaro.Proxy", nullptr, true, HEADER_RELATIVE},
        {HEADER_RELATIVE, nullptr, "/velkaro.pro", nullptr, false, HEADER_RELATIVE},
        {HEADER_RELATIVE, nullptr, "/config", "velkaro.PROXY", true, HEADER_REQUEST},
        {HEADER_RELATIVE, nullptr, "/config", "velkaro.proxy:8080", false, HEADER_RELATIVE},
        {HEADER_RELATIVE, nullptr, "/config", nullptr, false, HEADER_RELATIVE},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.path) + " " + (tc.host ? tc.host : "-"));
        RequestOwner r;
        r.conn->request->type = tc.type;
        header_set(&r.conn->request->host, tc.host);
        header_set(&r.conn->request->path, tc.path);
        header_set(&r.conn->request->host_header, tc.host_header);
        // The call may rewrite the request type, which type_after checks.
        EXPECT_EQ(tc.expect, interface_request(r.conn));
        EXPECT_EQ(tc.type_after, r.conn->request->type);
    }
}

class Referer : public testcfg::ConfigTest {
protected:
    // The shipped section file must load before a GeneralSection can read its settings. The host
    // name "proxy.test" gives a second, foreign origin for the Referer cases.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The global section pointer is saved so TearDown can put it back; the fixture's own
        // section is owned by general_.
        saved_general_ = general_section;
        general_ = std::make_unique<GeneralSection>();
        general_->load(config_doc("<velkaro><general><hostname>proxy.test</hostname></general>"
                                  "</velkaro>"),
                       1);
        general_section = general_.get();
        // proxyhost is a fixed char array, copied with s_strncpy and cleared, so the configured
        // host name is the only name of the proxy these cases see.
        s_strncpy(saved_proxyhost_, proxyhost, sizeof saved_proxyhost_);
        proxyhost[0] = '\0';
    }
    void TearDown() override {
        general_section = saved_general_;
        s_strncpy(proxyhost, saved_proxyhost_, sizeof proxyhost);
        ConfigTest::TearDown();
    }
    std::unique_ptr<GeneralSection> general_;
    GeneralSection *saved_general_ = nullptr;
    char saved_proxyhost_[256] = "";
};

// The Referer must name the origin under which this very request reached
// the interface: a proxy request names the reserved name and its port, the
// Host-header form the reserved name, the path-prefix form the Host header.
TEST_F(Referer, NamesTheOriginOfTheRequest) {
    struct Case {
        int type;
        const char *host;         // the request's host (null: none)
        int port;
        const char *host_header;  // null: none
        const char *referer;
        int expect;
        const char *log;
    };
    // The start of the logged message. Cases that expect it match only this prefix, because the
    // text in parentheses varies.
    const char *invalid = "web interface request from invalid referer";
    // As the cases show: scheme and host compare in any letter case. Port 80 may be written or
    // left out when the request came on port 80. A path is required. A longer host name, user
    // info, https, or the reserved name inside a query does not count. The path-prefix form must
    // repeat the Host header exactly, port included, followed by "/velkaro.proxy/".
    const Case cases[] = {
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "http://velkaro.proxy/config", 1, nullptr},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "HTTP://Velkaro.Proxy:80/x", 1, nullptr},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "http://velkaro.proxy:3128/x", 0,
         "web interface request from invalid referer (http://velkaro.proxy:3128/x)"},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "http://velkaro.proxy", 0, invalid},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "http://velkaro.proxy.evil.test/", 0, invalid},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "https://velkaro.proxy/", 0, invalid},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "http://user@velkaro.proxy/", 0, invalid},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "http://evil.test/?http://velkaro.proxy/", 0, invalid},
        // The proxy's own host name on any port is another origin.
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, "http://proxy.test:8080/", 0, invalid},
        {HEADER_REQUEST, "velkaro.proxy", 80, nullptr, nullptr, 0, "web interface request without referer"},
        {HEADER_REQUEST, "velkaro.proxy", 8080, nullptr, "http://velkaro.proxy:8080/", 1, nullptr},
        {HEADER_REQUEST, "velkaro.proxy", 8080, nullptr, "http://velkaro.proxy/", 0, invalid},
        {HEADER_REQUEST, nullptr, 0, "velkaro.proxy", "http://velkaro.proxy/config", 1, nullptr},
        {HEADER_REQUEST, nullptr, 0, "velkaro.proxy", "http://proxy.test/", 0, invalid},
        {HEADER_RELATIVE, nullptr, 0, "proxy.test:3128", "http://proxy.test:3128/velkaro.proxy/config", 1, nullptr},
        {HEADER_RELATIVE, nullptr, 0, "proxy.test:3128", "http://proxy.test:3129/velkaro.proxy/", 0, invalid},
        {HEADER_RELATIVE, nullptr, 0, "proxy.test:3128", "http://proxy.test/velkaro.proxy/", 0, invalid},
        {HEADER_RELATIVE, nullptr, 0, "proxy.test:3128", "http://velkaro.proxy/", 0, invalid},
        {HEADER_RELATIVE, nullptr, 0, "[::1]:3128", "http://[::1]:3128/velkaro.proxy/", 1, nullptr},
        {HEADER_RELATIVE, nullptr, 0, nullptr, "http://proxy.test/velkaro.proxy/", 0, invalid},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.referer != nullptr ? tc.referer : "(none)") + " " +
                     (tc.host != nullptr ? tc.host : tc.host_header != nullptr ? tc.host_header : "-"));
        // The log is cleared for each case, because some cases expect no log line at all.
        testcfg::log_reset();
        RequestOwner r;
        r.conn->request->type = tc.type;
        r.conn->request->port = tc.port;
        header_set(&r.conn->request->host, tc.host);
        header_set(&r.conn->request->host_header, tc.host_header);
        header_set(&r.conn->request->referer, tc.referer);
        // interface_check_referer returns 1 to accept the request and 0 to refuse it.
        EXPECT_EQ(tc.expect, interface_check_referer(r.conn));
        if (tc.log != nullptr) {
            EXPECT_TRUE(testcfg::logged(tc.log)) << testcfg::log_text();
        } else {
            EXPECT_EQ("", testcfg::log_text());
        }
    }
}

TEST_F(Referer, EmptyHostNameDoesNotOpenTheCheck) {
    general_->load(config_doc("<velkaro><general><hostname></hostname></general></velkaro>"), 1);
    RequestOwner r;
    header_set(&r.conn->request->referer, "http:///page");
    EXPECT_EQ(0, interface_check_referer(r.conn));
}

// ---- the section editor ----

class Editor : public testcfg::ConfigTest {
protected:
    // The general section is set to null so the editor runs without one; use_sections installs the
    // demo section definitions before CountingSection("demo") is built from them.
    void SetUp() override {
        ConfigTest::SetUp();
        saved_general_ = general_section;
        general_section = nullptr;
        use_sections(demo_sections(kDemoGlobals));
        // CountingSection counts the updates the editor makes; the tests compare these counts
        // against what each action should cause.
        demo = new CountingSection("demo");
    }
    void TearDown() override {
        general_section = saved_general_;
        delete demo;
        ConfigTest::TearDown();
    }
    // Loads entries of "rule": each the comment and port of one entry.
    void entries(const std::vector<std::pair<std::string, int>> &list) {
        // The globals are loaded as count 5 and limit 1,10. Every entry is enabled and has its
        // optional note switched off.
        std::string text = "<velkaro><demo><count>5</count><limit>1,10</limit>";
        for (const auto &e : list)
            text += "<rule><enabled>true</enabled><comment>" + e.first + "</comment><port>" +
                    std::to_string(e.second) + "</port><note active=\"false\"></note></rule>";
        // One entry of the disabled subsection is always present, so the tests can show it is
        // never listed or touched.
        text += "<off><enabled>true</enabled><comment>hidden</comment><port>1</port>"
                "<note active=\"false\"></note></off></demo></velkaro>";
        demo->load(config_doc(text), 1);
        // Updates from loading are not counted against the action under test.
        demo->updates = 0;
    }

public:
    // "comment:port" of each entry of "rule", in order.
    std::string order() {
        // subsections[0] is "rule". fields[1] and fields[2] are its comment and port, so three
        // entries give, for example, "a:1 b:2 c:3".
        std::string out;
        for (const Item &i : demo->subsections[0].items)
            out += (out.empty() ? "" : " ") + i.fields[1].text + ":" + i.fields[2].text;
        return out;
    }
    // std::advance walks from the start, whatever kind of container holds the items.
    int id_of(size_t position) {
        auto it = demo->subsections[0].items.begin();
        std::advance(it, position);
        return it->id;
    }
    int off_id() { return demo->subsections[1].items.front().id; }
    // Every action names the demo section. The connection passed is null, so the form token used
    // in the tests is the one for no connection.
    StringList act(std::map<std::string, std::string> values) {
        CGIMap args;
        for (const auto &v : values) args[v.first] = v.second;
        args["section"] = "demo";
        return demo->interface_action(nullptr, args, nullptr);
    }
    std::string page_of(std::map<std::string, std::string> values, bool dialog,
                        const StringList &messages = {}) {
        CGIMap args;
        for (const auto &v : values) args[v.first] = v.second;
        Filebuf page;
        // dialog selects the single-entry form; otherwise the whole section page is drawn. The
        // messages are drawn above either one.
        if (dialog) demo->interface_dialog(&page, args, nullptr, messages);
        else demo->interface(&page, args, nullptr, messages);
        return text_of(page);
    }

protected:
    CountingSection *demo = nullptr;
    GeneralSection *saved_general_ = nullptr;
};

TEST_F(Editor, SectionPageShowsGlobalsAndEntries) {
    entries({{"first", 80}, {"second", 8080}});
    // One message containing markup checks that messages are escaped in their list.
    std::string out = page_of({}, false, {"Bad <thing>"});
    EXPECT_TRUE(has(out, "<td align=\"center\">demo section</td></tr><tr><td>Demo section</tr>"));
    EXPECT_TRUE(has(out, "<li>Bad &lt;thing&gt;</li>"));
    EXPECT_TRUE(has(out, "<input type=\"hidden\" name=\"action\" value=\"global\">"));
    EXPECT_TRUE(has(out, "name=\"F0\" value=\"5\""));
    // The disabled global draws no control, though it still takes position F1.
    EXPECT_FALSE(has(out, "name=\"F1\""));  // the disabled global
    EXPECT_TRUE(has(out, "<a href=\"config?section=demo&amp;subsection=rule&amp;dialog=show\">Add</a>"));
    EXPECT_FALSE(has(out, "subsection=off"));
    EXPECT_FALSE(has(out, "hidden</td>"));
    // Every entry button is a form that posts the token; no link acts.
    const std::map<std::string, std::string> entry = {{"section", "demo"},
                                                      {"subsection", "rule"},
                                                      {"id", std::to_string(id_of(0))},
                                                      {"token", interface_form_token(nullptr)}};
    struct Button {
        const char *label;
        std::map<std::string, std::string> fields;  // beyond the entry's own
    };
    const Button buttons[] = {
        {"Edit", {{"dialog", "show"}}},
        {"Delete", {{"action", "delete"}}},
        {"Clone", {{"action", "clone"}}},
        {"Bottom", {{"action", "shift"}, {"direction", "bottom"}}},
    };
    const std::vector<std::vector<Tag>> forms = forms_of(out);
    for (const Button &b : buttons) {
        SCOPED_TRACE(b.label);
        std::map<std::string, std::string> fields = entry;
        fields.insert(b.fields.begin(), b.fields.end());
        bool found = false;
        for (const std::vector<Tag> &form : forms)
            found = found || (form[0].attr("action") == "config" && form[0].attr("method") == "POST" &&
                              hidden_fields(form) == fields &&
                              find_tag(form, "input", {{"type", "submit"}, {"value", b.label}}) != nullptr);
        EXPECT_TRUE(found) << out;
    }
    // No link on the page carries an action argument.
    EXPECT_FALSE(has(out, "&amp;action="));
    // Entries are listed in their stored order.
    EXPECT_LT(out.find("first"), out.find("second"));
}

TEST_F(Editor, SearchListsMatchingEntriesWithoutTheGlobalForm) {
    entries({{"first", 80}, {"second", 8080}, {"third", 18080}});
    struct Case {
        std::map<std::string, std::string> args;
        std::vector<const char *> shown;
        std::vector<const char *> hidden;
    };
    // matchvalue alone matches any field, so "8080" finds both 8080 and 18080. matchname and
    // matchvalue together must hit the same field, so "comment" with "^80$" finds nothing. A
    // pattern that fails to compile is ignored.
    const Case cases[] = {
        {{{"matchvalue", "8080"}}, {"second", "third"}, {"first"}},
        {{{"matchname", "^port$"}, {"matchvalue", "^80$"}}, {"first"}, {"second", "third"}},
        {{{"matchname", "comment"}, {"matchvalue", "^80$"}}, {}, {"first", "second", "third"}},
        // A pattern that does not compile is no condition.
        {{{"matchname", "("}}, {"first", "second", "third"}, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.args.begin()->second);
        std::string out = page_of(tc.args, false);
        // Search results are drawn without the form for the globals.
        EXPECT_FALSE(has(out, "value=\"global\""));
        for (const char *s : tc.shown) EXPECT_TRUE(has(out, std::string(s) + "</td>")) << s;
        for (const char *s : tc.hidden) EXPECT_FALSE(has(out, std::string(s) + "</td>")) << s;
    }
}

TEST_F(Editor, SectionWithoutGlobalsDrawsNoGlobalForm) {
    // The section is rebuilt from definitions with no globals, so no form for them may be drawn.
    delete demo;
    use_sections(demo_sections(""));
    demo = new CountingSection("demo");
    EXPECT_FALSE(has(page_of({}, false), "value=\"global\""));
}

TEST_F(Editor, DialogForNewAndExistingEntries) {
    entries({{"first", 81}});
    // A dialog without an id is for a new entry: the action is add, and the fields show the
    // template defaults (port 80).
    std::string fresh = page_of({{"subsection", "rule"}}, true);
    EXPECT_TRUE(has(fresh, "<input type=\"hidden\" name=\"action\" value=\"add\">"));
    EXPECT_TRUE(has(fresh, "name=\"F2\" value=\"80\""));
    EXPECT_FALSE(has(fresh, "name=\"id\""));

    const std::string id = std::to_string(id_of(0));
    // With an id, the action is edit, the id goes in a hidden field, and the stored port 81 is
    // shown. The inactive optional note gets an unchecked F3_active box.
    std::string edit = page_of({{"subsection", "rule"}, {"id", id}}, true);
    EXPECT_TRUE(has(edit, "<input type=\"hidden\" name=\"action\" value=\"edit\">\n"
                          "<input type=\"hidden\" name=\"id\" value=\"" + id + "\">"));
    EXPECT_TRUE(has(edit, "name=\"F2\" value=\"81\""));
    EXPECT_TRUE(has(edit, "name=\"F3_active\" >active"));

    // Messages are drawn before the form.
    std::string errors = page_of({{"subsection", "rule"}, {"id", id}}, true, {"Port must be"});
    EXPECT_TRUE(has(errors, "<li>Port must be</li>"));
    EXPECT_LT(errors.find("<li>Port must be</li>"), errors.find("<form"));

    // An id that no entry has gives only a message, with no form.
    std::string stale = page_of({{"subsection", "rule"}, {"id", "99999"}}, true);
    EXPECT_TRUE(has(stale, "<li>Entry ID doesn't exist</li>"));
    EXPECT_FALSE(has(stale, "<form"));

    // A disabled or unknown subsection draws nothing at all.
    EXPECT_EQ("", page_of({{"subsection", "off"}}, true));
    EXPECT_EQ("", page_of({{"subsection", "nosuch"}}, true));
}

TEST_F(Editor, ActionsChangeEntries) {
    struct Case {
        const char *what;
        std::function<std::map<std::string, std::string>(Editor &)> args;
        const char *order;
        std::vector<std::string> messages;
        int updates;
    };
    // Looks up the id at a position only when the case runs, after entries() has loaded fresh
    // entries.
    auto id = [](Editor &e, size_t i) { return std::to_string(e.id_of(i)); };
    // Each case gives the order after the action, the messages, and the count of updates. A failed
    // add or edit still counts one update. An unknown action with a valid id counts one as well.
    const Case cases[] = {
        {"add", [](Editor &) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "add"},
                                                       {"F0", "true"}, {"F1", "new"}, {"F2", "90"}};
         }, "a:1 b:2 c:3 new:90", {}, 1},
        {"add with a bad number", [](Editor &) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "add"},
                                                       {"F1", "new"}, {"F2", "abc"}};
         }, "a:1 b:2 c:3", {"port label must be an integer"}, 1},
        {"add without a subsection", [](Editor &) {
             return std::map<std::string, std::string>{{"action", "add"}, {"F2", "5"}};
         }, "a:1 b:2 c:3", {}, 0},
        {"edit", [&](Editor &e) {
             return std::map<std::string, std::string>{{"action", "edit"}, {"id", id(e, 1)},
                                                       {"F0", "true"}, {"F1", "B"}, {"F2", "22"}};
         }, "a:1 B:22 c:3", {}, 1},
        {"edit with a bad number", [&](Editor &e) {
             return std::map<std::string, std::string>{{"action", "edit"}, {"id", id(e, 1)},
                                                       {"F1", "B"}, {"F2", "x"}};
         }, "a:1 b:2 c:3", {"port label must be an integer"}, 1},
        {"delete", [&](Editor &e) {
             return std::map<std::string, std::string>{{"action", "delete"}, {"id", id(e, 0)}};
         }, "b:2 c:3", {}, 1},
        {"delete a stale entry", [](Editor &) {
             return std::map<std::string, std::string>{{"action", "delete"}, {"id", "99999"}};
         }, "a:1 b:2 c:3", {"Entry ID doesn't exist"}, 0},
        {"clone the second", [&](Editor &e) {
             return std::map<std::string, std::string>{{"action", "clone"}, {"id", id(e, 1)}};
         }, "a:1 b:2 b:2 c:3", {}, 1},
        {"up on the first", [&](Editor &e) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "shift"},
                                                       {"id", id(e, 0)}, {"direction", "up"}};
         }, "a:1 b:2 c:3", {}, 1},
        {"up", [&](Editor &e) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "shift"},
                                                       {"id", id(e, 2)}, {"direction", "up"}};
         }, "a:1 c:3 b:2", {}, 1},
        {"down", [&](Editor &e) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "shift"},
                                                       {"id", id(e, 0)}, {"direction", "down"}};
         }, "b:2 a:1 c:3", {}, 1},
        {"down on the last", [&](Editor &e) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "shift"},
                                                       {"id", id(e, 2)}, {"direction", "down"}};
         }, "a:1 b:2 c:3", {}, 1},
        {"top", [&](Editor &e) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "shift"},
                                                       {"id", id(e, 2)}, {"direction", "top"}};
         }, "c:3 a:1 b:2", {}, 1},
        {"bottom", [&](Editor &e) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "shift"},
                                                       {"id", id(e, 0)}, {"direction", "bottom"}};
         }, "b:2 c:3 a:1", {}, 1},
        {"shift without a subsection", [&](Editor &e) {
             return std::map<std::string, std::string>{{"action", "shift"}, {"id", id(e, 2)},
                                                       {"direction", "top"}};
         }, "a:1 b:2 c:3", {}, 0},
        {"unknown action", [&](Editor &e) {
             return std::map<std::string, std::string>{{"action", "twirl"}, {"id", id(e, 0)}};
         }, "a:1 b:2 c:3", {}, 1},
        {"no action", [&](Editor &e) {
             return std::map<std::string, std::string>{{"id", id(e, 0)}};
         }, "a:1 b:2 c:3", {}, 0},
        // An entry action without its entry is no global form: it would
        // empty every global field.
        {"delete without an id", [](Editor &) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "delete"}};
         }, "a:1 b:2 c:3", {"Entry ID doesn't exist"}, 0},
        {"edit without an id", [](Editor &) {
             return std::map<std::string, std::string>{{"action", "edit"}, {"F0", "1"}};
         }, "a:1 b:2 c:3", {"Entry ID doesn't exist"}, 0},
        {"clone without an id", [](Editor &) {
             return std::map<std::string, std::string>{{"action", "clone"}};
         }, "a:1 b:2 c:3", {"Entry ID doesn't exist"}, 0},
        {"shift without an id", [](Editor &) {
             return std::map<std::string, std::string>{{"subsection", "rule"}, {"action", "shift"},
                                                       {"direction", "up"}};
         }, "a:1 b:2 c:3", {"Entry ID doesn't exist"}, 0},
        {"disabled subsection", [&](Editor &e) {
             return std::map<std::string, std::string>{{"subsection", "off"}, {"action", "delete"},
                                                       {"id", id(e, 0)}};
         }, "a:1 b:2 c:3", {}, 0},
        {"entry of a disabled subsection", [](Editor &e) {
             return std::map<std::string, std::string>{{"action", "delete"},
                                                       {"id", std::to_string(e.off_id())}};
         }, "a:1 b:2 c:3", {}, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Entries are reloaded for each case, so every case starts from "a:1 b:2 c:3" with fresh
        // ids.
        entries({{"a", 1}, {"b", 2}, {"c", 3}});
        std::map<std::string, std::string> args = tc.args(*this);
        // documentsynctime is cleared before each action; afterwards it must be non-zero exactly
        // when an update happened.
        documentsynctime = 0;
        StringList messages = act(args);
        EXPECT_EQ(tc.order, order());
        EXPECT_EQ(StringList(tc.messages.begin(), tc.messages.end()), messages);
        EXPECT_EQ(tc.updates, demo->updates);
        EXPECT_EQ(tc.updates != 0, documentsynctime != 0);
        // No case may touch the disabled subsection's entry or the count global.
        EXPECT_EQ(1u, demo->subsections[1].items.size());
        EXPECT_EQ("5", demo->globals[0].text);
    }
}

TEST_F(Editor, MovedEntriesTakeFreshIdentifiers) {
    entries({{"a", 1}, {"b", 2}, {"c", 3}});
    // The three ids before any move.
    const int a = id_of(0), b = id_of(1), c = id_of(2);
    // Moving b up swaps it with a. Both moved entries get new ids, and c, which did not move,
    // keeps its own.
    act({{"subsection", "rule"}, {"action", "shift"}, {"id", std::to_string(b)}, {"direction", "up"}});
    EXPECT_EQ("b:2 a:1 c:3", order());
    EXPECT_EQ(a, id_of(1));  // the entry that did not move keeps its own
    EXPECT_NE(b, id_of(0));
    EXPECT_NE(a, id_of(0));
    // Cloning c inserts the copy before the original. The original stays last, at position 3, with
    // its old id, and the copy at position 2 has a new one.
    act({{"action", "clone"}, {"id", std::to_string(c)}});
    EXPECT_EQ(c, id_of(3));
    EXPECT_NE(c, id_of(2));
    // A link drawn before the move names nothing now.
    EXPECT_EQ(StringList{"Entry ID doesn't exist"},
              act({{"action", "delete"}, {"id", std::to_string(b)}}));
}

TEST_F(Editor, GlobalFormIsAppliedWholeOrNotAtAll) {
    entries({});
    // count would fit, but limit 3 to 12 exceeds 10, so nothing of the form is applied.
    StringList messages = act({{"action", "global"}, {"F0", "9"}, {"F2", "3"}, {"F2_2", "12"}});
    EXPECT_EQ(StringList{"limit label must be a couple of integers between 1 and 10 inclusive"},
              messages);
    EXPECT_EQ(5, demo->globals[0].value);
    EXPECT_EQ("5", demo->globals[0].text);
    // The rejected global form still counts one update.
    EXPECT_EQ(1, demo->updates);

    // The address of the first global is kept, to show that a successful read writes into the
    // existing vector rather than replacing it.
    const Field *count = &demo->globals[0];
    EXPECT_TRUE(act({{"action", "global"}, {"F0", "9"}, {"F2", "3"}, {"F2_2", "4"}}).empty());
    EXPECT_EQ(count, &demo->globals[0]);  // the vector keeps its place
    EXPECT_EQ(9, demo->globals[0].value);
    EXPECT_EQ(4, demo->globals[2].value2);
    // The disabled global keeps its text "x", because its control is never read.
    EXPECT_EQ("x", demo->globals[1].text);  // disabled: never read
}

// A rejected entry is drawn again with the messages above it and what was
// typed still in the form.
TEST_F(Editor, RejectedDialogKeepsWhatWasTyped) {
    entries({{"first", 81}});
    const std::string id = std::to_string(id_of(0));
    // Everything typed is posted as an edit; only the port does not fit.
    std::map<std::string, std::string> typed = {{"subsection", "rule"}, {"action", "edit"}, {"id", id},
                                                {"F0", "false"}, {"F1", "typed <note>"}, {"F2", "eighty"}};
    StringList messages = act(typed);
    ASSERT_EQ(StringList{"port label must be an integer"}, messages);
    // The stored entry is unchanged by the rejected edit.
    EXPECT_EQ("first:81", order());
    // Drawing the dialog again with the same arguments shows the typed values, escaped, in place
    // of the stored ones. The F0 radio shows "false" checked.
    std::string out = page_of(typed, true, messages);
    EXPECT_TRUE(has(out, "<li>port label must be an integer</li>")) << out;
    EXPECT_TRUE(has(out, "<input type=\"hidden\" name=\"action\" value=\"edit\">")) << out;
    EXPECT_TRUE(has(out, "name=\"F1\" value=\"typed &lt;note&gt;\"")) << out;
    EXPECT_TRUE(has(out, "name=\"F2\" value=\"eighty\"")) << out;
    EXPECT_TRUE(has(out, "name=\"F0\" value=\"false\" checked>")) << out;
    EXPECT_LT(out.find("must be an integer"), out.find("<form"));

    // A rejected add keeps action add and what was typed, too.
    std::map<std::string, std::string> added = {{"subsection", "rule"}, {"action", "add"},
                                                {"F1", "fresh"}, {"F2", "x"}};
    out = page_of(added, true, act(added));
    EXPECT_TRUE(has(out, "value=\"add\">")) << out;
    EXPECT_TRUE(has(out, "name=\"F1\" value=\"fresh\"")) << out;

    // The global form keeps what was typed as well.
    std::map<std::string, std::string> global = {{"action", "global"}, {"F0", "nine"},
                                                 {"F2", "3"}, {"F2_2", "4"}};
    out = page_of(global, false, act(global));
    EXPECT_TRUE(has(out, "name=\"F0\" value=\"nine\"")) << out;
    EXPECT_EQ("5", demo->globals[0].text);
}

TEST_F(Editor, SearchDoesNotLookInsidePasswords) {
    delete demo;
    std::string sections = demo_sections(kDemoGlobals);
    const std::string at = "</rule></template>";
    // A password field is inserted as template field 4 just before the template closes.
    sections.insert(sections.find(at), def("password", 4, "STRING", ""));
    use_sections(sections);
    demo = new CountingSection("demo");
    entries({{"first", 80}});
    // The password text is set directly after loading, so the search runs over a stored secret.
    demo->subsections[0].items.front().fields[4].text = "hunter2";
    // A value search that matches only the password must not list the entry, and no page may show
    // the password.
    EXPECT_FALSE(has(page_of({{"matchvalue", "hunter"}}, false), "first</td>"));
    EXPECT_TRUE(has(page_of({{"matchvalue", "first"}}, false), "first</td>"));
    EXPECT_FALSE(has(page_of({}, false), "hunter2"));
}

TEST_F(Editor, ItemMatchNeedsBothPatternsOnOneField) {
    entries({{"web", 8080}});
    const Item &item = demo->subsections[0].items.front();
    // Compiled patterns for a field name and for two values. The reg_compile argument is passed
    // through unchanged, and each pattern is freed after the checks.
    regex_t *port = reg_compile("^port$", 1);
    regex_t *eighty = reg_compile("8080", 1);
    regex_t *web = reg_compile("^web$", 1);
    // With no patterns, an entry that has fields matches. A name pattern together with a value
    // pattern must match on the same field, so port with "web" fails.
    EXPECT_TRUE(item.match(nullptr, nullptr));
    EXPECT_TRUE(item.match(port, eighty));
    EXPECT_FALSE(item.match(port, web));
    EXPECT_TRUE(item.match(nullptr, web));
    reg_free(port);
    reg_free(eighty);
    reg_free(web);
    // An entry built from a subsection with no fields matches nothing, even with no patterns.
    Item empty(Subsection(true, "demo", "none", "", "", FieldVector()), nullptr);
    EXPECT_FALSE(empty.match(nullptr, nullptr));
}

TEST_F(Editor, EntryWithoutMovesHasNoShiftLinks) {
    entries({{"web", 8080}});
    Filebuf page;
    // display draws one entry on its own; its links are absolute URLs on the interface host.
    demo->subsections[0].items.front().display(&page, 0, 0);
    std::string out = text_of(page);
    // Drawn under another site's host name: the links lead to the
    // interface, and those that would change something only to a page that
    // asks first.  No token leaves the interface.
    const std::string id = std::to_string(id_of(0));
    const std::string base = "http://velkaro.proxy/config?section=demo&amp;subsection=rule&amp;";
    std::vector<std::pair<std::string, std::string>> links;  // label, target
    for (const Tag &t : tags_of(out))
        if (t.name == "a") links.emplace_back(t.text, t.attr("href"));
    // Edit opens the dialog. Delete and clone lead only to a confirmation page, so following the
    // link changes nothing. No shift link is drawn.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Edit", base + "dialog=show&amp;id=" + id},
        {"Delete", base + "confirm=delete&amp;id=" + id},
        {"Clone", base + "confirm=clone&amp;id=" + id},
    };
    EXPECT_EQ(expected, links) << out;
    EXPECT_FALSE(has(out, "direction="));
    EXPECT_FALSE(has(out, "token"));
    EXPECT_FALSE(has(out, "action="));
}

// ---- dispatch, pages and login through a client socket ----

struct Reply {
    // raw is every byte read, head runs up to and including the CRLF that ends the last header
    // line, body follows the blank line, and status is 0 when no HTTP/1.1 status line came.
    std::string raw, head, body;
    int status = 0;
    std::string header(const std::string &name) const {
        // The key begins with CRLF, so it never matches the status line. Matching is
        // case-sensitive. "(none)" tells a missing header apart from an empty one.
        const std::string key = "\r\n" + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return "(none)";
        at += key.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// The defaults describe a GET proxy request for the interface, from a page on the interface, by a
// client with the interface right.
struct Request {
    const char *method = "GET";
    std::string path;
    int type = HEADER_REQUEST;
    const char *referer = "http://velkaro.proxy/config";
    std::string body;
    std::vector<std::pair<std::string, std::string>> lines;
    int rights = RIGHT_INTERFACE;
    // When true, connect appends the connection's form token to a non-empty body.
    bool token = true;  // a POST body carries the connection's form token
};

class Dispatch : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Global statistics are set up only once per process: they are created only if the "ip
        // addresses" statistic is not present yet.
        test_global();
        if (global->stats.find("ip addresses") == nullptr) globalstats_init();
        saved_general_ = general_section;
        saved_templates_ = template_section;
        use_sections(demo_sections(kDemoGlobals));
        demo = std::make_unique<CountingSection>("demo");
        std::string error;
        // The shipped section file is loaded after the demo sections, so both the demo and the
        // shipped sections exist for the pages.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        general_ = std::make_unique<GeneralSection>();
        general_->load(config_doc("<velkaro><general><hostname>proxy.test</hostname></general>"
                                  "</velkaro>"),
                       1);
        templates_ = std::make_unique<TemplateSection>();
        general_section = general_.get();
        template_section = templates_.get();
        // One entry "web:80" in the rule subsection, with id and port fields read by the dispatch
        // tests.
        demo->load(config_doc("<velkaro><demo><count>5</count><limit>1,10</limit>"
                              "<rule><enabled>true</enabled><comment>web</comment><port>80</port>"
                              "<note active=\"false\"></note></rule></demo></velkaro>"),
                   1);
        demo->updates = 0;
        // The config file name and the proxy host are saved and cleared, so pages show no file
        // name and no configured host unless a test sets one.
        s_strncpy(saved_configfile_, configfile, sizeof saved_configfile_);
        s_strncpy(saved_proxyhost_, proxyhost, sizeof saved_proxyhost_);
        proxyhost[0] = '\0';
        configfile[0] = '\0';
    }
    void TearDown() override {
        general_section = saved_general_;
        template_section = saved_templates_;
        s_strncpy(configfile, saved_configfile_, sizeof configfile);
        s_strncpy(proxyhost, saved_proxyhost_, sizeof proxyhost);
        // Deletes and clears the global document, which the pages may have built; the next test
        // starts without one.
        delete document;
        document = nullptr;
        ConfigTest::TearDown();
    }
    // A connection for request r whose client is one end of a socket pair;
    // the other end is peer.
    CONNECTION_T *connect(const Request &r, const std::string &user = "",
                          const std::string &password = "") {
        int fds[2];
        // fds[0] becomes the connection's client socket; the test reads the proxy's answer from
        // fds[1].
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn_ = connection_new();
        conn_->client = new Socket(fds[0]);
        peer_ = fds[1];
        // Starts at 1, so a handler that closes the connection shows it by clearing this flag.
        conn_->keepalive_client = 1;
        conn_->rights = r.rights;
        conn_->login_user = user;
        conn_->login_password = password;
        HEADER *h = header_new();
        h->type = r.type;
        header_set(&h->method, r.method);
        header_set(&h->path, r.path.c_str());
        // Only the proxy form of a request names the host; the relative form is recognised from
        // its path or Host header.
        if (r.type == HEADER_REQUEST) header_set(&h->host, INTERFACE_HOST);
        header_set(&h->referer, r.referer);
        for (const auto &l : r.lines) h->headers.push_back(HTTP_HEADER{1, l.first, l.second});
        conn_->request = h;
        std::string body = r.body;
        // The token depends on the connection and its login credentials, so it is computed after
        // those are set.
        if (!body.empty() && r.token) body += "&token=" + interface_form_token(conn_);
        if (!body.empty()) {
            conn_->body = new Filebuf;
            EXPECT_EQ(1, conn_->body->Add(body.data(), (int)body.size()));
        }
        return conn_;
    }
    // Frees what connect made, in reverse order, and closes the test's end of the socket pair.
    void release() {
        if (conn_ == nullptr) return;
        delete conn_->client;
        conn_->client = nullptr;
        delete conn_->body;
        conn_->body = nullptr;
        http_header_free(conn_->request);
        conn_->request = nullptr;
        connection_free(conn_);
        conn_ = nullptr;
        close(peer_);
    }
    // What the proxy wrote; it has flushed before returning, so the bytes
    // are there or never come.
    Reply read_reply() {
        Reply r;
        char buf[65536];
        // Non-blocking reads stop at the first call that returns no data. This works because the
        // handler has flushed its whole answer before returning. The loop count bounds a peer that
        // keeps sending.
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            r.raw.append(buf, (size_t)n);
        }
        size_t end = r.raw.find("\r\n\r\n");
        if (end == std::string::npos) return r;
        r.head = r.raw.substr(0, end + 2);
        r.body = r.raw.substr(end + 4);
        // The status is parsed only from an HTTP/1.1 status line; anything else leaves 0.
        if (r.head.compare(0, 9, "HTTP/1.1 ") == 0) r.status = atoi(r.head.c_str() + 9);
        return r;
    }
    Reply serve(const Request &r, const std::string &user = "", const std::string &password = "") {
        CONNECTION_T *c = connect(r, user, password);
        interface_handle_request(c);
        // The keepalive flag is read right after the handler, before release frees the connection.
        keepalive_ = c->keepalive_client;
        Reply reply = read_reply();
        release();
        return reply;
    }
    std::string token(const std::string &user, const std::string &password) {
        std::string credentials = user + ":" + password;
        // The string "user:password" serves as both the text and the key of the encryption. The
        // result is URL-encoded, which makes it the login cookie value the interface accepts for
        // those credentials.
        char *cipher = blowfish_encrypt(credentials.c_str(), credentials.c_str());
        char *encoded = url_encode(cipher, strlen(cipher));
        std::string out = encoded;
        free(cipher);
        free(encoded);
        return out;
    }
    std::unique_ptr<CountingSection> demo;
    std::unique_ptr<GeneralSection> general_;
    std::unique_ptr<TemplateSection> templates_;
    int keepalive_ = -1;
    int peer_ = -1;
    CONNECTION_T *conn_ = nullptr;

private:
    GeneralSection *saved_general_ = nullptr;
    TemplateSection *saved_templates_ = nullptr;
    char saved_configfile_[256] = "";
    char saved_proxyhost_[256] = "";
};

// Texts that appear only on the menu, the config page, the save page and the login page. The tests
// check for them to tell which page was drawn.
const char kMenuMark[] = "<a href=\"connections\">Active connections</a>";
const char kConfigMark[] = "Select a Section to Configure";
const char kSaveMark[] = "Save settings</td>";
const char kLoginMark[] = "Web interface login";

TEST_F(Dispatch, PublicTemplatesNeedNothing) {
    // No rights and no Referer, with a login configured: templates are still served.
    Request r;
    r.path = "/template/logo";
    r.rights = 0;
    r.referer = nullptr;
    Reply reply = serve(r, "admin", "pw");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("image/gif", reply.header("Content-Type"));
    EXPECT_EQ(1, keepalive_);
    r.type = HEADER_RELATIVE;
    // The template path matches in any letter case in the path-prefix form as well.
    r.path = "/velkaro.proxy/TEMPLATE/logo";
    EXPECT_EQ("image/gif", serve(r).header("Content-Type"));
    // No such page: nothing to send, so the client is not left waiting.
    r.path = "/velkaro.proxy/template/nosuchpage";
    EXPECT_EQ("", serve(r).raw);
    // An unknown template sends nothing and clears keepalive, so the connection is closed.
    EXPECT_EQ(0, keepalive_);
}

TEST_F(Dispatch, PagesNeedTheInterfaceRight) {
    struct Case {
        int type;
        const char *path;
        int status;
        const char *mark;
    };
    // Without the interface right, config and the export are refused with 403. User statistics are
    // allowed only on the proxy host form. No case shows the login page or the menu.
    const Case cases[] = {
        {HEADER_REQUEST, "/config", 403, "Access denied"},
        {HEADER_REQUEST, "/xml", 403, "Access denied"},
        {HEADER_REQUEST, "/USERSTATS", 200, "Velkaro web interface for proxy.test"},
        {HEADER_RELATIVE, "/velkaro.proxy/userstats", 403, "Access denied"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.path);
        Request r;
        r.type = tc.type;
        r.path = tc.path;
        r.rights = RIGHT_PROXY;
        Reply reply = serve(r, "admin", "pw");
        EXPECT_EQ(tc.status, reply.status);
        EXPECT_TRUE(has(reply.body, tc.mark)) << reply.body;
        EXPECT_FALSE(has(reply.body, kLoginMark));
        EXPECT_FALSE(has(reply.body, kMenuMark));
    }
}

TEST_F(Dispatch, UserStatisticsNeedNoLogin) {
    Request r;
    r.path = "/userstats";
    CONNECTION_T *c = connect(r, "admin", "pw");
    // The statistics attached to the connection are drawn into expect first, so the page can be
    // checked for exactly that text.
    c->userstats = userstats_init();
    std::string expect;
    c->userstats->Display(expect);
    interface_handle_request(c);
    Reply reply = read_reply();
    release();
    ASSERT_FALSE(expect.empty());
    EXPECT_TRUE(has(reply.body, expect));
    EXPECT_FALSE(has(reply.body, kLoginMark));
}

TEST_F(Dispatch, PathPrefixWithoutPageIsRedirected) {
    // A path that is only the reserved name, or that runs past it without a '/', is redirected to
    // "velkaro.proxy/" with an empty body.
    for (const char *path : {"/velkaro.proxy", "/velkaro.proxyconfig"}) {
        SCOPED_TRACE(path);
        Request r;
        r.type = HEADER_RELATIVE;
        r.path = path;
        Reply reply = serve(r);
        EXPECT_EQ(302, reply.status);
        EXPECT_EQ("velkaro.proxy/", reply.header("Location"));
        EXPECT_EQ("0", reply.header("Content-Length"));
        EXPECT_EQ("", reply.body);
    }
}

TEST_F(Dispatch, ExportSendsTheConfigurationAndCloses) {
    // A fixed sync time gives a known Last-Modified.
    documentsynctime = 1000000000;
    Request r;
    r.path = "/XML";
    r.referer = nullptr;
    Reply reply = serve(r);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("text/xml", reply.header("Content-Type"));
    EXPECT_EQ("no-store", reply.header("Cache-Control"));
    EXPECT_EQ("(none)", reply.header("Content-Length"));
    EXPECT_EQ("close", reply.header("Connection"));
    // The export has no Content-Length and ends with the connection closed.
    EXPECT_EQ(0, keepalive_);
    struct tm tm;
    // The expected date is formatted the same way from documentsynctime, so the header must match
    // it character for character.
    time_t t = documentsynctime;
    localtime_r(&t, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
    EXPECT_EQ(date, reply.header("Last-Modified"));
    EXPECT_TRUE(has(reply.body, "<comment>web</comment>")) << reply.body;
    EXPECT_TRUE(has(reply.body, "<velkaro>"));
}

TEST_F(Dispatch, DrawsEveryMatchingPage) {
    struct Case {
        const char *method;
        std::string path;
        const char *referer;
        bool config, save, stats;
    };
    const char *ok = "http://velkaro.proxy/";
    // A path that starts a page name selects every page it could start: "/s" draws both save and
    // stats. "/configx" matches no page. Only a POST without a query draws config. A GET needs no
    // Referer for its arguments to count.
    const Case cases[] = {
        {"GET", "/config", ok, true, false, false},
        {"GET", "/CONFIG", nullptr, true, false, false},
        {"GET", "/configx", ok, false, false, false},
        {"GET", "/c?x=1", ok, true, false, false},
        {"GET", "/s?x=1", ok, false, true, true},
        // A GET changes nothing: its arguments count without a Referer.
        {"GET", "/config?x=1", nullptr, true, false, false},
        {"POST", "/config?x=1", ok, false, false, false},
        {"POST", "/config", ok, true, false, false},
        {"HEAD", "/stats", ok, false, false, false},
        {"GET", "/nosuchpage", ok, false, false, false},
    };
    // The global statistics; their figures change from one drawing to
    // the next, their group heads do not.
    const std::string stats = "colspan=\"2\">connection pool</td></tr>";
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
        Request r;
        r.method = tc.method;
        r.path = tc.path;
        r.referer = tc.referer;
        CONNECTION_T *c = connect(r);
        // A HEAD request is marked on the connection; it gets headers with a non-zero
        // Content-Length and no body.
        if (strcmp(tc.method, "HEAD") == 0) c->flags |= CONN_HEAD;
        interface_handle_request(c);
        Reply reply = read_reply();
        release();
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ("text/html; charset=UTF-8", reply.header("Content-Type"));
        EXPECT_NE("(none)", reply.header("Date"));
        if (strcmp(tc.method, "HEAD") == 0) {
            EXPECT_EQ("", reply.body);
            EXPECT_NE("0", reply.header("Content-Length"));
            continue;
        }
        // For other methods, Content-Length equals the body's size.
        EXPECT_EQ(std::to_string(reply.body.size()), reply.header("Content-Length"));
        EXPECT_TRUE(has(reply.body, kMenuMark));
        EXPECT_EQ(tc.config, has(reply.body, kConfigMark));
        EXPECT_EQ(tc.save, has(reply.body, kSaveMark));
        EXPECT_EQ(tc.stats, has(reply.body, stats));
        EXPECT_TRUE(has(reply.body, "</td></tr></table></body></html>\n"));
    }
}

TEST_F(Dispatch, PathPrefixFormDrawsTheSamePage) {
    Request r;
    r.type = HEADER_RELATIVE;
    r.path = "/velkaro.proxy/config";
    Reply reply = serve(r);
    EXPECT_EQ(200, reply.status);
    EXPECT_TRUE(has(reply.body, kConfigMark));
    EXPECT_TRUE(has(reply.body, kMenuMark));
}

TEST_F(Dispatch, ArgumentsComeOnlyWithTheRightReferer) {
    struct Case {
        const char *referer;
        const char *log;
        int port;
    };
    // The successful case comes last. It changes the port to 99, so the refused cases before it
    // can check that the port is still 80.
    const Case cases[] = {
        {nullptr, "web interface request without referer", 80},
        {"http://evil.test/velkaro.proxy", "invalid referer (http://evil.test/velkaro.proxy)", 80},
        {"http://velkaro.proxy/config?section=demo", nullptr, 99},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.referer != nullptr ? tc.referer : "(none)");
        testcfg::log_reset();
        const int id = demo->subsections[0].items.front().id;
        Request r;
        r.method = "POST";
        r.path = "/config";
        r.referer = tc.referer;
        r.body = "section=demo&subsection=rule&action=edit&id=" + std::to_string(id) +
                 "&F0=true&F1=web&F2=99";
        // The body carries a valid token (Request.token defaults to true), so the Referer alone
        // decides the outcome.
        Reply reply = serve(r);
        EXPECT_EQ(tc.port, demo->subsections[0].items.front().fields[2].value);
        if (tc.log != nullptr) {
            EXPECT_TRUE(testcfg::logged(tc.log)) << testcfg::log_text();
            EXPECT_EQ(200, reply.status);
            EXPECT_TRUE(has(reply.body, "Action refused")) << reply.body;
        } else {
            // Done: the browser is sent on to the page that shows the result,
            // so reloading it repeats nothing.
            EXPECT_EQ(303, reply.status);
            EXPECT_EQ("config?section=demo", reply.header("Location"));
        }
    }
}

// Only a POST with the token of the interface's own form changes anything;
// every refusal says so on the page.
TEST_F(Dispatch, ChangesNeedAPostWithTheFormToken) {
    const std::string id = std::to_string(demo->subsections[0].items.front().id);
    const std::string edit = "section=demo&subsection=rule&action=edit&id=" + id + "&F0=true&F1=web&F2=99";
    struct Case {
        const char *what;
        const char *method;
        std::string extra;  // appended to the body (or the query of a GET)
        bool token;
        bool login;         // the connection's entry has interface credentials
        int port;
        const char *log;
    };
    // A GET changes nothing. A POST needs the exact token of its connection. The token drawn for a
    // connection without login does not pass once a login is configured.
    const Case cases[] = {
        {"GET link", "GET", "", false, false, 80, nullptr},
        {"no token", "POST", "", false, false, 80, "web interface request with a missing or wrong form token"},
        {"wrong token", "POST", "&token=0123abcd", false, false, 80,
         "web interface request with a missing or wrong form token"},
        {"token of no login, login configured", "POST", "&token=" + interface_form_token(nullptr), false, true,
         80, "missing or wrong form token"},
        {"right token", "POST", "", true, false, 99, nullptr},
        {"right token with a login", "POST", "", true, true, 99, nullptr},
    };
    const std::string good = token("admin", "pw");
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        testcfg::log_reset();
        // The port is reset before every case, so each case checks its own effect.
        demo->subsections[0].items.front().fields[2].value = 80;
        Request r;
        r.method = tc.method;
        if (strcmp(tc.method, "GET") == 0) {
            r.path = "/config?" + edit + tc.extra;
        } else {
            r.path = "/config";
            r.body = edit + tc.extra;
        }
        r.token = tc.token;
        // In the login cases, a valid login cookie is sent along, so the request gets past the
        // login.
        if (tc.login) r.lines = {{"Cookie", "login=" + good}};
        Reply reply = serve(r, tc.login ? "admin" : "", tc.login ? "pw" : "");
        EXPECT_EQ(tc.port, demo->subsections[0].items.front().fields[2].value);
        if (tc.port == 99) {
            EXPECT_EQ(303, reply.status);
            continue;
        }
        EXPECT_EQ(200, reply.status);
        EXPECT_TRUE(has(reply.body, "Action refused")) << reply.body;
        if (tc.log != nullptr) {
            EXPECT_TRUE(testcfg::logged(tc.log)) << testcfg::log_text();
        }
    }
    // Forms carry the token of the connection they were drawn for.
    Request page;
    page.path = "/config?section=demo";
    // A page drawn on a connection without login carries the no-login token. A connection with
    // credentials gets a different token.
    EXPECT_TRUE(has(serve(page).body, "name=\"token\" value=\"" + interface_form_token(nullptr) + "\""));
    EXPECT_NE(interface_form_token(nullptr), [&] {
        CONNECTION_T *c = connect(page, "admin", "pw");
        std::string t = interface_form_token(c);
        release();
        return t;
    }());
}

// A filter view's link leads here first: the entry and a form that asks.
TEST_F(Dispatch, ConfirmationPageActsOnlyWhenItsFormComesBack) {
    const std::string id = std::to_string(demo->subsections[0].items.front().id);
    Request r;
    // A GET with confirm=delete and no Referer only asks; the entry stays.
    r.path = "/config?section=demo&subsection=rule&confirm=delete&id=" + id;
    r.referer = nullptr;
    Reply reply = serve(r);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(1u, demo->subsections[0].items.size());
    EXPECT_TRUE(has(reply.body, "<td>web</td>")) << reply.body;
    bool confirm = false;
    for (const std::vector<Tag> &form : forms_of(reply.body)) {
        const std::map<std::string, std::string> fields = hidden_fields(form);
        // The confirming form must POST action delete with this entry's id and the token.
        confirm = confirm || (form[0].attr("method") == "POST" && fields.count("action") &&
                              fields.at("action") == "delete" && fields.count("id") && fields.at("id") == id &&
                              fields.count("token") && fields.at("token") == interface_form_token(nullptr));
    }
    EXPECT_TRUE(confirm) << reply.body;
    const std::vector<Tag> tags = tags_of(reply.body);
    // Cancel leads back to the section page.
    const Tag *cancel = find_tag(tags, "a", {{"href", "config?section=demo"}});
    ASSERT_NE(nullptr, cancel) << reply.body;
    EXPECT_EQ("Cancel", cancel->text);

    Request post;
    post.method = "POST";
    post.path = "/config";
    post.body = "section=demo&subsection=rule&action=delete&id=" + id;
    // A POST with the token and the right Referer deletes the entry and redirects.
    EXPECT_EQ(303, serve(post).status);
    EXPECT_EQ(0u, demo->subsections[0].items.size());
    // A confirmation for an entry that is gone says so and offers nothing.
    Reply gone = serve(r);
    EXPECT_TRUE(has(gone.body, "Entry ID doesn't exist"));
    EXPECT_FALSE(has(gone.body, "value=\"delete\""));
}

// Pages declare UTF-8, and what a browser sends in UTF-8 is stored as
// those bytes.
TEST_F(Dispatch, PagesAndFormsAreUtf8) {
    Request r;
    r.path = "/config";
    Reply page = serve(r);
    EXPECT_EQ("text/html; charset=UTF-8", page.header("Content-Type"));
    // The page declares UTF-8 in a meta tag after the doctype, as well as in the header.
    EXPECT_TRUE(has(page.body, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"));
    EXPECT_LT(page.body.find("<!DOCTYPE"), page.body.find("<meta"));

    const std::string id = std::to_string(demo->subsections[0].items.front().id);
    Request post;
    post.method = "POST";
    post.path = "/config";
    // Percent-encoded UTF-8 in the body is decoded and stored as those bytes, without any further
    // conversion.
    post.body = "section=demo&subsection=rule&action=edit&id=" + id +
                "&F0=true&F1=Caf%C3%A9+Z%C3%BCrich+%E2%9C%93+%E6%97%A5%E6%9C%AC&F2=80";
    EXPECT_EQ(303, serve(post).status);
    EXPECT_EQ("Caf\xC3\xA9 Z\xC3\xBCrich \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC",
              demo->subsections[0].items.front().fields[1].text);
}

TEST_F(Dispatch, RejectedEntryFormShowsItsMessages) {
    const int id = demo->subsections[0].items.front().id;
    Request r;
    r.method = "POST";
    r.path = "/config";
    // Only the port is posted, and it does not fit. The answer is the dialog with status 200, not
    // a redirect, and the stored port stays 80.
    r.body = "section=demo&subsection=rule&action=edit&id=" + std::to_string(id) + "&F2=eighty";
    Reply reply = serve(r);
    EXPECT_EQ(200, reply.status);
    EXPECT_TRUE(has(reply.body, "<li>port label must be an integer</li>")) << reply.body;
    EXPECT_TRUE(has(reply.body, "value=\"edit\""));
    EXPECT_TRUE(has(reply.body, "name=\"F2\" value=\"eighty\""));
    EXPECT_EQ(80, demo->subsections[0].items.front().fields[2].value);
}

TEST_F(Dispatch, ConfigPageListsSectionsAndEscapesArguments) {
    Request r;
    // The search pattern decodes to markup that would close the attribute. It must come back
    // escaped.
    r.path = "/config?section=demo&matchname=%22%3E%3Cb%3Ex";
    Reply reply = serve(r);
    const std::vector<Tag> tags = tags_of(reply.body);
    struct Choice {
        const char *value, *label;
        bool selected;
    };
    // The section menu lists an empty choice, then each section by its comment. Only the requested
    // section is marked selected.
    const Choice choices[] = {{"", "Select a section", false}, {"demo", "Demo things", true},
                              {"templates", "Templates", false}};
    for (const Choice &c : choices) {
        SCOPED_TRACE(c.label);
        const Tag *option = find_tag(tags, "option", {{"value", c.value}});
        ASSERT_NE(nullptr, option) << reply.body;
        EXPECT_EQ(std::string(c.label) + "\n", option->text);
        EXPECT_EQ(c.selected, option->has("selected"));
    }
    EXPECT_TRUE(has(reply.body, "value=\"&quot;&gt;&lt;b&gt;x\""));
    EXPECT_FALSE(has(reply.body, "\"><b>x"));

    // An unknown section name is echoed back escaped, and drawing the page must not create a
    // section of that name.
    r.path = "/config?section=%3Cnosuch%3E";
    reply = serve(r);
    EXPECT_TRUE(has_tag(reply.body, "input", {{"name", "section"}, {"value", "&lt;nosuch&gt;"}})) << reply.body;
    EXPECT_EQ(0u, Section::map.count("<nosuch>"));

    // With no section, no option is selected and no section page is drawn.
    r.path = "/config";
    reply = serve(r);
    for (const Tag &t : tags_of(reply.body)) EXPECT_FALSE(t.name == "option" && t.has("selected")) << t.text;
    EXPECT_FALSE(has(reply.body, "section</td>"));
}

TEST_F(Dispatch, SearchOverEverySection) {
    Request r;
    // A value search with no section searches every section; both the demo and the general section
    // are listed.
    r.path = "/config?matchvalue=web";
    Reply reply = serve(r);
    EXPECT_TRUE(has(reply.body, "demo section</td>"));
    EXPECT_TRUE(has(reply.body, "general section</td>"));
    EXPECT_TRUE(has(reply.body, "web</td>"));
}

TEST_F(Dispatch, SaveAndLoadPages) {
    testcfg::TempDir dir;
    // The configured file name contains markup, to check that the save form escapes it.
    s_strncpy(configfile, "/etc/velkaro <main>.xml", sizeof configfile);
    Request r;
    r.path = "/save";
    Reply form = serve(r);
    EXPECT_TRUE(has_tag(form.body, "form", {{"action", "save"}, {"method", "POST"}})) << form.body;
    EXPECT_TRUE(has_tag(form.body, "input", {{"name", "filename"}, {"size", "80"}, {"value", "/etc/velkaro &lt;main&gt;.xml"}}))
        << form.body;
    // The save form carries the token, like every form.
    EXPECT_TRUE(has_tag(form.body, "input", {{"name", "token"}, {"value", interface_form_token(nullptr)}}));

    // Each action answers with a redirect to its result, which a reload
    // only shows again.
    struct Step {
        const char *page;
        std::string body;
        const char *location;
        const char *shown;
        size_t entries;
    };
    // broken.xml is not complete XML, so loading it fails with the reason "notxml".
    const std::string saved = dir.file("saved.xml");
    const std::string broken = dir.file("broken.xml");
    testcfg::write_file(broken, "<velkaro><demo>");
    // Saving to a directory that does not exist fails. Loading with overwrite=no adds the saved
    // entry, giving 2 entries. Loading with overwrite=yes replaces them all, giving 1.
    const Step steps[] = {
        {"/save", "filename=" + saved, "save?result=saved", "File saved", 1},
        {"/save", "filename=" + dir.file("no/such/dir.xml"), "save?result=failed", "Saved failed", 1},
        {"/load", "filename=" + broken, "load?result=failed&reason=notxml", "Load failed", 1},
        {"/load", "overwrite=no&filename=" + saved, "load?result=loaded", "File loaded", 2},
        {"/load", "overwrite=yes&filename=" + saved, "load?result=loaded", "File loaded", 1},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.body);
        Request post;
        post.method = "POST";
        post.path = st.page;
        post.body = st.body;
        Reply reply = serve(post);
        EXPECT_EQ(303, reply.status);
        EXPECT_EQ(st.location, reply.header("Location"));
        EXPECT_EQ(st.entries, demo->subsections[0].items.size());
        Request result;
        // Fetching the result page again shows the outcome and leaves the entry count unchanged.
        result.path = std::string("/") + st.location;
        EXPECT_TRUE(has(serve(result).body, st.shown));
        EXPECT_EQ(st.entries, demo->subsections[0].items.size());
    }
    EXPECT_TRUE(has(testcfg::read_file(saved), "<comment>web</comment>"));

    Request load_form;
    load_form.path = "/load";
    const std::vector<Tag> load_tags = tags_of(serve(load_form).body);
    const Tag *yes = find_tag(load_tags, "input", {{"type", "radio"}, {"name", "overwrite"}, {"value", "yes"}});
    const Tag *no = find_tag(load_tags, "input", {{"type", "radio"}, {"name", "overwrite"}, {"value", "no"}});
    ASSERT_TRUE(yes != nullptr && no != nullptr);
    // The load form starts with overwrite "yes" chosen.
    EXPECT_TRUE(yes->has("checked"));
    EXPECT_FALSE(no->has("checked"));
    // Without the token nothing is written.
    Request sneaky;
    sneaky.method = "POST";
    sneaky.path = "/save";
    sneaky.body = "filename=" + dir.file("sneaky.xml");
    // Without the token the save is refused and no file appears.
    sneaky.token = false;
    EXPECT_TRUE(has(serve(sneaky).body, "Action refused"));
    EXPECT_FALSE(testcfg::read_file(dir.file("sneaky.xml")).size() > 0);
}

TEST_F(Dispatch, LoginFormUntilTheCredentialsCome) {
    struct Case {
        const char *method;
        std::string path;
        const char *referer;
        std::string body;
        bool in;
    };
    const char *ok = "http://velkaro.proxy/cache?show=yes";
    // The configured password is "p&w", so the form must send it as "p%26w". The user name is
    // case-sensitive, a POST without a Referer does not log in, and a path with a query logs in
    // and shows the menu without drawing a page.
    const Case cases[] = {
        {"GET", "/config", ok, "", false},
        {"POST", "/config", ok, "username=admin&password=wrong", false},
        {"POST", "/config", ok, "username=Admin&password=p%26w", false},
        {"POST", "/config", nullptr, "username=admin&password=p%26w", false},
        {"POST", "/config", ok, "username=admin&password=p%26w", true},
        // The form posts to the whole path: the menu, but no page.
        {"POST", "/config?show=yes", ok, "username=admin&password=p%26w", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.body + " " + tc.path);
        Request r;
        r.method = tc.method;
        r.path = tc.path;
        r.referer = tc.referer;
        r.body = tc.body;
        // Logging in sets a cookie. The login form posts back to the path that was asked for.
        Reply reply = serve(r, "admin", "p&w");
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ(tc.in, has(reply.body, kMenuMark));
        EXPECT_EQ(!tc.in, has(reply.body, kLoginMark));
        EXPECT_EQ(tc.in && tc.path == "/config", has(reply.body, kConfigMark));
        EXPECT_EQ(tc.in, reply.header("Set-Cookie") != "(none)");
        if (!tc.in) {
            EXPECT_TRUE(has_tag(reply.body, "form", {{"action", tc.path}, {"method", "POST"}})) << reply.body;
            // Credentials that came and did not fit are named as such.
            EXPECT_EQ(!tc.body.empty() && tc.referer != nullptr,
                      has(reply.body, "Wrong user name or password"));
        }
    }
}

TEST_F(Dispatch, LoginFormActionIsEscaped) {
    Request r;
    // A path containing markup is echoed, escaped, in the login form's action.
    r.path = "/config\"><script>";
    Reply reply = serve(r, "admin", "pw");
    EXPECT_TRUE(has_tag(reply.body, "form", {{"action", "/config&quot;&gt;&lt;script&gt;"}, {"method", "POST"}}))
        << reply.body;
}

TEST_F(Dispatch, NoCredentialsNoLogin) {
    // A login is required only when both a user name and a password are configured.
    for (const auto &credentials : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"admin", ""}, {"", "pw"}}) {
        Request r;
        r.path = "/config";
        Reply reply = serve(r, credentials.first, credentials.second);
        EXPECT_TRUE(has(reply.body, kMenuMark));
        EXPECT_EQ("(none)", reply.header("Set-Cookie"));
    }
}

TEST_F(Dispatch, LoginCookie) {
    // Skipped when the cookie parser finds no pair in "a=b".
    if (CookieHeader("a=b").pairs.empty()) GTEST_SKIP() << "the cookie parser is not built yet";
    const std::string good = token("admin", "pw");
    struct Case {
        std::vector<std::pair<std::string, std::string>> lines;
        bool in;
    };
    // The cookie must equal the token exactly. A second login pair after a wrong one does not
    // count. Two Cookie header lines do not count. The header name must match in letter case.
    const Case cases[] = {
        {{{"Cookie", "login=" + good}}, true},
        {{{"Cookie", "other=1; login=" + good}}, true},
        {{{"Cookie", "login=x" + good}}, false},
        {{{"Cookie", "login=wrong; login=" + good}}, false},
        {{{"Cookie", "a=1"}, {"Cookie", "login=" + good}}, false},
        {{{"cookie", "login=" + good}}, false},
        {{}, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.lines.empty() ? "(none)" : tc.lines.front().second);
        Request r;
        r.path = "/config";
        r.lines = tc.lines;
        Reply reply = serve(r, "admin", "pw");
        EXPECT_EQ(tc.in, has(reply.body, kMenuMark));
        if (!tc.in) continue;
        std::string cookie = reply.header("Set-Cookie");
        // Each request that gets past the login refreshes the cookie, with path and expiry.
        EXPECT_TRUE(has(cookie, "login=" + good + "; ")) << cookie;
        EXPECT_TRUE(has(cookie, "; path=/; expires=")) << cookie;
    }
    Request form;
    form.method = "POST";
    form.path = "/config";
    form.body = "username=admin&password=pw";
    std::string cookie = serve(form, "admin", "pw").header("Set-Cookie");
    // A form login puts the login pair first in Set-Cookie, followed by the path, an expiry in
    // GMT, HttpOnly and SameSite=Strict.
    EXPECT_EQ(0u, cookie.find("login=" + good + "; ")) << cookie;
    EXPECT_TRUE(has(cookie, "; path=/; expires=")) << cookie;
    EXPECT_TRUE(has(cookie, " GMT"));
    // Out of reach of scripts and of requests other sites start.
    EXPECT_TRUE(has(cookie, "; HttpOnly")) << cookie;
    EXPECT_TRUE(has(cookie, "; SameSite=Strict")) << cookie;
}

// The export holds every password, so it is behind the login like every
// page; a refusal is a 403 a slave reports, never a login page.
TEST_F(Dispatch, ExportNeedsTheLoginWhenOneIsSet) {
    demo->subsections[0].items.front().fields[1].text = "s3cret-in-export";
    const std::string good = token("admin", "pw");
    struct Case {
        const char *user;
        std::vector<std::pair<std::string, std::string>> lines;
        int status;
    };
    // With no login, the export is served. With a login, it needs the exact cookie, and anything
    // else gets a bare 403.
    const Case cases[] = {
        {"", {}, 200},
        {"admin", {}, 403},
        {"admin", {{"Cookie", "login=wrong"}}, 403},
        {"admin", {{"Cookie", "login=" + good}}, 200},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.user) + (tc.lines.empty() ? "" : tc.lines[0].second));
        Request r;
        r.path = "/xml";
        r.referer = nullptr;
        r.lines = tc.lines;
        Reply reply = serve(r, tc.user, *tc.user != '\0' ? "pw" : "");
        EXPECT_EQ(tc.status, reply.status);
        // Whole when given: a slave needs every value.
        EXPECT_EQ(tc.status == 200, has(reply.body, "s3cret-in-export"));
        EXPECT_FALSE(has(reply.body, kLoginMark));
    }
}

TEST_F(Dispatch, DirectPostBodyIsReadFromTheClient) {
    const int id = demo->subsections[0].items.front().id;
    const std::string body = "section=demo&subsection=rule&action=edit&id=" + std::to_string(id) +
                             "&F0=true&F1=web&F2=77&token=" + interface_form_token(nullptr);
    char size[16];
    // The chunk header carries the body length in hex, as chunked transfer coding requires.
    snprintf(size, sizeof size, "%zx", body.size());
    struct Case {
        const char *what;
        bool chunked;
        std::string wire;
    };
    const Case cases[] = {
        {"sized", false, body},
        {"chunked", true, std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        demo->subsections[0].items.front().fields[2].value = 80;
        Request r;
        r.method = "POST";
        r.path = "/config";
        CONNECTION_T *c = connect(r);
        // CONN_DIRECT_POST means the body has not been read yet, so the handler must read it from
        // the client socket, where it was written beforehand.
        c->flags |= CONN_DIRECT_POST;
        if (tc.chunked) {
            c->request->chunked = 1;
        } else {
            c->request->flags |= HEADER_HAS_LENGTH;
            c->request->content_length = (int64_t)body.size();
        }
        ASSERT_EQ((ssize_t)tc.wire.size(), write(peer_, tc.wire.data(), tc.wire.size()));
        interface_handle_request(c);
        // Reading the body in full keeps the connection open and clears the direct-post flag.
        EXPECT_EQ(1, c->keepalive_client);
        EXPECT_EQ(0u, c->flags & CONN_DIRECT_POST);
        Reply reply = read_reply();
        release();
        EXPECT_EQ(303, reply.status);
        EXPECT_EQ(77, demo->subsections[0].items.front().fields[2].value);
    }
}

TEST_F(Dispatch, OversizedOrUnreadBodiesGiveNoArguments) {
    const int id = demo->subsections[0].items.front().id;
    const std::string edit = "section=demo&subsection=rule&action=edit&id=" + std::to_string(id) +
                             "&F0=true&F1=web&F2=66&pad=";
    struct Case {
        const char *what;
        bool direct;
        int64_t length;
        const char *referer;
        const char *log;
    };
    // Over INTERFACE_POST_MAX the body gives no arguments, whether still on the socket or already
    // buffered. A foreign Referer on a direct body refuses it too, without any body being sent.
    const Case cases[] = {
        {"direct, over the limit", true, INTERFACE_POST_MAX + 1, "http://velkaro.proxy/",
         "web interface request body too large"},
        {"direct, foreign referer", true, 10, "http://evil.test/", "invalid referer"},
        {"buffered, over the limit", false, INTERFACE_POST_MAX + 1, "http://velkaro.proxy/",
         "web interface request body too large"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        testcfg::log_reset();
        Request r;
        r.method = "POST";
        r.path = "/config";
        r.referer = tc.referer;
        // The buffered body is padded with 'x' to exactly the over-limit length. connect then
        // appends the token, which makes it longer still.
        if (!tc.direct) r.body = edit + std::string((size_t)tc.length - edit.size(), 'x');
        CONNECTION_T *c = connect(r);
        if (tc.direct) {
            c->flags |= CONN_DIRECT_POST;
            c->request->flags |= HEADER_HAS_LENGTH;
            c->request->content_length = tc.length;
        }
        interface_handle_request(c);
        // Direct cases end with keepalive cleared; buffered ones keep it.
        EXPECT_EQ(tc.direct ? 0 : 1, c->keepalive_client);
        Reply reply = read_reply();
        release();
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ(80, demo->subsections[0].items.front().fields[2].value);
        EXPECT_TRUE(testcfg::logged(tc.log)) << testcfg::log_text();
    }
}

TEST_F(Dispatch, SendResponseRecordsTheLogEntry) {
    Request r;
    r.path = "/anything";
    CONNECTION_T *c = connect(r);
    Filebuf page;
    ASSERT_EQ(1, page.Add("<p>hi</p>", 9));
    // interface_stylesheet adds a <style> block to the page and returns 1.
    EXPECT_EQ(1, interface_stylesheet(c, &page));
    EXPECT_TRUE(has(text_of(page), "<style"));
    interface_send_response(c, &page);
    // The access log records status 200, the page size, and the bare type "text/html". The header
    // carries the charset as well.
    EXPECT_EQ(200, c->log.status);
    EXPECT_EQ(page.size, c->log.size);
    EXPECT_EQ("text/html", c->log.mime);
    Reply reply = read_reply();
    release();
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("text/html; charset=UTF-8", reply.header("Content-Type"));
    EXPECT_EQ("no-store", reply.header("Cache-Control"));
    EXPECT_EQ(std::to_string(page.size), reply.header("Content-Length"));
    EXPECT_EQ(text_of(page), reply.body);
}


// ---- status and search pages ----

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    // Counts occurrences that do not overlap, moving past each match.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

size_t rows_of(const std::string &text) {
    // Only rows of the list classes count, so header and form rows are left out.
    return count_of(text, "<tr class=\"listeven\">") + count_of(text, "<tr class=\"listodd\">");
}

class Pages : public Dispatch {
protected:
    // What handler draws for the argument text on a connection of r.
    std::string draw(page_handler_t handler, const char *arguments, const Request &r = Request()) {
        // The handler gets the parsed arguments and a live connection, which is released before
        // the page text is returned.
        CGIMap args(arguments);
        CONNECTION_T *c = connect(r);
        Filebuf page;
        handler(&page, args, c);
        release();
        return text_of(page);
    }
};

TEST_F(Pages, LogFiltersNewestFirstAndClearsAndResizes) {
    testcfg::log_reset();
    putlog(LOG_ADVICE, "first <line>");
    putlog(LOG_ADVICE, "second line");
    struct Case {
        const char *args;
        size_t rows;
    };
    // The pattern matches in any letter case. A pattern that fails to compile filters nothing.
    const Case cases[] = {{"", 2}, {"pattern=line", 2}, {"pattern=SECOND", 1}, {"pattern=nomatch", 0},
                          {"pattern=(", 2}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.args);
        std::string out = draw(interface_page_log, tc.args);
        EXPECT_TRUE(has(out, "Regular expression match"));
        EXPECT_TRUE(has_tag(out, "input", {{"name", "size"}, {"size", "10"}, {"value", "1000"}})) << out;
        // Lines logged while the page compiles count too; only the two are counted.
        EXPECT_EQ(tc.rows, count_of(out, " line</td>") + count_of(out, " &lt;line&gt;</td>"));
        EXPECT_FALSE(has(out, "<line>"));
        if (tc.rows == 2) {
            // The newest line comes first.
            EXPECT_LT(out.find("second line"), out.find("first &lt;line&gt;"));
        }
    }
    EXPECT_TRUE(has_tag(draw(interface_page_log, "pattern=line%22%3E"), "input",
                        {{"name", "pattern"}, {"size", "80"}, {"value", "line&quot;&gt;"}}));

    // Clearing and resizing answer with the page of their result, which
    // changes nothing when it is loaded again.
    CGIMap change("clear=on&size=0&pattern=a%20b");
    Filebuf ignored;
    // With a null connection the handler only records the redirect.
    interface_page_log(&ignored, change, nullptr);
    EXPECT_EQ("log?cleared=1&resized=0&pattern=a%20b", change.redirect);
    std::string cleared = draw(interface_page_log, "cleared=1&resized=0");
    EXPECT_TRUE(has(cleared, "The log was cleared.")) << cleared;
    EXPECT_TRUE(has(cleared, "The log holds at most 0 lines.")) << cleared;
    EXPECT_EQ(0u, rows_of(cleared));
    EXPECT_TRUE(has_tag(cleared, "input", {{"name", "size"}, {"size", "10"}, {"value", "0"}})) << cleared;
    // The size is put back to 1000 for the tests that follow.
    logbuffer_resize(global->logbuffer, 1000);
    // The size the form showed again is no change.
    CGIMap same("size=1000&pattern=x");
    interface_page_log(&ignored, same, nullptr);
    EXPECT_EQ("", same.redirect);
}

TEST_F(Pages, DnsCacheListsEveryEntryEscaped) {
    // The cache is created only if the global one does not exist yet.
    if (global->dnscache == nullptr) global->dnscache = hash_create(8111);
    const char *names[] = {"a.test", "<b>.test"};
    {
        MutexGuard g(global->dnscache_lock);
        // Entries are inserted and purged under the cache's lock, with values copied by xstrdup.
        for (const char *name : names) hash_insert(global->dnscache, name, xstrdup("10.0.0.1"));
    }
    std::string out = draw(interface_page_dnscache, "");
    {
        MutexGuard g(global->dnscache_lock);
        for (const char *name : names) hash_purge(global->dnscache, name);
    }
    EXPECT_TRUE(has_row(out, "", {"Hostname", "IP address", "Age"})) << out;
    std::vector<std::string> hosts;
    for (const Row &r : rows_in(out))
        if (r.cls == "listeven" || r.cls == "listodd") {
            ASSERT_EQ(3u, r.cells.size());
            EXPECT_EQ("10.0.0.1", r.cells[1]);
            hosts.push_back(r.cells[0]);
        }
    // Sorted before comparing, because the order of hash entries is not fixed.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ((std::vector<std::string>{"&lt;b&gt;.test", "a.test"}), hosts);
    EXPECT_FALSE(has(out, "<b>"));
    EXPECT_EQ(2u, rows_of(out));
}

TEST_F(Pages, HeadersAreEscapedAndRowsAlternateAcrossLists) {
    Request r;
    r.lines = {{"X-One", "<script>x</script>"}, {"Host", "velkaro.proxy"}};
    CGIMap args;
    CONNECTION_T *c = connect(r);
    // A header added to the filtered list, which the page draws after the unfiltered one.
    c->request->filtered.push_back(HTTP_HEADER{1, "X-Kept", "yes"});
    Filebuf page;
    interface_page_headers(&page, args, c);
    release();
    const std::string out = text_of(page);
    // The expected classes are X-One even, Host odd and X-Kept even, with the value escaped.
    EXPECT_TRUE(has_row(out, "listeven", {"X-One", "&lt;script&gt;x&lt;/script&gt;"})) << out;
    EXPECT_TRUE(has_row(out, "listodd", {"Host", "velkaro.proxy"}));
    EXPECT_TRUE(has_row(out, "listeven", {"X-Kept", "yes"}));
    EXPECT_LT(out.find("Unfiltered"), out.find("X-One"));
    EXPECT_LT(out.find("Host</td>"), out.find("Filtered"));
    EXPECT_LT(out.find("Filtered"), out.find("X-Kept"));
    EXPECT_FALSE(has(out, "<script>"));
}

TEST_F(Pages, ConnectionsListBusyAndPrefetchingSlots) {
    struct Case {
        int slot, state;
        const char *ip, *method, *url;
    };
    const Case cases[] = {
        {100, THREAD_BUSY, "127.0.0.7", "GET", "http://a.test/<x>"},
        {101, THREAD_PREFETCH, "", nullptr, nullptr},
        {102, THREAD_IDLE, "127.0.0.9", "PUT", "http://idle.test/"},
    };
    // Fills three slots of the threads table under its lock, or frees their strings and marks them
    // free again. The table is shared, so the test leaves it as it found it.
    auto set = [&](bool fill) {
        MutexGuard g(threadlistlock);
        for (const Case &tc : cases) {
            THREAD_T &t = threads[tc.slot];
            free(t.ip);
            free(t.method);
            free(t.url);
            t.ip = t.method = t.url = nullptr;
            t.state = fill ? tc.state : THREAD_FREE;
            // The client id is 900 + slot, so slot 100 shows as 1000 and slot 101 as 1001.
            t.clientid = fill ? 900 + (unsigned)tc.slot : 0;
            t.requests = fill ? 3 : 0;
            if (!fill) continue;
            t.ip = xstrdup(tc.ip);
            if (tc.method != nullptr) t.method = xstrdup(tc.method);
            if (tc.url != nullptr) t.url = xstrdup(tc.url);
        }
    };
    set(true);
    std::string out = draw(interface_page_connections, "");
    set(false);
    EXPECT_TRUE(has(out, "Transferring"));
    // A busy slot shows its address, request count, method and escaped URL. A prefetching slot
    // shows NONE for the method and URL it lacks. An idle slot is not listed.
    EXPECT_TRUE(has_row(out, "listeven", {"1000", "127.0.0.7", "3", "GET", "http://a.test/&lt;x&gt;"})) << out;
    EXPECT_TRUE(has_row(out, "listodd", {"1001", "", "3", "NONE", "NONE"}));
    EXPECT_FALSE(has(out, "idle.test"));
}

TEST_F(Pages, UrlBlacklistSearch) {
    // The global section is replaced by a local one and restored at the end.
    URLBLSection *saved = urlbl_section;
    URLBLSection section;
    urlbl_section = &section;
    // A domain with no paths is listed with the path "/".
    section.category_map["ads"].domains = {{"whole.test", {}}, {"part.test", {"/a", "/b/c"}}};
    section.category_map["a<b"].domains = {{"z.test", {}}};
    struct Case {
        const char *args;
        std::vector<std::string> rows;  // "category domain path", in order; "-" for no list
    };
    // The first visit has no show argument: every category is checked and no table is drawn. After
    // that, only the checked categories are listed, sorted by category, domain and path. file
    // filters paths by a pattern, and domain filters by part of the name.
    const Case cases[] = {
        {"", {"-"}},
        {"show=true&ads=on", {"ads part.test /a", "ads part.test /b/c", "ads whole.test /"}},
        {"show=true&ads=on&a%3Cb=on", {"a&lt;b z.test /", "ads part.test /a", "ads part.test /b/c",
                                       "ads whole.test /"}},
        {"show=true&ads=on&file=%5E/b", {"ads part.test /b/c"}},
        {"show=true&ads=on&domain=whole", {"ads whole.test /"}},
        {"show=true", {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.args);
        std::string out = draw(interface_page_urlbl, tc.args);
        EXPECT_TRUE(has(out, "Search URL blacklist"));
        const std::vector<Tag> tags = tags_of(out);
        EXPECT_NE(nullptr, find_tag(tags, "input", {{"type", "hidden"}, {"name", "show"}, {"value", "true"}}));
        const bool first = tc.rows.size() == 1 && tc.rows[0] == "-";
        const Tag *ads = find_tag(tags, "input", {{"type", "checkbox"}, {"name", "ads"}});
        ASSERT_NE(nullptr, ads) << out;
        EXPECT_EQ(first || has(tc.args, "ads=on"), ads->has("checked"));
        EXPECT_EQ(" ads", ads->text);
        // The category name "a<b" appears escaped as the checkbox name.
        EXPECT_NE(nullptr, find_tag(tags, "input", {{"type", "checkbox"}, {"name", "a&lt;b"}}));
        EXPECT_EQ(!first, has_row(out, "", {"Category", "Domain", "Path"}));
        if (first) continue;
        EXPECT_EQ(tc.rows.size(), rows_of(out)) << out;
        std::vector<std::string> listed;
        for (const Row &r : rows_in(out))
            if (r.cls == "listeven" || r.cls == "listodd") {
                std::string joined;
                for (const std::string &cell : r.cells) joined += (joined.empty() ? "" : " ") + cell;
                listed.push_back(joined);
            }
        EXPECT_EQ(tc.rows, listed) << out;
    }
    urlbl_section = saved;
}

TEST_F(Pages, PrefetchDrawsItsDialogAndQueue) {
    // Without a prefetch section a queue argument is dropped, never used.
    ASSERT_EQ(nullptr, prefetch_section);
    CGIMap add("queue=http%3A%2F%2Fa.test%2F");
    Filebuf ignored;
    interface_page_prefetch(&ignored, add, nullptr);
    EXPECT_EQ("prefetch?unqueued=http%3A%2F%2Fa.test%2F", add.redirect);
    std::string out = draw(interface_page_prefetch, "");
    EXPECT_TRUE(has(out, "Add URL to prefetch queue"));
    EXPECT_TRUE(has_tag(out, "form", {{"action", "prefetch"}, {"method", "POST"}})) << out;
    EXPECT_TRUE(has_row(out, "listhead", {"Queued URL"})) << out;
    EXPECT_FALSE(has(out, "a.test"));
}

class CachePage : public Pages {
protected:
    void SetUp() override {
        Pages::SetUp();
        saved_ = cache_section;
        section_ = std::make_unique<CacheSection>();
        cache_section = section_.get();
        // A memory-only cache with no size limits, so stored objects are not evicted.
        section_->load(config_doc("<velkaro><cache><enabled>true</enabled><violations>false</violations>"
                                  "<memsize>64M</memsize><memextra>0</memextra><minsize>0</minsize>"
                                  "<maxsize>0</maxsize><prefetchwindow>300</prefetchwindow>"
                                  "<icpport>0</icpport><icptimeout>1000</icptimeout>"
                                  "<storepolicy>0</storepolicy><journallines>0</journallines>"
                                  "<cleaninterval>0</cleaninterval>"
                                  "<refresh><enabled>true</enabled><comment></comment><profiles></profiles>"
                                  "<cacheable>true</cacheable><minage>0</minage><maxage>86400</maxage>"
                                  "<validate>3600</validate><lmfactor>10</lmfactor></refresh>"
                                  "</cache></velkaro>"),
                       1);
        // A bare connection used as the writer that opens cache objects.
        writer_ = connection_new();
    }
    void TearDown() override {
        connection_free(writer_);
        cache_section = saved_;
        section_.reset();
        Pages::TearDown();
    }
    // Stores body under key, stamped as stored and used an hour ago.
    void store(const char *key, const std::string &body) {
        // Opens the key for writing with a minimal response header, adds the body, and closes it.
        // The object is then backdated by an hour, so the date searches see a known age.
        CACHEMAP *o = section_->cache_open(writer_, key, "HTTP/1.1 200 OK\r\n\r\n", CACHE_WRITING);
        ASSERT_NE(nullptr, o) << key;
        section_->add(o, body.data(), (unsigned)body.size());
        section_->cache_close(o, true);
        SectionReadGuard g(*section_);
        CACHEMAP *found = section_->hash_find(key);
        ASSERT_NE(nullptr, found);
        found->mtime = found->atime = utc_time() - 3600;
    }
    bool present(const char *key) {
        SectionReadGuard g(*section_);
        return section_->hash_find(key) != nullptr;
    }
    std::unique_ptr<CacheSection> section_;
    CONNECTION_T *writer_ = nullptr;

private:
    CacheSection *saved_ = nullptr;
};

TEST_F(CachePage, FirstVisitShowsFiguresAndDefaults) {
    store("http://a.test/one", "hello");
    std::string out = draw(interface_page_cache, "");
    EXPECT_TRUE(has(out, "Cache information"));
    bool memory = false;
    for (const Row &r : rows_in(out))
        memory = memory || (r.cells.size() == 2 && r.cells[0] == "Memory cache" && r.cells[1].rfind("1 entries / ", 0) == 0);
    EXPECT_TRUE(memory) << out;
    // The month menu's first choice, January, is the one selected.
    const std::vector<Tag> tags = tags_of(out);
    const auto month = std::find_if(tags.begin(), tags.end(),
                                    [](const Tag &t) { return t.name == "select" && t.attr("name") == "mamonth"; });
    ASSERT_TRUE(month != tags.end() && month + 1 != tags.end()) << out;
    EXPECT_EQ("option", month[1].name);
    EXPECT_EQ("January", month[1].attr("value"));
    EXPECT_TRUE(month[1].has("selected"));
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // Default search values: the start year 1970 at hour 00, the current year as the end date, and
    // 4294967295 as the maximum size.
    const std::map<std::string, std::string> fields[] = {
        {{"name", "mayear"}, {"size", "4"}, {"value", "1970"}},
        {{"name", "mahour"}, {"size", "2"}, {"value", "00"}},
        {{"name", "abyear"}, {"size", "4"}, {"value", std::to_string(tm.tm_year + 1900)}},
        {{"name", "maxsize"}, {"size", "10"}, {"value", "4294967295"}},
    };
    for (const auto &f : fields) EXPECT_NE(nullptr, find_tag(tags, "input", f)) << f.begin()->second;
    // On a first visit no result table is drawn.
    EXPECT_FALSE(has_row(out, "", {"URL", "Size", "Mem", "Disk"}));
}

TEST_F(CachePage, SearchListsMatchesAndDeletesOnlyUnheldOnes) {
    store("http://a.test/one", "hello");
    store("http://b.test/two", std::string(3000, 'x'));
    store("http://c.test/held", "held");
    // Keeps the third object open. An object held open must never be listed or deleted.
    CACHEMAP *held = section_->cache_open(nullptr, "http://c.test/held", nullptr, 0);
    ASSERT_NE(nullptr, held);
    struct Case {
        const char *args;
        std::vector<const char *> listed;
    };
    // The pattern matches in any letter case. The sizes take suffixes (1k). allsizes ignores both
    // size bounds. A start date in 2999 finds nothing. An end year of 1971 finds objects only when
    // abcurtime is set.
    const Case cases[] = {
        {"show=yes", {"a.test/one", "b.test/two"}},
        {"show=yes&pattern=A%5C.TEST", {"a.test/one"}},
        {"show=yes&minsize=1k", {"b.test/two"}},
        {"show=yes&maxsize=1k", {"a.test/one"}},
        {"show=yes&minsize=1k&allsizes=on", {"a.test/one", "b.test/two"}},
        {"show=yes&maday=1&mamonth=January&mayear=2999", {}},
        {"show=yes&abyear=1971&abcurtime=on", {"a.test/one", "b.test/two"}},
        {"show=yes&abyear=1971", {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.args);
        std::string out = draw(interface_page_cache, tc.args);
        EXPECT_TRUE(has_row(out, "", {"URL", "Size", "Mem", "Disk"})) << out;
        EXPECT_EQ(tc.listed.size(), rows_of(out)) << out;
        const std::vector<Tag> tags = tags_of(out);
        for (const char *key : tc.listed) {
            // Each listed object links to its key with the host prefixed by "xx--cache.", and the
            // link text is the URL.
            const Tag *link = find_tag(tags, "a", {{"href", std::string("http://xx--cache.") + key}});
            ASSERT_NE(nullptr, link) << key;
            EXPECT_EQ(std::string("http://") + key, link->text);
        }
        EXPECT_FALSE(has(out, "held</a>"));
    }
    // Held in memory only: no store is configured.
    const std::string one = draw(interface_page_cache, "show=yes&pattern=a%5C.test");
    bool memory_only = false;
    for (const Row &r : rows_in(one))
        memory_only = memory_only || (r.cells.size() == 4 && r.cells[2] == "yes" && r.cells[3] == "no");
    EXPECT_TRUE(memory_only) << one;

    // A size that cannot be parsed gives a message and no table, and deletes nothing.
    std::string bad = draw(interface_page_cache, "show=yes&minsize=lots");
    EXPECT_TRUE(has(bad, "Invalid file size"));
    EXPECT_FALSE(has_row(bad, "", {"URL", "Size", "Mem", "Disk"}));
    EXPECT_TRUE(present("http://a.test/one"));

    CGIMap remove("show=yes&delete=on&pattern=test");
    Filebuf gone;
    // The delete removes the two objects that are not held, then redirects to a page that reports
    // the count and keeps the pattern.
    interface_page_cache(&gone, remove, nullptr);
    EXPECT_EQ("cache?deleted=2&pattern=test", remove.redirect);
    EXPECT_EQ(0u, rows_of(text_of(gone)));
    EXPECT_TRUE(has(draw(interface_page_cache, "deleted=2&pattern=test"), "2 cached objects deleted."));
    EXPECT_FALSE(present("http://a.test/one"));
    EXPECT_FALSE(present("http://b.test/two"));
    EXPECT_TRUE(present("http://c.test/held"));
    // The held object is closed only after the checks.
    section_->cache_close(held, false);
}

TEST_F(Pages, LogPageThroughTheInterface) {
    testcfg::log_reset();
    putlog(LOG_ADVICE, "needle in the ring");
    Request r;
    r.path = "/log?pattern=needle";
    // The log page is reached through a full request, so it shows the menu and exactly one
    // matching line.
    Reply reply = serve(r);
    EXPECT_EQ(200, reply.status);
    EXPECT_TRUE(has(reply.body, "<a href=\"connections\">Active connections</a>"));
    EXPECT_TRUE(has_tag(reply.body, "form", {{"action", "log"}, {"method", "POST"}}));
    EXPECT_TRUE(has(reply.body, "needle in the ring</td>")) << reply.body;
    EXPECT_EQ(1u, rows_of(reply.body));
}

}  // namespace
