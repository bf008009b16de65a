#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>

#include "config_helpers.h"
#include "connection.h"
#include "ftpsettings.h"
#include "general.h"

namespace {

std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The bundled section file, or a variant of it made by replacing one text.
class Settings : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        sections = testcfg::read_file(conf("section.xml"));
        ASSERT_FALSE(sections.empty());
        use_sections(sections);
    }
    void use_variant(const std::string &from, const std::string &to) {
        std::string text = sections;
        size_t at = text.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        use_sections(text.replace(at, from.size(), to));
    }
    std::string sections;
};

class GeneralSettings : public Settings {};
class FtpSettings : public Settings {};

// A rule with the given fields; the first element of a name counts, so the
// defaults after them fill only what they leave out (a size or a flag that
// is missing does not fit).
std::string rule(const std::string &fields) {
    return "<rule>" + fields +
           "<enabled>true</enabled><maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer>"
           "<compressout>false</compressout><compressin>false</compressin>"
           "<xforwardedfor>false</xforwardedfor><via>false</via></rule>";
}

TEST_F(GeneralSettings, DefaultsWithoutDecidingRule) {
    GeneralSection g;
    const std::string configs[] = {
        "",
        "<velkaro><general>" +
            rule("<enabled>false</enabled><timeout>5</timeout><maxdbuffer>1</maxdbuffer>"
                 "<cportrange>443</cportrange><via>true</via>") +
            "</general></velkaro>",
    };
    for (const std::string &c : configs) {
        SCOPED_TRACE(c);
        if (!c.empty()) g.load(config_doc(c), 1);
        EXPECT_EQ(60, g.ctimeout_get(nullptr));
        EXPECT_EQ(60, g.timeout_get(nullptr));
        EXPECT_EQ(60, g.keeptimeout_get(nullptr));
        EXPECT_EQ(0u, g.maxdbuffer_get(nullptr));
        EXPECT_EQ(0u, g.maxubuffer_get(nullptr));
        EXPECT_EQ(0, g.bufferwait_get(nullptr));
        EXPECT_EQ(0, g.compressout_get(nullptr));
        EXPECT_EQ(0, g.compressin_get(nullptr));
        EXPECT_EQ(0, g.xforwardedfor_get(nullptr));
        EXPECT_EQ(0, g.via_get(nullptr));
        EXPECT_TRUE(g.cportrange_check(nullptr, 25));
        EXPECT_FALSE(g.encodemime_check(nullptr, "text/html"));
    }
}

// What one request may hold: the rule's own bound when switched on, else 16
// download buffer limits, never under 64M.
TEST_F(GeneralSettings, MemoryPerRequestFollowsTheBufferLimitUnlessSet) {
    struct Case {
        const char *fields;  // "" for no rule at all
        int64_t bound;
    } cases[] = {
        {"", 64LL << 20},
        {"<maxdbuffer>2M</maxdbuffer>", 64LL << 20},
        {"<maxdbuffer>8M</maxdbuffer>", 128LL << 20},
        {"<maxdbuffer>8M</maxdbuffer><maxmemory active=\"false\">100M</maxmemory>", 128LL << 20},
        {"<maxmemory active=\"true\">100M</maxmemory>", 100LL << 20},
        {"<maxdbuffer>8M</maxdbuffer><maxmemory active=\"true\">1M</maxmemory>", 64LL << 20},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.fields);
        GeneralSection g;
        if (tc.fields[0] != '\0')
            g.load(config_doc("<velkaro><general>" + rule(tc.fields) + "</general></velkaro>"), 1);
        EXPECT_EQ(tc.bound, g.maxmemory_get(nullptr));
    }
}

// The one time-out getter: each kind from the deciding rule, the wait for
// a request header by whether the connection served one already, and the
// default before the section exists.
TEST_F(GeneralSettings, TimeoutGetterPicksByKind) {
    struct Restore {
        GeneralSection *saved = general_section;
        CONNECTION_T *conn = connection_new();
        ~Restore() {
            general_section = saved;
            connection_free(conn);
        }
    } r;
    general_section = nullptr;
    for (GeneralTimeout t : {GENERAL_TIMEOUT_IO, GENERAL_TIMEOUT_CONNECT, GENERAL_TIMEOUT_KEEPALIVE,
                             GENERAL_TIMEOUT_REQUEST})
        EXPECT_EQ(GENERAL_TIMEOUT_DEFAULT, general_timeout_get(r.conn, t));
    EXPECT_EQ(0, general_linelength_get());

    GeneralSection g;
    g.load(config_doc("<velkaro><general>" +
                      rule("<ctimeout>3</ctimeout><timeout>11</timeout><keeptimeout>4</keeptimeout>") +
                      "</general></velkaro>"),
           1);
    general_section = &g;
    struct Case {
        GeneralTimeout which;
        int requests;
        int seconds;
    } cases[] = {{GENERAL_TIMEOUT_IO, 0, 11},        {GENERAL_TIMEOUT_CONNECT, 0, 3},
                 {GENERAL_TIMEOUT_KEEPALIVE, 0, 4},  {GENERAL_TIMEOUT_REQUEST, 0, 11},
                 {GENERAL_TIMEOUT_REQUEST, 2, 4}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.which) + " after " + std::to_string(tc.requests));
        r.conn->requests = tc.requests;
        EXPECT_EQ(tc.seconds, general_timeout_get(r.conn, tc.which));
    }
    EXPECT_EQ(g.linelength_get(), general_linelength_get());
}

TEST_F(GeneralSettings, GlobalsFromSectionFileThenConfiguration) {
    GeneralSection g;
    EXPECT_EQ("localhost", g.hostname_copy());
    EXPECT_EQ("/tmp", *g.temp_directory);
    EXPECT_EQ(80, g.linelength_get());
    EXPECT_EQ(64, g.poolsize_get());
    EXPECT_EQ(30, g.pooltimeout_get());
    g.load(config_doc("<velkaro><general><hostname>proxy.test</hostname><tempdir>/var/tmp</tempdir>"
                      "<linelength>100</linelength><poolsize>5</poolsize><pooltimeout>7</pooltimeout>"
                      "</general></velkaro>"),
           1);
    EXPECT_EQ("proxy.test", g.hostname_copy());
    EXPECT_EQ("/var/tmp", *g.temp_directory);
    EXPECT_EQ(100, g.linelength_get());
    EXPECT_EQ(5, g.poolsize_get());
    EXPECT_EQ(7, g.pooltimeout_get());
}

TEST_F(GeneralSettings, FirstEnabledRuleDecidesEveryValue) {
    GeneralSection g;
    g.load(config_doc("<velkaro><general>" +
                      rule("<enabled>false</enabled><timeout>1</timeout>") +
                      rule("<comment>A</comment><ctimeout>3</ctimeout><timeout>11</timeout>"
                           "<keeptimeout>4</keeptimeout><maxdbuffer>2M</maxdbuffer>"
                           "<maxubuffer>64k</maxubuffer><bufferwait>9</bufferwait>"
                           "<cportrange>443</cportrange><encodemime>^text/</encodemime>"
                           "<compressout>true</compressout><compressin>true</compressin>"
                           "<xforwardedfor>true</xforwardedfor><via>false</via>") +
                      rule("<timeout>22</timeout><via>true</via><cportrange></cportrange>") +
                      "</general></velkaro>"),
           1);
    EXPECT_EQ(3, g.ctimeout_get(nullptr));
    EXPECT_EQ(11, g.timeout_get(nullptr));
    EXPECT_EQ(4, g.keeptimeout_get(nullptr));
    EXPECT_EQ(2097152u, g.maxdbuffer_get(nullptr));
    EXPECT_EQ(65536u, g.maxubuffer_get(nullptr));
    EXPECT_EQ(9, g.bufferwait_get(nullptr));
    EXPECT_EQ(1, g.compressout_get(nullptr));
    EXPECT_EQ(1, g.compressin_get(nullptr));
    EXPECT_EQ(1, g.xforwardedfor_get(nullptr));
    // The deciding rule's 0 stands even though a later rule says 1.
    EXPECT_EQ(0, g.via_get(nullptr));
    EXPECT_TRUE(g.cportrange_check(nullptr, 443));
    EXPECT_FALSE(g.cportrange_check(nullptr, 8443));
    EXPECT_TRUE(g.encodemime_check(nullptr, "TEXT/html"));
    EXPECT_FALSE(g.encodemime_check(nullptr, "image/png"));
    EXPECT_FALSE(g.encodemime_check(nullptr, nullptr));
}

TEST_F(GeneralSettings, EmptyOrBrokenPatternsAndPorts) {
    struct Case {
        const char *fields;
        int port;
        bool port_ok;
        bool compress;
        const char *logs;
    };
    const Case cases[] = {
        {"<cportrange></cportrange><encodemime></encodemime><compressout>true</compressout>", 8443,
         true, false, nullptr},
        {"<cportrange>1-1024,8080</cportrange><encodemime>(</encodemime>", 8080, true, false,
         "failed to compile regular expression"},
        {"<cportrange>1-1024,8080</cportrange><encodemime>html</encodemime>", 8081, false, true,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        testcfg::log_reset();
        GeneralSection g;
        g.load(config_doc("<velkaro><general>" + rule(c.fields) + "</general></velkaro>"), 1);
        EXPECT_EQ(c.port_ok, g.cportrange_check(nullptr, c.port));
        EXPECT_EQ(c.compress, g.encodemime_check(nullptr, "text/html"));
        if (c.logs != nullptr) {
            EXPECT_TRUE(testcfg::logged(c.logs)) << testcfg::log_text();
        }
    }
}

TEST_F(GeneralSettings, GettersSeeOldOrNewRulesDuringReload) {
    GeneralSection g;
    TiXmlDocument *a = config_doc("<velkaro><general>" + rule("<timeout>1</timeout><cportrange>1</cportrange>") +
                                  "</general></velkaro>");
    TiXmlDocument *b = config_doc("<velkaro><general>" + rule("<timeout>2</timeout><cportrange>2</cportrange>") +
                                  "</general></velkaro>");
    g.load(a, 1);
    std::atomic<bool> mixed{false};
    std::thread reader([&] {
        for (int i = 0; i < 2000; i++) {
            SectionReadGuard lock(g);
            const General *r = g.find(nullptr);
            if (r == nullptr || !r->cportrange.has(r->timeout)) mixed = true;
        }
    });
    for (int i = 0; i < 200; i++) g.load(i % 2 ? a : b, 1);
    reader.join();
    EXPECT_FALSE(mixed);
}

TEST_F(GeneralSettings, SectionFileMustHoldWhatTheCodeReads) {
    use_variant("<type>INT</type>\n                <desc>Where text", "<type>STRING</type>\n<desc>x");
    EXPECT_FATAL_LOGS(GeneralSection(), "section general needs global field 2 of type INT");
    use_variant("<template>rule</template>", "<template>none</template>");
    EXPECT_FATAL_LOGS(GeneralSection(), "section general, subsection rule needs field 0 of type INT or BOOL");
    size_t from = sections.find("<subsection>"), to = sections.find("</subsection>");
    ASSERT_LT(from, to);
    use_sections(std::string(sections).erase(from, to + strlen("</subsection>") - from));
    EXPECT_FATAL_LOGS(GeneralSection(), "section general needs subsection 1");
}

TEST_F(FtpSettings, DefaultsThenLoadedValues) {
    FtpSection f;
    EXPECT_EQ(1, f.passive_get());
    EXPECT_EQ(60, f.timeout_get());
    EXPECT_EQ(0, f.sortorder_get());
    EXPECT_EQ(1, f.sortfield_get());
    EXPECT_EQ("anonymous", *f.user);
    f.load(config_doc("<velkaro><ftp><passive>false</passive><timeout>5</timeout><user>bob</user>"
                      "<password>pw</password><sortorder>1</sortorder><sortfield>3</sortfield>"
                      "</ftp></velkaro>"),
           1);
    EXPECT_EQ(0, f.passive_get());
    EXPECT_EQ(5, f.timeout_get());
    EXPECT_EQ(1, f.sortorder_get());
    EXPECT_EQ(3, f.sortfield_get());
    SectionReadGuard g(f);
    EXPECT_EQ("bob", *f.user);
    EXPECT_EQ("pw", *f.password);
}

TEST_F(FtpSettings, SectionFileMustHoldWhatTheCodeReads) {
    use_variant("<user n=\"2\">\n                <comment>Login name</comment>\n                <value>anonymous</value>\n                <type>STRING</type>",
                "<user n=\"2\">\n<comment>Login name</comment>\n<value>7</value>\n<type>INT</type>");
    EXPECT_FATAL_LOGS(FtpSection(), "section ftp needs global field 2 of type STRING");
}

}  // namespace
