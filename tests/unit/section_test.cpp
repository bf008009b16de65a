/*
 * Tests configuration fields and sections built from a section-file XML schema. Fields are made
 * from a single "<f>" definition through FieldVector, then loaded from a "<velkaro><t>" document,
 * reported when flawed, and saved back. slot_text turns whichever member a type stores into text,
 * so loads and round trips can be compared. Sections are built by CountingSection from kSections
 * and appear in Section::map; they are then loaded, checked with fits, saved in schema order,
 * searched by item id, locked by mode and checked for required fields. Broken schemas and bad
 * values end the process through fatal logs caught by EXPECT_FATAL_LOGS, while some flaws throw
 * ConfigError or are only logged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "config_helpers.h"
#include "section.h"
#include "xml.h"

namespace {

using testcfg::CountingSection;

// Each test gets its own registry and section document.
class Sections : public testcfg::ConfigTest {};

// ---- single fields ----

StringSelectVector colours() {
    // Green is the only option selected at the start. The select and range types reach this list
    // through the name "colours" given as their default value.
    StringSelectVector v;
    v.emplace_back("red", "Red", "", false);
    v.emplace_back("green", "Green", "", true);
    v.emplace_back("blue", "Blue", "the sky", false);
    return v;
}

// Each type needs a default that parses, because a section whose default does not parse fails to
// build. The select and range types name the list "colours", and "1,10" sets the bounds that the
// INT_RANGE cases check.
std::string default_for(const std::string &type) {
    if (type == "INT_RANGE") return "1,10";
    if (type.find("STRING_SELECT") == 0 || type == "STRING_RANGE") return "colours";
    if (type == "INT" || type == "UINT" || type == "FILE_SIZE" || type == "LONG_FILE_SIZE")
        return "0";
    if (type == "BOOL") return "false";
    return "";
}

// A field "f" defined in the section file form.
Field make_field(const std::string &type, const std::string &extra = "") {
    // The field sits at n="0" inside "<global>", the form FieldVector reads. extra lets a test add
    // elements such as "<optional>" or "<enabled>" before "<desc>".
    std::string xml = "<global><f n=\"0\"><comment>F</comment><value>" + default_for(type) +
                      "</value><type>" + type + "</type>" + extra + "<desc></desc></f></global>";
    TiXmlDocument doc;
    EXPECT_TRUE(xml_parse_text(&doc, xml));
    std::map<std::string, StringSelectVector> lists{{"colours", colours()}};
    FieldVector v(*doc.FirstChildElement("global"), lists);
    // Only one field is defined, so it is at index 0; at() throws if parsing produced none.
    return v.at(0);
}

std::string joined(const std::vector<std::string> &parts, const char *sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) out += (i ? sep : "") + parts[i];
    return out;
}

std::string selected(const StringSelectVector &v) {
    std::vector<std::string> names;
    for (const StringSelect &s : v)
        if (s.selected) names.push_back(s.name);
    // Gives the names of the selected options, in list order, separated by commas.
    return joined(names, ",");
}

// The value slot of the field's type, as text.
std::string slot_text(const Field &f) {
    std::vector<std::string> parts;
    // Each type keeps its value in its own member, so comparing this text compares the loaded
    // value whatever the type is.
    switch (f.type) {
    case FIELD_INT:
    case FIELD_BOOL: return std::to_string(f.value);
    case FIELD_UINT:
    case FIELD_FILE_SIZE: return std::to_string(f.uvalue);
    case FIELD_LONG_FILE_SIZE: return std::to_string(f.lvalue);
    case FIELD_DOUBLE: {
        char b[64];
        snprintf(b, sizeof b, "%g", f.dvalue);
        return b;
    }
    case FIELD_STRING:
    case FIELD_MULTILINE_STRING: return f.text;
    case FIELD_STRING_LIST: return joined({f.strings.begin(), f.strings.end()}, "|");
    case FIELD_IP_RANGE_LIST:
        for (const IpRange &r : f.ranges.ranges)
            parts.push_back(std::to_string(r.low) + "-" + std::to_string(r.high));
        return joined(parts, ",");
    case FIELD_PORT_RANGE_LIST:
        for (const PortRange &r : f.ports.ranges)
            parts.push_back(std::to_string(r.low) + "-" + std::to_string(r.high));
        return joined(parts, ",");
    case FIELD_STRING_SELECT_ONE:
    case FIELD_STRING_SELECT_MANY:
        // Select types show the numeric value and the selected names, so "5 [red,blue]" is value 5
        // with red and blue chosen.
        return std::to_string(f.value) + " [" + selected(f.options) + "]";
    case FIELD_STRING_RANGE:
        return std::to_string(f.value) + "," + std::to_string(f.value2) + " [" +
               selected(f.options) + "/" + selected(f.options2) + "]";
    case FIELD_INT_RANGE: return std::to_string(f.value) + "," + std::to_string(f.value2);
    }
    // Reached only for a type outside the cases listed above.
    return "?";
}

TiXmlDocument *field_doc(TiXmlDocument *doc, const std::string &element) {
    // Wraps the element in the root and section elements that XmlElement expects, with "t" as the
    // section name.
    EXPECT_TRUE(xml_parse_text(doc, "<velkaro><t>" + element + "</t></velkaro>"));
    return doc;
}

struct FieldCase {
    const char *type;
    const char *text;
    bool fits;
    const char *expect;  // the slot when it fits, else the nature text of the report
};

const FieldCase kFieldCases[] = {
    {"INT", "42", true, "42"},
    {"INT", "", true, "0"},
    {"INT", " -7", true, "-7"},
    {"INT", "12 ", false, "an integer"},
    {"INT", "2147483648", false, "an integer"},
    {"UINT", "-1", true, "4294967295"},
    {"UINT", "17", true, "17"},
    {"UINT", "4294967296", false, "a positive integer"},
    {"BOOL", "true", true, "1"},
    {"BOOL", "TRUE", true, "1"},
    {"BOOL", "false", true, "0"},
    {"BOOL", "FALSE", true, "0"},
    {"BOOL", "True", false, "true or false"},
    {"BOOL", "yes", false, "true or false"},
    {"BOOL", "", false, "true or false"},
    {"STRING", "  two  words ", true, "  two  words "},
    {"MULTILINE_STRING", "line 1\nline 2", true, "line 1\nline 2"},
    {"STRING_SELECT_ONE", "blue", true, "2 [blue]"},
    {"STRING_SELECT_ONE", "Blue", true, "0 []"},
    {"STRING_SELECT_ONE", "pink", true, "0 []"},
    {"STRING_SELECT_MANY", "blue,red,pink", true, "5 [red,blue]"},
    {"STRING_SELECT_MANY", "", true, "0 []"},
    {"STRING_LIST", "a,,b", true, "a||b"},
    {"STRING_LIST", "a,", true, "a"},
    {"IP_RANGE_LIST", "10.0.0.0-10.255.255.255,1.2.3.4", true,
     "167772160-184549375,16909060-16909060"},
    {"IP_RANGE_LIST", "", true, ""},
    {"IP_RANGE_LIST", "10.0.0", false, "an IP range list (see manual)"},
    {"PORT_RANGE_LIST", "80, 443-444", true, "80-80,443-444"},
    {"PORT_RANGE_LIST", "0", false, "a port range list (see manual)"},
    {"STRING_RANGE", "RED,blue", true, "0,2 [red/blue]"},
    {"STRING_RANGE", "red", false, "a couple of strings among these values : red,green,blue"},
    {"STRING_RANGE", "red,pink", false, "a couple of strings among these values : red,green,blue"},
    {"INT_RANGE", "3,7", true, "3,7"},
    {"INT_RANGE", "0,11", false, "a couple of integers between 1 and 10 inclusive"},
    {"INT_RANGE", "3", false, "a couple of integers between 1 and 10 inclusive"},
    {"FILE_SIZE", "10 kb", true, "10240"},
    {"FILE_SIZE", "-1", true, "4294967295"},
    {"FILE_SIZE", "4g", true, "4294967295"},
    {"FILE_SIZE", "", false, "a file size (for example 120, 10K, 1M)"},
    {"LONG_FILE_SIZE", "4g", true, "4294967296"},
    {"LONG_FILE_SIZE", "lots", false, "a file size (for example 120, 10K, 1M)"},
    {"DOUBLE", "2.5", true, "2.5"},
    {"DOUBLE", "abc", false, "a floating point number"},
};

TEST(Field, LoadReportAndSaveEveryType) {
    for (const FieldCase &c : kFieldCases) {
        SCOPED_TRACE(std::string(c.type) + " <" + c.text + ">");
        Field f = make_field(c.type);
        ASSERT_EQ(Field::type_get(c.type), f.type);
        TiXmlDocument doc;
        // The cursor points at section t of a fresh document holding only this "<f>" element.
        XmlElement cursor(field_doc(&doc, std::string("<f>") + c.text + "</f>"), "t");
        if (!c.fits) {
            EXPECT_FALSE(f.load_value(cursor));
            // The log is reset so the check below sees only flawed_report's line. For a global
            // field that line carries an empty element name, the expected nature and the given
            // text.
            testcfg::log_reset();
            f.flawed_report(cursor);
            EXPECT_TRUE(testcfg::logged(std::string("flawed XML file, section t, element : f must be ") +
                                        c.expect + ", but it is given value " + c.text + "\n"))
                << testcfg::log_text();
            continue;
        }
        ASSERT_TRUE(f.load_value(cursor));
        EXPECT_EQ(c.expect, slot_text(f));
        // The raw text is kept beside the parsed value, unchanged even where parsing skipped a
        // leading space (" -7").
        EXPECT_EQ(c.text, f.text);

        // What is saved loads back to the same value and the same text.
        TiXmlDocument out;
        field_doc(&out, "");
        f.save(out.FirstChildElement("velkaro")->FirstChildElement("t"));
        const TiXmlElement *saved = out.FirstChildElement("velkaro")->FirstChildElement("t")->FirstChildElement("f");
        ASSERT_NE(nullptr, saved);
        // A field that is not optional writes no "active" attribute.
        EXPECT_EQ(nullptr, saved->Attribute("active"));
        Field g = make_field(c.type);
        // A fresh field loads what was saved, so the round trip must give back both the text and
        // the parsed value.
        ASSERT_TRUE(g.load_value(XmlElement(&out, "t")));
        EXPECT_EQ(f.text, g.text);
        EXPECT_EQ(slot_text(f), slot_text(g));
    }
}

TEST(Field, FlawedValueEndsTheProcess) {
    Field f = make_field("FILE_SIZE");
    TiXmlDocument doc;
    field_doc(&doc, "<entry><f>huge</f></entry>");
    // This cursor walks the "entry" elements of section t, as the items of a subsection are
    // walked. Unlike load_value, load ends the process on a flaw.
    XmlElement items(&doc, "t", "entry");
    // An item's field names its subsection as the element.
    EXPECT_FATAL_LOGS(f.load(items),
                      "flawed XML file, section t, element entry: f must be a file size (for "
                      "example 120, 10K, 1M), but it is given value huge");
    // A missing element is as flawed as a bad one for a size.
    XmlElement global(field_doc(&doc, ""), "t");
    // doc is parsed again with an empty section, so "f" is absent, and for a global field the
    // element part of the message is empty.
    EXPECT_FATAL_LOGS(f.load(global), "element : f must be a file size");
}

TEST(Field, MissingElements) {
    TiXmlDocument doc;
    XmlElement cursor(field_doc(&doc, "<other>1</other>"), "t");
    Field i = make_field("INT");
    i.value = 9;
    // A missing element reads like an empty one: INT "" parses to 0, overwriting the 9, while BOOL
    // "" is neither true nor false and fails.
    EXPECT_TRUE(i.load_value(cursor));
    EXPECT_EQ(0, i.value);
    EXPECT_FALSE(make_field("BOOL").load_value(cursor));
}

TEST(Field, OptionalSwitch) {
    struct Case {
        const char *element;
        bool throws;
        bool active;
        int value;
    };
    // For an optional field the "active" attribute decides. "false", in either case, leaves the
    // field inactive and skips its text, so "abc" is accepted and the value stays 4. No attribute
    // means active. A value such as "maybe", or no element at all, throws ConfigError and leaves
    // the field inactive with its value untouched.
    const Case cases[] = {
        {"<f active=\"false\">abc</f>", false, false, 4},
        {"<f active=\"FALSE\">12</f>", false, false, 4},
        {"<f active=\"true\">12</f>", false, true, 12},
        {"<f>12</f>", false, true, 12},
        {"<f active=\"maybe\">12</f>", true, false, 4},
        {"", true, false, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        Field f = make_field("INT", "<optional>true</optional>");
        ASSERT_TRUE(f.optional);
        // A value that differs from the default 0 shows whether a load changed it.
        f.value = 4;
        TiXmlDocument doc;
        XmlElement cursor(field_doc(&doc, c.element), "t");
        if (c.throws) {
            EXPECT_THROW(f.load_value(cursor), ConfigError);
        } else {
            EXPECT_TRUE(f.load_value(cursor));
        }
        EXPECT_EQ(c.active, f.active);
        EXPECT_EQ(c.value, f.value);
    }
    // An optional field always saves its switch.
    Field f = make_field("INT", "<optional>true</optional>");
    // The text is not a valid INT, yet save writes it unchanged beside active="false".
    f.text = "abc";
    TiXmlDocument out;
    field_doc(&out, "");
    f.save(out.FirstChildElement("velkaro")->FirstChildElement("t"));
    EXPECT_NE(std::string::npos, xml_print(&out).find("<f active=\"false\">abc</f>"));
}

TEST(Field, DisabledFieldIsSavedButNeverLoaded) {
    Field f = make_field("INT", "<enabled>false</enabled>");
    EXPECT_FALSE(f.enabled);
    TiXmlDocument doc;
    // A disabled field ignores the document: load_value succeeds on "junk", the text stays the
    // default "0", and save writes that default back.
    EXPECT_TRUE(f.load_value(XmlElement(field_doc(&doc, "<f>junk</f>"), "t")));
    EXPECT_EQ("0", f.text);
    TiXmlDocument out;
    field_doc(&out, "");
    f.save(out.FirstChildElement("velkaro")->FirstChildElement("t"));
    EXPECT_NE(std::string::npos, xml_print(&out).find("<f>0</f>"));
}

TEST(Field, SelectManyReloadKeepsOnlyNewChoice) {
    Field f = make_field("STRING_SELECT_MANY");
    TiXmlDocument a, b;
    ASSERT_TRUE(f.load_value(XmlElement(field_doc(&a, "<f>red,green</f>"), "t")));
    // Red and green are bits 1 and 2, giving 3. Loading "blue" alone must clear them and give 4,
    // not 3 plus 4.
    EXPECT_EQ(3, f.value);
    ASSERT_TRUE(f.load_value(XmlElement(field_doc(&b, "<f>blue</f>"), "t")));
    EXPECT_EQ("4 [blue]", slot_text(f));
}

TEST(Field, NatureTexts) {
    Field one = make_field("STRING_SELECT_ONE");
    EXPECT_EQ("a string among these values : red,green,blue", one.nature());
    // nature lists the option names in order, so cutting options to one entry shortens the
    // message.
    one.options.resize(1);
    EXPECT_EQ("a string among these values : red", one.nature());
    EXPECT_EQ("green", make_field("STRING_SELECT_ONE").options[1].name);
    EXPECT_TRUE(make_field("STRING_SELECT_ONE").options[1].selected);
    Field range = make_field("INT_RANGE");
    // The INT_RANGE bounds come from the default "1,10".
    EXPECT_EQ(1, range.min);
    EXPECT_EQ(10, range.max);
    EXPECT_EQ(80, make_field("STRING").size);
    EXPECT_EQ(0, make_field("STRING_RANGE").size);
    EXPECT_EQ(20, make_field("INT").size);
}

// ---- sections ----

const char *kSections = R"(<section>
  <t>
    <comment>Test</comment>
    <desc>A test section</desc>
    <select>
      <colours><red/><green><value>TRUE</value></green><blue><comment>Blue</comment></blue></colours>
    </select>
    <global>
      <level n="0"><comment>Level</comment><value>5</value><type>INT</type><desc></desc></level>
      <limit n="1"><comment>Limit</comment><value>7</value><type>INT</type><optional>true</optional><desc/></limit>
      <name n="2"><comment>Name</comment><value>none</value><type>STRING</type><desc>x</desc><enabled>false</enabled></name>
      <colour n="3"><comment>Colour</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc></desc></colour>
    </global>
    <template>
      <entry>
        <on n="0"><comment>On</comment><value>true</value><type>BOOL</type><desc></desc></on>
        <word n="1"><comment>Word</comment><value></value><type>STRING</type><desc></desc></word>
        <extra n="2"><comment>Extra</comment><value>3</value><type>INT</type><optional>true</optional><desc></desc></extra>
      </entry>
    </template>
    <subsection>
      <first><comment>First</comment><template>entry</template><desc>d</desc></first>
      <second><comment>Second</comment><template>entry</template><desc>d</desc><enabled>false</enabled></second>
      <bare><comment>Bare</comment><template>nothing</template><desc>d</desc></bare>
    </subsection>
  </t>
</section>)";

// Gives the item fields in template order: on, word, and an active extra of 1. Only the word
// differs between items built from it.
std::string entry(const char *word) {
    return std::string("<on>true</on><word>") + word + "</word><extra active=\"true\">1</extra>";
}

// The words of a subsection's items, in order.
std::string words(const Subsection &s) {
    // Field 1 of the "entry" template is word.
    std::vector<std::string> w;
    for (const Item &i : s.items) w.push_back(i.fields[1].text);
    return joined(w, ",");
}

TEST_F(Sections, BuildsFromSectionFile) {
    // use_sections installs kSections as the fixture's section document before the section is
    // built.
    use_sections(kSections);
    CountingSection s("t");
    EXPECT_EQ(&s, Section::map.at("t"));
    EXPECT_EQ("Test", s.comment_get());
    EXPECT_EQ("A test section", s.desc);
    ASSERT_EQ(4u, s.globals.size());
    EXPECT_EQ(5, s.globals[0].value);
    EXPECT_TRUE(s.globals[1].optional);
    EXPECT_FALSE(s.globals[2].enabled);
    // Options take the comments given under "<select>", and one without a comment gets its name
    // ("red"). "<value>TRUE</value>" marks green as selected.
    EXPECT_EQ("Blue", s.globals[3].options[2].comment);
    EXPECT_EQ("red", s.globals[3].options[0].comment);
    EXPECT_TRUE(s.globals[3].options[1].selected);
    ASSERT_EQ(3u, s.subsections.size());
    EXPECT_EQ("first", s.subsections[0].name);
    EXPECT_TRUE(s.subsections[0].enabled);
    EXPECT_FALSE(s.subsections[1].enabled);
    // "second" is disabled but still gets the three-field template. "bare" names a template that
    // does not exist and so gets none.
    EXPECT_EQ(3u, s.subsections[1].item_template.size());
    EXPECT_TRUE(s.subsections[2].item_template.empty());
    // Building a section does not count as an update.
    EXPECT_EQ(0, s.updates);

    // A second section of the same name takes the first one's place.
    CountingSection again("t");
    EXPECT_EQ(&again, Section::map.at("t"));
}

TEST_F(Sections, LoadReplacesOrAppendsItems) {
    use_sections(kSections);
    CountingSection s("t");
    // The document repeats "first" and also holds an unknown "junk" element and a "bare" item with
    // no fields.
    TiXmlDocument *doc = config_doc("<velkaro><t><level>9</level><limit active=\"true\">2</limit>"
                                    "<first>" + entry("a") + "</first><junk>1</junk>"
                                    "<second>" + entry("x") + "</second>"
                                    "<first>" + entry("b") + "</first><bare/></t></velkaro>");
    // On an empty section this load gives a,b. Below, loading with 0 appends the same items again,
    // and loading with 1 replaces them.
    s.load(doc, 3);
    // Each load counts one update, however many items it touches.
    EXPECT_EQ(1, s.updates);
    EXPECT_EQ(9, s.globals[0].value);
    EXPECT_EQ(2, s.globals[1].value);
    EXPECT_EQ("a,b", words(s.subsections[0]));
    EXPECT_EQ("x", words(s.subsections[1]));
    EXPECT_EQ(1u, s.subsections[2].items.size());
    int first_id = s.subsections[0].items.front().id;
    // Ids grow in load order within a subsection.
    EXPECT_LT(first_id, s.subsections[0].items.back().id);

    s.load(doc, 0);
    EXPECT_EQ("a,b,a,b", words(s.subsections[0]));
    s.load(doc, 1);
    EXPECT_EQ("a,b", words(s.subsections[0]));
    // Replaced items get fresh, larger ids instead of reusing the old ones.
    EXPECT_GT(s.subsections[0].items.front().id, first_id);
    EXPECT_EQ(3, s.updates);
}

TEST_F(Sections, MissingFromDocumentKeepsItsValues) {
    use_sections(kSections);
    CountingSection s("t");
    // A document without section t throws ConfigError before anything changes: there is no update
    // and level keeps its default 5. fits, by contrast, accepts such a document.
    EXPECT_THROW(s.load(config_doc("<velkaro><u/></velkaro>"), 1), ConfigError);
    EXPECT_EQ(0, s.updates);
    EXPECT_EQ(5, s.globals[0].value);
    EXPECT_TRUE(s.fits(config_doc("<velkaro/>")));
}

TEST_F(Sections, OptionalGlobalFallsBackToDefault) {
    use_sections(kSections);
    CountingSection s("t");
    // An active limit of 20 is loaded first, so the loads below show it being reset rather than
    // merely left alone.
    s.load(config_doc("<velkaro><t><level>9</level><limit active=\"true\">20</limit></t></velkaro>"), 1);
    EXPECT_EQ(20, s.globals[1].value);
    const char *docs[] = {
        // Written before the field existed.
        "<velkaro><t><level>8</level><first>",
        "<velkaro><t><level>8</level><limit active=\"maybe\">30</limit><first>",
    };
    for (const char *head : docs) {
        SCOPED_TRACE(head);
        testcfg::log_reset();
        int before = s.updates;
        // When limit is missing or its switch is invalid, the section logs it as missing and falls
        // back to the default 7 with text "7", inactive. The rest of the document still loads and
        // counts as one update.
        s.load(config_doc(std::string(head) + entry("a") + "</first></t></velkaro>"), 1);
        EXPECT_EQ(8, s.globals[0].value);
        EXPECT_EQ(7, s.globals[1].value);
        EXPECT_EQ("7", s.globals[1].text);
        EXPECT_FALSE(s.globals[1].active);
        EXPECT_EQ("a", words(s.subsections[0]));
        EXPECT_EQ(before + 1, s.updates);
        EXPECT_TRUE(testcfg::logged("section t: field limit is missing"));
    }
}

TEST_F(Sections, ItemOptionalFieldKeepsTemplate) {
    use_sections(kSections);
    CountingSection s("t");
    // The three items omit the optional extra, switch it off, or give an invalid switch, and all
    // end with the template default 3, inactive. A switched-off field still keeps its text "abc".
    s.load(config_doc("<velkaro><t><first><on>true</on><word>w</word></first>"
                      "<first><on>false</on><word>v</word><extra active=\"false\">abc</extra></first>"
                      "<first><on>true</on><extra active=\"odd\">5</extra></first></t></velkaro>"),
           1);
    ASSERT_EQ(3u, s.subsections[0].items.size());
    for (const Item &i : s.subsections[0].items) {
        EXPECT_EQ(3, i.fields[2].value);
        EXPECT_FALSE(i.fields[2].active);
    }
    EXPECT_EQ("abc", std::next(s.subsections[0].items.begin())->fields[2].text);
    // The second item's "on" was loaded as false, 0.
    EXPECT_EQ(0, std::next(s.subsections[0].items.begin())->fields[0].value);
}

TEST_F(Sections, FitsReportsFirstFlaw) {
    use_sections(kSections);
    CountingSection s("t");
    EXPECT_TRUE(s.fits(config_doc("<velkaro><t><level>1</level><first>" + entry("a") +
                                  "</first></t></velkaro>")));
    // A document that fits logs nothing.
    EXPECT_TRUE(testcfg::log_text().empty());
    // "maybe" is not a BOOL, and the report names the item element "first".
    EXPECT_FALSE(s.fits(config_doc("<velkaro><t><level>1</level><first><on>maybe</on></first></t></velkaro>")));
    EXPECT_TRUE(testcfg::logged("flawed XML file, section t, element first: on must be true or false, "
                                "but it is given value maybe"));
    // fits only checks: it makes no update and adds no items.
    EXPECT_EQ(0, s.updates);
    EXPECT_TRUE(s.subsections[0].items.empty());
}

TEST_F(Sections, SaveWritesSchemaOrder) {
    use_sections(kSections);
    CountingSection s("t");
    // Elements of other sections are left alone and the unknown "junk" is dropped. Subsections are
    // saved in schema order even though "second" came first.
    TiXmlDocument *doc = config_doc("<velkaro><other><keep>1</keep></other><t><junk>1</junk>"
                                    "<second>" + entry("x") + "</second><first>" + entry("a") +
                                    "</first><bare/></t></velkaro>");
    s.load(doc, 1);
    s.save(doc);
    // level and colour, absent from the loaded document, are saved empty. The optional limit is
    // saved inactive with its default, and the disabled name keeps its default "none".
    const char *expect =
        "<velkaro>\n"
        "    <other>\n"
        "        <keep>1</keep>\n"
        "    </other>\n"
        "    <t>\n"
        "        <level></level>\n"
        "        <limit active=\"false\">7</limit>\n"
        "        <name>none</name>\n"
        "        <colour></colour>\n"
        "        <first>\n"
        "            <on>true</on>\n"
        "            <word>a</word>\n"
        "            <extra active=\"true\">1</extra>\n"
        "        </first>\n"
        "        <second>\n"
        "            <on>true</on>\n"
        "            <word>x</word>\n"
        "            <extra active=\"true\">1</extra>\n"
        "        </second>\n"
        "        <bare />\n"
        "    </t>\n"
        "</velkaro>\n";
    EXPECT_EQ(expect, xml_print(doc));

    // A document without the root element gets one.
    TiXmlDocument empty;
    // save creates the "velkaro" root when the document has none.
    s.save(&empty);
    EXPECT_NE(nullptr, empty.FirstChildElement("velkaro")->FirstChildElement("t"));
}

TEST_F(Sections, ItemLookups) {
    use_sections(kSections);
    CountingSection s("t");
    s.load(config_doc("<velkaro><t><first>" + entry("a") + "</first><second>" + entry("b") +
                      "</second></t></velkaro>"),
           1);
    // id_get gives the id that item_get looks up.
    int id = s.subsections[1].items.front().id_get();
    ASSERT_NE(nullptr, s.item_get(id));
    EXPECT_EQ("b", s.item_get(id)->fields[1].text);
    // The found item records the name of its subsection.
    EXPECT_EQ("second", s.item_get(id)->subsection);
    EXPECT_EQ(nullptr, s.item_get(id + 1000));
    // The id -1 finds no item.
    EXPECT_FALSE(s.item_iterator_get(-1).second);
    EXPECT_EQ(&s.subsections[1], s.subsection_get("second"));
    // Subsection names are compared case-sensitively.
    EXPECT_EQ(nullptr, s.subsection_get("Second"));

    // Copying an item copies its fields but gives the copy a new id.
    Item copy(s.subsections[1].items.front());
    EXPECT_NE(id, copy.id);
    EXPECT_EQ("b", copy.fields[1].text);

    // A section with no fields and no subsections holds no items, so the same id finds nothing
    // there.
    use_sections("<section><plain><comment>P</comment><desc>D</desc><global/></plain></section>");
    CountingSection plain("plain");
    EXPECT_TRUE(plain.globals.empty());
    EXPECT_EQ(nullptr, plain.item_get(id));
}

TEST_F(Sections, LocksByMode) {
    use_sections(kSections);
    // The second argument picks the lock kind. The section made with 0 takes write_lock but fails
    // an assertion on mutex_lock. The one made with 1 accepts read_lock and can wait on a
    // condition.
    CountingSection rw("t", 0);
    CountingSection mx("t", 1);
    EXPECT_EQ(0, mx.read_lock());
    timespec past{0, 0};
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // A deadline at time zero has already passed, so the wait returns ETIMEDOUT. The lock is held
    // again afterwards, ready for unlock.
    EXPECT_EQ(ETIMEDOUT, mx.cond_timedwait(&cond, &past));
    EXPECT_EQ(0, mx.unlock());
    EXPECT_EQ(0, rw.write_lock());
    EXPECT_EQ(0, rw.unlock());
    EXPECT_FATAL_LOGS(rw.mutex_lock(), "ASSERTION: src/section");

    // A long is read whole, not just its low 32 bits.
    long big = 0x123456789abcL;
    // Both values need more than 32 bits, so a truncated read would differ.
    unsigned long ubig = 0xfedcba987654UL;
    EXPECT_EQ(big, rw.atomic_read(&big));
    EXPECT_EQ(ubig, mx.atomic_read(&ubig));
}

struct BrokenCase {
    const char *what;
    const char *global;  // the section's global element
    const char *rest;    // what follows it
    const char *logs;
};

TEST_F(Sections, BrokenSectionFileStopsTheStart) {
    const char *field = "<comment>A</comment><value>1</value><type>INT</type><desc></desc>";
    const std::string ok = std::string("<global><a n=\"0\">") + field + "</a></global>";
    // Each schema defect makes construction end with a fatal log naming the function that caught
    // it. The first field must be numbered 0, its default must parse, type names are
    // case-sensitive ("int" is unknown), and "<comment>" text and "<desc>" are required. A
    // subsection needs a template, and an "<enabled>" element it has must not be empty.
    const BrokenCase cases[] = {
        {"no global", "", "", "ASSERTION: src/section"},
        {"first field numbered 1", "<global><a n=\"1\"><comment>A</comment><value>1</value><type>INT</type><desc/></a></global>", "", "in function parse"},
        {"default that is no number", "<global><a n=\"0\"><comment>A</comment><value>x</value><type>INT</type><desc/></a></global>", "", "in function parse"},
        {"unknown type", "<global><a n=\"0\"><comment>A</comment><value>1</value><type>int</type><desc/></a></global>", "", "in function type_get"},
        {"comment without text", "<global><a n=\"0\"><comment/><value>1</value><type>INT</type><desc/></a></global>", "", "in function parse"},
        {"no desc", "<global><a n=\"0\"><comment>A</comment><value>1</value><type>INT</type></a></global>", "", "in function parse"},
        {"subsection without template", ok.c_str(), "<subsection><s><comment>S</comment><desc>D</desc></s></subsection>", "in function Section"},
        {"empty enabled", ok.c_str(), "<subsection><s><comment>S</comment><template>x</template><desc>D</desc><enabled/></s></subsection>", "in function Section"},
    };
    for (const BrokenCase &c : cases) {
        SCOPED_TRACE(c.what);
        use_sections(std::string("<section><t><comment>T</comment><desc>D</desc>") + c.global +
                     c.rest + "</t></section>");
        EXPECT_FATAL_LOGS(CountingSection("t"), c.logs);
    }
    use_sections("<section><u><comment>T</comment><desc>D</desc><global/></u></section>");
    // A section document without the requested section is fatal too.
    EXPECT_FATAL_LOGS(CountingSection("t"), "section file: no section t");
}

TEST_F(Sections, RequiredFieldsNameSectionAndPosition) {
    use_sections(kSections);
    CountingSection s("t");
    // Checks that pass are silent. Each check takes a field index and the types allowed there, and
    // require_item first takes a subsection index.
    s.require_global(0, {FIELD_INT});
    s.require_item(0, 2, {FIELD_INT, FIELD_BOOL});
    // The globals are fields 0 to 3, so index 4 is out of range.
    EXPECT_FATAL_LOGS(s.require_global(4, {FIELD_INT}), "section t needs global field 4 of type INT");
    // Field 2 is a STRING, and the message joins the allowed types with "or".
    EXPECT_FATAL_LOGS(s.require_global(2, {FIELD_INT, FIELD_BOOL}),
                      "section t needs global field 2 of type INT or BOOL");
    // Subsection index 3 is past the three defined, and the message gives the count needed, one
    // more than the index.
    EXPECT_FATAL_LOGS(s.require_item(3, 0, {FIELD_INT}), "section t needs subsection 4");
    // "bare" has an empty template, so it has no field 0 at all.
    EXPECT_FATAL_LOGS(s.require_item(2, 0, {FIELD_BOOL}),
                      "section t, subsection bare needs field 0 of type BOOL");
}

}  // namespace
