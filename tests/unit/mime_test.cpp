/*
 * Tests the MIME filter section's decisions, its blocking of responses and its diagnostic pages,
 * on a connection provided by testfilters::FilterTest. The fixture swaps the global mime_section
 * for a fresh section and restores the old pointer on teardown. content_type sets the server's
 * response headers, configure builds a mime-filtering XML configuration from policy, rule and
 * template strings and loads it, and decision turns check's result into "pass", "default" or the
 * deciding rule's comment. Table cases call content_type before configure on every loop so that
 * both the response and the rules are rebuilt per case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filebuf.h"
#include "filters_helpers.h"
#include "mime.h"

namespace {

class MimeFilter : public testfilters::FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        // The global points at the test's section while the test runs, so any code that reads
        // mime_section sees the test's rules.
        saved_ = mime_section;
        section = mime_section = new MimeSection;
        content_type("image/gif");
    }
    void TearDown() override {
        // The section is deleted before the global gets its old value back, so the global never
        // points at a freed section.
        delete section;
        mime_section = saved_;
        FilterTest::TearDown();
    }
    // A response with this Content-Type; null: none.
    void content_type(const char *type) {
        // The response has headers only; Content-Length is never matched by a body.
        std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n";
        if (type != nullptr) text += std::string("Content-Type: ") + type + "\r\n";
        response(text + "\r\n");
    }
    // Each rule is a run of field elements; the flag after it only fills a gap.
    void configure(int policy, const std::vector<std::string> &allow,
                   const std::vector<std::string> &deny, const std::string &page = "",
                   bool enabled = true) {
        // In the cases below, policy 0 lets a response through unless a deny rule matches, and
        // policy 1 refuses it unless an allow rule matches.
        std::string text = "<velkaro><mime-filtering><enabled>" + std::string(enabled ? "true" : "false") +
                           "</enabled><policy>" + std::to_string(policy) + "</policy><template>" + page +
                           "</template>";
        for (const std::string &r : allow) text += "<allow>" + r + "<enabled>true</enabled></allow>";
        for (const std::string &r : deny) text += "<deny>" + r + "<enabled>true</enabled></deny>";
        text += "</mime-filtering></velkaro>";
        section->load(config_doc(text), 1);
    }
    std::string decision() {
        // The read guard is held while check runs and while its returned rule is read.
        SectionReadGuard g(*section);
        const Mime *rule = section->check(conn);
        // Comparing against the address of default_rule separates a policy refusal from a refusal
        // by a listed rule.
        return rule == nullptr ? "pass" : rule == &section->default_rule ? "default" : rule->comment;
    }
    MimeSection *section = nullptr;

private:
    MimeSection *saved_ = nullptr;
};

struct MimeCase {
    const char *what;
    int policy;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    const char *type;  // response Content-Type, null for none
    const char *expected;
};

TEST_F(MimeFilter, PolicyAndListsDecide) {
    const std::string images = "<comment>images</comment><mimetype>image/</mimetype>";
    // The cases show that type matching ignores case and parameters, and that a rule with a
    // mimetype pattern never matches without a Content-Type. A rule without one matches anyway,
    // and a pattern that does not compile counts as no pattern. Under policy 0 a matching allow
    // overrides a deny; under policy 1 a matching deny overrides an allow.
    const MimeCase cases[] = {
        {"allow policy, no rules", 0, {}, {}, "image/gif", "pass"},
        {"deny policy, no rules", 1, {}, {}, "image/gif", "default"},
        {"deny by type", 0, {}, {images}, "image/gif", "images"},
        {"capitals and parameters", 0, {}, {images}, "IMAGE/PNG; name=x", "images"},
        {"other type passes", 0, {}, {images}, "text/html", "pass"},
        {"type pattern needs a Content-Type", 0, {}, {images}, nullptr, "pass"},
        {"no type pattern refuses without Content-Type", 0, {}, {"<comment>any</comment>"}, nullptr, "any"},
        {"deny and allow match: passes", 0, {"<host>example</host>"}, {images}, "image/gif", "pass"},
        {"allow admits", 1, {"<mimetype>^text/</mimetype>"}, {}, "text/html", "pass"},
        {"allow misses", 1, {"<mimetype>^text/</mimetype>"}, {}, "image/gif", "default"},
        {"allow and deny match: refused", 1, {"<mimetype>^text/</mimetype>"},
         {"<comment>cart</comment><path>cart</path>"}, "text/html", "cart"},
        {"host pattern", 0, {}, {"<comment>h</comment><host>EXAMPLE\\.com$</host>"}, "text/html", "h"},
        {"path pattern misses", 0, {}, {"<comment>p</comment><path>^/other</path>"}, "text/html", "pass"},
        {"first enabled deny counts", 0, {},
         {"<comment>off</comment><enabled>false</enabled>", "<comment>one</comment>", "<comment>two</comment>"},
         "text/html", "one"},
        {"profile condition", 0, {}, {"<comment>s</comment><profiles>staff</profiles>"}, "text/html", "pass"},
        {"broken pattern counts as absent", 0, {}, {"<comment>b</comment><mimetype>(</mimetype>"}, nullptr, "b"},
    };
    for (const MimeCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case sets the response before loading its rules, so no case inherits the previous
        // one's Content-Type.
        content_type(tc.type);
        configure(tc.policy, tc.allow, tc.deny);
        EXPECT_EQ(tc.expected, decision());
    }
}

TEST_F(MimeFilter, DisabledOrBypassedPasses) {
    configure(1, {}, {}, "", false);
    // With filtering disabled, check_and_block returns 1, meaning the response goes on, even under
    // policy 1.
    EXPECT_EQ(1, section->check_and_block(conn));
    configure(1, {}, {});
    conn->bypass = BYPASS_MIME_FILTER;
    EXPECT_EQ(1, section->check_and_block(conn));
    // Bypass also makes the check page report no deciding rule, and no reply is sent and nothing
    // is logged.
    std::unique_ptr<Filebuf> page = section->check_page(conn);
    EXPECT_NE(std::string::npos, std::string(page->data, page->size).find(">None<"));
    EXPECT_EQ("", reply().head);
    EXPECT_FALSE(testcfg::logged("blocked:"));
}

struct BlockCase {
    const char *what;
    int policy;
    std::vector<std::string> deny;
    const char *section_page;
    const char *type;
    const char *body;      // the page sent
    const char *variable;  // MIME
    const char *reason;    // access-log reason and log line
};

TEST_F(MimeFilter, BlockSendsPageAndFillsLog) {
    // @FILTER@ and @MIME@ are filled from the connection's FILTER and MIME variables when a
    // template page is sent.
    page_template("rulepage", "rule @FILTER@ @MIME@");
    page_template("sectionpage", "section @FILTER@ @MIME@");
    // Page choice runs from rule template to section template to the built-in page. Without a
    // Content-Type, the page variable reads "(UNKNOWN)" while the log reason reads "(none)". The
    // empty deny rule {""} has no conditions and so matches anything.
    const BlockCase cases[] = {
        {"built-in page", 1, {}, "", "image/gif", "Page Blocked", "image/gif", "image/gif"},
        {"section page", 1, {}, "sectionpage", "image/gif", "section MiMe Filter image/gif", "image/gif", "image/gif"},
        {"rule page", 0, {"<mimetype>gif</mimetype><template>rulepage</template>"}, "sectionpage",
         "image/gif", "rule MiMe Filter image/gif", "image/gif", "image/gif"},
        {"no Content-Type", 0, {""}, "sectionpage", nullptr, "section MiMe Filter (UNKNOWN)", "(UNKNOWN)",
         "(none)"},
    };
    for (const BlockCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        content_type(tc.type);
        // The connection's log is reused across cases and must be cleared so that each case's
        // filter and reason are its own.
        conn->log.Reset();
        configure(tc.policy, {}, tc.deny, tc.section_page);
        EXPECT_EQ(0, section->check_and_block(conn));
        testfilters::Reply r = reply();
        EXPECT_EQ(200, r.status);
        EXPECT_NE(std::string::npos, r.body.find(tc.body)) << r.body;
        EXPECT_EQ("MiMe Filter", conn->variables["FILTER"]);
        EXPECT_EQ(tc.variable, conn->variables["MIME"]);
        EXPECT_EQ("mime-filter", conn->log.filter);
        EXPECT_EQ(tc.reason, conn->log.reason);
        const std::string line = std::string("blocked: mime-type ") + tc.reason +
                                 " from www.example.com/shop/cart.html";
        EXPECT_TRUE(testcfg::logged(line)) << line;
        // The server's response stays for the handler to finish.
        ASSERT_NE(nullptr, conn->response);
        EXPECT_EQ(200, conn->response->code);
    }
}

TEST_F(MimeFilter, BlockWithMissingTemplateStillRefuses) {
    // A template that does not exist still refuses the response and fills the log, but no reply is
    // sent.
    configure(1, {}, {}, "no-such-page");
    EXPECT_EQ(0, section->check_and_block(conn));
    EXPECT_EQ("", reply().head);
    EXPECT_EQ("mime-filter", conn->log.filter);
}

TEST_F(MimeFilter, CheckPageShowsDecidingRule) {
    configure(0, {}, {"<comment>No images</comment><mimetype>^image/</mimetype>"});
    std::unique_ptr<Filebuf> page = section->check_page(conn);
    std::string text(page->data, page->size);
    EXPECT_NE(std::string::npos,
              text.find("<title>MIME filter match for www.example.com/shop/cart.html</title>"));
    EXPECT_NE(std::string::npos, text.find("<td>No images</td>"));
    EXPECT_NE(std::string::npos, text.find("<td>^image/</td>"));
    // The clone link escapes its ampersands as &amp; because it sits inside HTML.
    EXPECT_NE(std::string::npos,
              text.find("http://velkaro.proxy/config?section=mime-filtering&amp;subsection=deny&amp;confirm=clone"));
    // rfind landing exactly at size minus the tail's length proves the closing markup ends the
    // page.
    EXPECT_EQ(text.size() - strlen("</table></td></tr> </table></body></html>\n"),
              text.rfind("</table></td></tr> </table></body></html>\n"));

    configure(1, {}, {});
    page = section->check_page(conn);
    // Under policy 1 with no rules, the page names the policy as the deciding reason.
    EXPECT_NE(std::string::npos, std::string(page->data, page->size).find("Policy: no allow rule matches"));

    // check_show returns 1 after sending the page as a reply that caches must not store.
    EXPECT_EQ(1, section->check_show(conn));
    testfilters::Reply r = reply();
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.head.find("Cache-Control: no-store"));
    EXPECT_NE(std::string::npos, r.body.find("MIME filter match for"));
}

}  // namespace
