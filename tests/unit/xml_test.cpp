// How configuration documents are read and printed: values keep their bytes,
// whether the file is UTF-8 or holds Latin-1 text as older builds wrote it.
#include <gtest/gtest.h>

#include <string>

#include "config_helpers.h"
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
