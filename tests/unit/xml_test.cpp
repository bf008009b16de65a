// How configuration documents are read and printed: values keep their bytes,
// whether the file is UTF-8 or holds Latin-1 text as older builds wrote it.
#include <gtest/gtest.h>

#include <string>

#include "config_helpers.h"
#include "section.h"
#include "xml.h"

namespace {

// The text of <v> under the root of doc.
std::string value_of(TiXmlDocument &doc) {
    const TiXmlElement *v = doc.FirstChildElement("velkaro")->FirstChildElement("v");
    return v != nullptr && v->GetText() != nullptr ? v->GetText() : "";
}

TEST(Xml, ValuesKeepTheirBytes) {
    struct Case {
        const char *what;
        std::string file;
        std::string value;
    };
    const Case cases[] = {
        {"Latin-1 under a declaration without encoding",
         "<?xml version=\"1.0\" ?>\n<velkaro><v>Caf\xE9 Z\xFCrich</v><w>x</w></velkaro>\n", "Caf\xE9 Z\xFCrich"},
        {"Latin-1 before the end of its element", "<velkaro><v>\xE9</v><w>x</w></velkaro>", "\xE9"},
        {"UTF-8", "<?xml version=\"1.0\" ?>\n<velkaro><v>Caf\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5</v></velkaro>",
         "Caf\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5"},
        {"UTF-8 character references", "<velkaro><v>&#10003; &#x65E5;&#233;</v></velkaro>",
         "\xE2\x9C\x93 \xE6\x97\xA5\xC3\xA9"},
        {"a reference in a Latin-1 file is a Latin-1 byte", "<velkaro><v>\xE9&#233;</v></velkaro>",
         "\xE9\xE9"},
    };
    testcfg::TempDir dir;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        TiXmlDocument parsed;
        ASSERT_TRUE(xml_parse_text(&parsed, tc.file)) << parsed.ErrorDesc();
        EXPECT_EQ(tc.value, value_of(parsed));
        const std::string path = dir.file("c.xml");
        testcfg::write_file(path, tc.file);
        TiXmlDocument loaded;
        ASSERT_TRUE(xml_load_file(&loaded, path.c_str())) << loaded.ErrorDesc();
        EXPECT_EQ(tc.value, value_of(loaded));
        // Printed and read again: the same bytes.
        const std::string printed = xml_print(&loaded);
        EXPECT_NE(std::string::npos, printed.find("<v>" + tc.value + "</v>")) << printed;
        TiXmlDocument again;
        ASSERT_TRUE(xml_parse_text(&again, printed));
        EXPECT_EQ(tc.value, value_of(again));
    }
}

}  // namespace

namespace {

// A field written and read back through the printed document.
std::string through_document(const std::string &text) {
    Field f(true, "v", "V", "", text, FIELD_STRING, false);
    TiXmlDocument doc;
    TiXmlElement *root = new TiXmlElement("velkaro");
    doc.LinkEndChild(root);
    TiXmlElement *section = new TiXmlElement("s");
    root->LinkEndChild(section);
    f.save(section);
    TiXmlDocument again;
    EXPECT_TRUE(xml_parse_text(&again, xml_print(&doc)));
    XmlElement cursor(&again, "s");
    Field back(true, "v", "V", "", "", FIELD_STRING, false);
    back.load(cursor);
    return back.text;
}

}  // namespace

// Text that looks like a character reference, markup, control characters
// and line ends come back as they were typed.
TEST(Xml, FieldTextsSurviveSavingAndLoading) {
    for (const std::string &text : {std::string("a &#x41; b"), std::string("&#x3C;tag&#x3E; &amp; <b>"),
                                    std::string("line\nline\r\nend\t"), std::string("]]> &#x41;"),
                                    std::string("Caf\xC3\xA9 \xE2\x9C\x93")}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text, through_document(text));
    }
}
