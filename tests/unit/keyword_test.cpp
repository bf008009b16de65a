/*
 * Unit tests for the keyword filter section, which scores a response body against configured
 * entries and blocks the page once the total reaches a threshold. Each test builds a
 * keywords-filtering section from XML text made by entry, scored and configure, sets the response
 * Content-Type and bypass bits on one shared connection, then calls check, check_and_block,
 * keyword_buffcheck, or the processors and hooks tables. The fixture installs fresh global
 * TemplateSection and KeywordSection objects in SetUp and restores the saved template section in
 * TearDown. What the proxy sends goes to one end of a socket pair, and written() drains the other
 * end without blocking.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "keyword.h"
#include "processors.h"
#include "socket.h"
#include "templates.h"
#include "urlcommand.h"

namespace {

// Joins the source-directory macro with conf/ and the name, so conf("section.xml") gives the
// bundled section file under the source tree.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// One entry as field elements; the switches after them fill what an entry
// leaves out (the first element of a name counts).
std::string entry(const std::string &fields) {
    // The trailing enabled and score elements are defaults; since the first element of a name
    // counts, a caller's own score or enabled placed in fields wins over them.
    return "<keyword>" + fields + "<enabled>true</enabled><score>0</score></keyword>";
}

// For example scored("casino", 6) yields a pattern of casino and a score of 6, and the trailing
// score of 0 is ignored; an empty pattern still emits an empty pattern element.
std::string scored(const std::string &pattern, int score, const std::string &more = "") {
    return entry("<pattern>" + pattern + "</pattern><score>" + std::to_string(score) + "</score>" +
                 more);
}

// The bundled section file, the templates and keyword sections built from
// it, and a connection whose client is the near end of a socket pair and
// whose response is an HTML page.
class Keywords : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        // The section file is loaded before any section object is created, and a failure stops the
        // test with the loader's message.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The global template section is saved and replaced by an empty one, so templates loaded
        // by a test never reach the shared one; TearDown deletes the replacement and puts the
        // saved pointer back.
        saved_templates_ = template_section;
        template_section = new TemplateSection;
        // The fixture's section and the global keyword_section are the same object, so
        // reconfiguring one changes what the global-based calls see.
        section = keyword_section = new KeywordSection;
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn = connection_new();
        // fds[0] is owned through conn->client and deleted in TearDown, while fds[1] stays as peer
        // for reading what was sent.
        conn->client = new Socket(fds[0]);
        peer = fds[1];
        // The request URL a.test/page is what the score command's page names.
        conn->request = http_header_parse_request("GET http://a.test/page HTTP/1.1\r\nHost: a.test\r\n\r\n");
        ASSERT_NE(nullptr, conn->request);
        // The default response is HTML, so entries with no mimetype, or a text/html one, apply
        // unless a case changes it.
        response("text/html; charset=utf-8");
    }
    void TearDown() override {
        delete conn->client;
        // Each field freed here is nulled before connection_free, so that call is handed no
        // pointer already freed.
        conn->client = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        url_command_free(conn->commands);
        conn->commands = nullptr;
        connection_free(conn);
        close(peer);
        // The global is cleared before the object it points to is deleted, so it never dangles
        // between tests.
        keyword_section = nullptr;
        delete section;
        delete template_section;
        template_section = saved_templates_;
        ConfigTest::TearDown();
    }
    // Loads the section with its globals and entries.
    void configure(const std::vector<std::string> &entries, int threshold = 10,
                   const std::string &globals = "<enabled>true</enabled>") {
        // For example configure({}, 10) builds a document holding the globals followed by a
        // threshold of 10 and no entries.
        std::string text = "<velkaro><keywords-filtering>" + globals + "<threshold>" +
                           std::to_string(threshold) + "</threshold>";
        for (const std::string &e : entries) text += e;
        text += "</keywords-filtering></velkaro>";
        // The same section object is reloaded for every case row, so each row's entries and
        // threshold take effect.
        section->load(config_doc(text), 1);
    }
    // A response with the given Content-Type (null: none).
    void response(const char *type) {
        // The previous response is freed first, because this runs once in SetUp and again for
        // every case row.
        http_header_free(conn->response);
        std::string text = "HTTP/1.1 200 OK\r\n";
        if (type != nullptr) text += std::string("Content-Type: ") + type + "\r\n";
        conn->response = http_header_parse_response((text + "\r\n").c_str());
        ASSERT_NE(nullptr, conn->response);
    }
    void command(const char *name) {
        // Two zeroed pointer slots are allocated; only the first is filled, and TearDown frees the
        // list through url_command_free.
        conn->commands = static_cast<url_command_t **>(calloc(2, sizeof(url_command_t *)));
        conn->commands[0] = static_cast<url_command_t *>(calloc(1, sizeof(url_command_t)));
        conn->commands[0]->name = strdup(name);
    }
    // What the proxy wrote so far; send flushes before it returns.
    std::string written() {
        std::string out;
        char buf[4096];
        // MSG_DONTWAIT returns only data already queued; a return of 0 or -1 once the queue is
        // empty ends the loop, and the 10000 count bounds it.
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    std::string variable(const char *name) {
        auto it = conn->variables.find(name);
        // "(unset)" stands for a missing variable, and the case tables compare against that
        // string.
        return it == conn->variables.end() ? "(unset)" : it->second;
    }
    KeywordSection *section = nullptr;
    CONNECTION_T *conn = nullptr;
    int peer = -1;
    testcfg::TempDir dir;

private:
    TemplateSection *saved_templates_ = nullptr;
};

Filebuf *body_of(Filebuf &fb, const std::string &text) {
    // Add must return 1, and the buffer is returned so a call can pass it inline to check.
    EXPECT_EQ(1, fb.Add(text.data(), (int)text.size()));
    return &fb;
}

struct ScoreCase {
    const char *what;
    std::vector<std::string> entries;
    const char *content_type;  // null: the response has none
    std::string body;
    // When false, check receives a null buffer instead of a body.
    bool has_body;
    int bypass;
    int score;
};

TEST_F(Keywords, ScoresApplicableEntriesOnce) {
    const std::string html = "<mimetype>text/html</mimetype>";
    // Totals add each found entry once: casino and poker give 6 + 5 = 11, and casino with news
    // gives 6 - 4 = 2; an empty or uncompilable pattern always counts, so "nothing" still scores
    // 3. The NUL cases show the search covers the whole body size and that $ matches at its end.
    const ScoreCase cases[] = {
        {"two entries found", {scored("casino", 6), scored("poker", 5)}, "text/html",
         "<p>casino and poker</p>", true, 0, 11},
        {"found many times, counted once", {scored("casino", 6)}, "text/html",
         "casino casino casino casino", true, 0, 6},
        {"matched ignoring case", {scored("casino", 6)}, "text/html", "CaSiNo", true, 0, 6},
        {"one absent", {scored("casino", 6), scored("poker", 5)}, "text/html", "poker only", true, 0, 5},
        {"negative entry lowers", {scored("casino", 6), scored("news", -4)}, "text/html",
         "casino news", true, 0, 2},
        {"no pattern counts always", {scored("", 3), scored("casino", 6)}, "text/html", "nothing", true, 0, 3},
        {"pattern that does not compile counts always", {scored("(", 3)}, "text/html", "x", true, 0, 3},
        {"no body: every applicable entry counts", {scored("casino", 6), scored("poker", 5)},
         "text/html", "", false, 0, 11},
        {"type pattern never applies to an image", {scored("casino", 6, html)}, "image/png",
         "casino", true, 0, 0},
        {"type pattern applies to its type", {scored("casino", 6, html)}, "text/html; charset=x",
         "casino", true, 0, 6},
        {"^$ applies without Content-Type", {scored("casino", 6, "<mimetype>^$</mimetype>")}, nullptr,
         "casino", true, 0, 6},
        {"^$ does not apply with one", {scored("casino", 6, "<mimetype>^$</mimetype>")}, "text/html",
         "casino", true, 0, 0},
        {"disabled entry", {entry("<enabled>false</enabled><pattern>casino</pattern><score>6</score>")},
         "text/html", "casino", true, 0, 0},
        {"profile not held", {scored("casino", 6, "<profiles>staff</profiles>")}, "text/html",
         "casino", true, 0, 0},
        {"profile absent as asked", {scored("casino", 6, "<profiles>!staff</profiles>")}, "text/html",
         "casino", true, 0, 6},
        {"searched past a NUL byte", {scored("casino", 6)}, "text/html", std::string("a\0casino", 8), true, 0, 6},
        {"end of the body is the end of the text", {scored("casino$", 6)}, "text/html",
         std::string("\0a casino", 9), true, 0, 6},
        {"bypassed", {scored("casino", 6)}, "text/html", "casino", true, BYPASS_KEYWORD_FILTER, 0},
    };
    for (const ScoreCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.entries);
        response(tc.content_type);
        // The bypass bits are reset for every row because the connection is shared across rows.
        conn->bypass = (uint32_t)tc.bypass;
        if (!tc.has_body) {
            // With no body there is nothing to search, so each applicable entry counts, giving 6 +
            // 5 = 11.
            EXPECT_EQ(tc.score, section->check(conn, nullptr));
            continue;
        }
        const std::string &text = tc.body;
        Filebuf fb;
        body_of(fb, text);
        EXPECT_EQ(tc.score, section->check(conn, &fb));
        // The body must come back with the same size and bytes, so scoring leaves the buffer
        // untouched.
        ASSERT_EQ((int)text.size(), fb.size);
        EXPECT_EQ(0, std::memcmp(text.data(), fb.data, text.size()));
    }
}

TEST_F(Keywords, DisabledSectionScoresNothing) {
    // The threshold of 1 would be reached by the score of 6, so a result of 0 shows the disabled
    // flag alone stops scoring and matching.
    configure({scored("casino", 6)}, 1, "<enabled>false</enabled>");
    Filebuf fb;
    EXPECT_EQ(0, section->check(conn, body_of(fb, "casino")));
    EXPECT_FALSE(section->check_match(conn));
}

struct BlockCase {
    const char *what;
    int threshold;
    std::vector<std::string> entries;
    const char *body;
    int blocked;
    // The expected SCORE and REASON variables, or "(unset)" where the check must not set them.
    const char *score_var;
    const char *reason_var;
};

TEST_F(Keywords, BlocksAtThreshold) {
    // A total at or above the threshold blocks: 11 blocks at 10 and at 11 but not at 12, where
    // SCORE is still set to 11. A total of 0 blocks nothing and sets no SCORE even with a
    // threshold of 0, while -3 blocks against -5.
    const BlockCase cases[] = {
        {"over", 10, {scored("casino", 6), scored("poker", 5)}, "casino poker", 1, "11",
         "score: 11 exceeded threshold: 10"},
        {"exactly at it", 11, {scored("casino", 6), scored("poker", 5)}, "casino poker", 1, "11",
         "score: 11 exceeded threshold: 11"},
        {"below", 12, {scored("casino", 6), scored("poker", 5)}, "casino poker", 0, "11", "(unset)"},
        {"negative entry brings it below", 10, {scored("casino", 6), scored("poker", 5), scored("news", -2)},
         "casino poker news", 0, "9", "(unset)"},
        {"total 0 with threshold 0", 0, {scored("casino", 6), scored("news", -6)}, "casino news", 0,
         "(unset)", "(unset)"},
        {"total 0 with negative threshold", -5, {}, "casino", 0, "(unset)", "(unset)"},
        {"negative total over a negative threshold", -5, {scored("news", -3)}, "news", 1, "-3",
         "score: -3 exceeded threshold: -5"},
    };
    for (const BlockCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Variables and the log are cleared per row so a blocked row leaves nothing for the next.
        conn->variables.clear();
        conn->log.Reset();
        configure(tc.entries, tc.threshold);
        Filebuf fb;
        EXPECT_EQ(tc.blocked, section->check_and_block(conn, body_of(fb, tc.body)));
        EXPECT_EQ(tc.score_var, variable("SCORE"));
        EXPECT_EQ(tc.reason_var, variable("REASON"));
        const std::string out = written();
        if (tc.blocked) {
            EXPECT_EQ(std::to_string(tc.threshold), variable("THRESHOLD"));
            EXPECT_EQ("KeyWord Filter", variable("FILTER"));
            // The block page goes out as a 200 response at the very start of the output.
            EXPECT_EQ(0u, out.find("HTTP/1.1 200 ")) << out;
            EXPECT_NE(std::string::npos, out.find("Page Blocked")) << out;
            EXPECT_EQ("keyword-filter", conn->log.filter);
            // The log reason holds the score alone, while REASON holds the full sentence.
            EXPECT_EQ(tc.score_var, conn->log.reason);
            EXPECT_TRUE(testcfg::logged(std::string("blocked: score:") + tc.score_var +
                                        " threshold:" + std::to_string(tc.threshold)));
        } else {
            // When not blocked nothing is written and the log's filter keeps its "-" default.
            EXPECT_EQ("", out);
            EXPECT_EQ("(unset)", variable("FILTER"));
            EXPECT_EQ("-", conn->log.filter);
        }
    }
}

TEST_F(Keywords, OwnTemplateAndMissingTemplate) {
    std::string text = "<velkaro><templates><directory></directory><template><enabled>true</enabled>"
                       "<name>adult</name><file>" + dir.file("adult.html") + "</file>"
                       "<mimetype>text/html</mimetype><code>-1</code><type>file</type><parse>true</parse>"
                       "</template></templates></velkaro>";
    // With parse on, the placeholders are filled, so a score of 6 against a threshold of 5 renders
    // "scored 6 of 5".
    testcfg::write_file(dir.file("adult.html"), "scored @SCORE@ of @THRESHOLD@");
    template_section->load(config_doc(text), 1);

    configure({scored("casino", 6)}, 5, "<enabled>true</enabled><template>adult</template>");
    Filebuf fb;
    EXPECT_EQ(1, section->check_and_block(conn, body_of(fb, "casino")));
    const std::string out = written();
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 ")) << out;
    EXPECT_NE(std::string::npos, out.find("scored 6 of 5")) << out;

    // A page that does not exist sends nothing; the response is blocked all the same.
    configure({scored("casino", 6)}, 5, "<enabled>true</enabled><template>no-such-page</template>");
    // The buffer still holds "casino" from the first call, so the score is again 6 against 5.
    EXPECT_EQ(1, section->check_and_block(conn, &fb));
    EXPECT_EQ("", written());
    EXPECT_EQ("keyword-filter", conn->log.filter);
}

struct BufferCase {
    const char *what;
    std::vector<std::string> entries;
    const char *content_type;
    int bypass;
    int buffer;
};

TEST_F(Keywords, AsksForBufferingOnlyWhenAPatternMayLook) {
    const BufferCase cases[] = {
        {"pattern entry applies", {scored("casino", 6)}, "text/html", 0, 1},
        {"entry without pattern", {scored("", 6)}, "text/html", 0, 0},
        {"type does not apply", {scored("casino", 6, "<mimetype>^text/</mimetype>")}, "image/gif", 0, 0},
        {"no Content-Type, type pattern ^$", {scored("casino", 6, "<mimetype>^$</mimetype>")}, nullptr, 0, 1},
        {"profile not held", {scored("casino", 6, "<profiles>kids</profiles>")}, "text/html", 0, 0},
        {"bypassed", {scored("casino", 6)}, "text/html", BYPASS_KEYWORD_FILTER, 0},
        {"other bypass bits", {scored("casino", 6)}, "text/html", (int)~BYPASS_KEYWORD_FILTER, 1},
    };
    for (const BufferCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.entries);
        response(tc.content_type);
        conn->bypass = (uint32_t)tc.bypass;
        // The direct call and the buffer-decide stage must give the same answer for each row.
        EXPECT_EQ(tc.buffer, keyword_buffcheck(conn, nullptr));
        EXPECT_EQ(tc.buffer, processors.Execute(STAGE_BUFFER_DECIDE, conn, nullptr));
    }
}

TEST_F(Keywords, ResponseCheckRunsAtStageTwo) {
    configure({scored("casino", 6)}, 5);
    Filebuf fb;
    // A score of 6 against a threshold of 5 makes the response-check stage report the block.
    EXPECT_EQ(1, processors.Execute(STAGE_RESPONSE_CHECK, conn, body_of(fb, "casino")));
    EXPECT_EQ("keyword-filter", conn->log.filter);
}

TEST_F(Keywords, ScoreCommandAnswersInsteadOfTheResponse) {
    configure({scored("casino", 6)}, 100);
    Filebuf fb;
    body_of(fb, "casino");
    // Without the command the hook leaves the response alone.
    EXPECT_EQ(0, hooks.Execute(HOOK_BEFORE_FILTER, conn, &fb));
    EXPECT_EQ("", written());

    command("score");
    const int answered = keyword_prerespmod(conn, &fb);
    const std::string out = written();
    // It ends the request exactly when a page went out in its place.
    EXPECT_EQ(answered == 1, !out.empty()) << out;
    if (answered == 1) {
        EXPECT_NE(std::string::npos, out.find("Keyword score for a.test/page")) << out;
        EXPECT_NE(std::string::npos, out.find(">6<")) << out;
    }
    // The body keeps its 6 bytes of "casino" whatever the command did.
    EXPECT_EQ(6, fb.size);
}

TEST_F(Keywords, BundledEntriesBlockNothing) {
    // Under the bundled configuration no buffering is asked for and a body of common gambling
    // words is not blocked.
    ASSERT_EQ(1, config_load(3, conf("velkaro.xml").c_str()));
    Filebuf fb;
    EXPECT_EQ(0, keyword_buffcheck(conn, nullptr));
    EXPECT_EQ(0, section->check_and_block(conn, body_of(fb, "casino poker roulette")));
    EXPECT_EQ("", written());
}

}  // namespace
