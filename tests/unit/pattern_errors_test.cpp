/*
 * Tests that each section rejects an entry whose pattern field does not compile. The sections are
 * built from the bundled section file, and each checked field is named by a subsection index and a
 * field index. For each field, an empty Item is built from the subsection and the field text is
 * changed. The test compares the errors that item_pattern_errors reports: one message for a broken
 * pattern, none for a valid or empty one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "config_helpers.h"
#include "cookies.h"
#include "general.h"
#include "headerfilter.h"
#include "keyword.h"
#include "mime.h"
#include "prefetch.h"
#include "profiles.h"
#include "section.h"
#include "urlfilter.h"

namespace {

// Every section that compiles a pattern from an entry's field refuses an
// entry whose pattern cannot compile: compiled as the section's rules
// compile it, it would count as absent and match everything.
class PatternErrors : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        // Sections take their subsection and field layout from this file, so it must load before
        // any section is built.
        ASSERT_TRUE(section_file_load((std::string(VELKARO_SOURCE_DIR) + "/conf/section.xml").c_str(), error))
            << error;
    }
};

// One pattern field to check: a label for traces, a factory for the section, the subsection index
// and the field index in that subsection's items.
struct PatternField {
    const char *what;
    std::function<std::unique_ptr<Section>()> make;
    size_t list;
    size_t field;
};

// Lets the table hold a plain factory for each section type.
template <typename S>
std::unique_ptr<Section> make() {
    return std::make_unique<S>();
}

TEST_F(PatternErrors, EveryPatternFieldOfAnEntryIsCheckedAsItsRuleCompilesIt) {
    const PatternField fields[] = {
        {"url filter host", make<FilterSection>, FILTER_DENY, FILTER_RULE_HOST},
        {"url filter path", make<FilterSection>, FILTER_ALLOW, FILTER_RULE_PATH},
        {"header filter name", make<HeaderSection>, 0, HEADER_RULE_NAME},
        {"cookie domain", make<CookieSection>, 0, COOKIE_DOMAIN},
        {"content type mimetype", make<MimeSection>, MIME_DENY, MIME_RULE_MIMETYPE},
        {"content type host", make<MimeSection>, MIME_ALLOW, MIME_RULE_HOST},
        {"content type path", make<MimeSection>, MIME_DENY, MIME_RULE_PATH},
        {"keyword mimetype", make<KeywordSection>, 0, KEYWORD_RULE_MIMETYPE},
        {"keyword keyword", make<KeywordSection>, 0, KEYWORD_RULE_KEYWORD},
        {"profile protocol", make<ProfileSection>, 0, PROFILE_PROTOCOL},
        {"profile host", make<ProfileSection>, 0, PROFILE_HOST},
        {"profile path", make<ProfileSection>, 0, PROFILE_PATH},
        {"profile mimetype", make<ProfileSection>, 0, PROFILE_MIMETYPE},
        {"profile proxy host", make<ProfileSection>, 0, PROFILE_PROXY_HOST},
        {"profile request header", make<ProfileSection>, 0, PROFILE_REQUEST_HEADER},
        {"profile response header", make<ProfileSection>, 0, PROFILE_RESPONSE_HEADER},
        {"general encode mime", make<GeneralSection>, 0, GENERAL_ENCODEMIME},
        {"prefetch pattern", make<PrefetchSection>, 0, PREFETCH_PATTERN},
    };
    for (const PatternField &c : fields) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Section> section = c.make();
        ASSERT_LT(c.list, section->subsections.size());
        // A fresh entry built from the subsection's field layout, so every field exists and starts
        // empty.
        Item entry(section->subsections[c.list], nullptr);
        ASSERT_LT(c.field, entry.fields.size());
        // The field's comment is the label that starts the error message.
        const std::string label = entry.fields[c.field].comment;

        // The unclosed bracket makes PCRE fail at offset 10, which is the full length of the
        // ten-character text.
        entry.fields[c.field].text = "([unclosed";
        // The expected message combines the field label, the quoted pattern and PCRE's own error
        // text.
        const StringList refused = {label + ": the pattern \"([unclosed\" does not compile: missing "
                                            "terminating ] for character class at offset 10"};
        EXPECT_EQ(refused, section->item_pattern_errors(entry));

        // Case-insensitive through the same interface: a pattern PCRE takes
        // is no error, nor is an empty field.
        entry.fields[c.field].text = "^Ok(a|b)$";
        // A valid pattern with an alternation produces no error, and neither does an empty field.
        EXPECT_TRUE(section->item_pattern_errors(entry).empty());
        entry.fields[c.field].text = "";
        EXPECT_TRUE(section->item_pattern_errors(entry).empty());
    }
}

}  // namespace
