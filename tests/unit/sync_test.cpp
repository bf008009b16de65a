/*
 * Tests loading, saving, exporting and synchronising the proxy configuration against the bundled
 * section file. The Sync fixture loads section.xml first, then constructs every configuration
 * section, keeping pointers only to the general and ftp sections for its checks. Each test drives
 * config_load with a mode and a path, or config_save or config_xml_export. It then inspects
 * section values, the global document pointer, documentsynctime and the log that testcfg captures.
 * SetUp clears that log, so a test sees only the lines written after construction.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "config_helpers.h"
#include "cookies.h"
#include "dnsbl.h"
#include "prefetch.h"
#include "external.h"
#include "ftpsettings.h"
#include "general.h"
#include "headerfilter.h"
#include "mime.h"
#include "keyword.h"
#include "limits_section.h"
#include "profiles.h"
#include "redirect.h"
#include "sync.h"
#include "templates.h"
#include "urlbl.h"
#include "urlfilter.h"
#include "vornics.h"

namespace {

// Builds a path under the source tree's conf directory; for example, conf("section.xml") gives
// VELKARO_SOURCE_DIR followed by "/conf/section.xml".
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The flags and sizes a rule must carry (a missing one does not fit).
const std::string kFlags = "<compressout>false</compressout><compressin>false</compressin>"
                           "<xforwardedfor>false</xforwardedfor><via>false</via>";

// The bundled section file with the sections built from it.
class Sync : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        // The section file has to be loaded before any section is constructed; a failure stops the
        // test here and prints the loader's message.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The sections other than general and ftp are created without keeping a pointer, because
        // the tests read values only from those two.
        new AccessSection;
        general = new GeneralSection;
        new TemplateSection;
        new CookieSection;
        new VORNICS_Section;
        new ExternalSection;
        ftp = new FtpSection;
        new ProfileSection;
        new RedirectSection;
        new FilterSection;
        new HeaderSection;
        new MimeSection;
        new KeywordSection;
        new LimitSection;
        new ClamAVSection;
        new DnsblSection;
        new URLBLSection;
        new CacheSection;
        new PrefetchSection;
        // Starts every test from a sync time of zero, so LoadModesAndModificationTime can see a
        // load raise it.
        documentsynctime = 0;
        // Creating the sections logs (the score cache's line): the tests see
        // only their own lines.
        testcfg::log_reset();
    }
    // Counts the rule elements the general section holds, reading the vector under its read guard;
    // the int cast lets the result compare with plain integer literals.
    int rules() {
        SectionReadGuard g(*general);
        return (int)general->rules.size();
    }
    // Names in the test directory, sorted, to see that saving leaves
    // nothing behind.
    std::string listing() {
        // A std::set sorts the names, so the listing does not depend on readdir order; skipping
        // names that start with '.' drops "." and "..".
        std::set<std::string> names;
        DIR *d = opendir(dir.path().c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
        std::string out;
        // Each name is followed by one space, as in "a.xml b.xml ", which is why expected listings
        // end with a space.
        for (const std::string &n : names) out += n + " ";
        return out;
    }
    GeneralSection *general = nullptr;
    FtpSection *ftp = nullptr;
    testcfg::TempDir dir;
};

// Mode 3 loads the bundled file, and saving it again must reproduce it byte for byte.
TEST_F(Sync, BundledConfigurationRoundTrips) {
    ASSERT_EQ(1, config_load(3, conf("velkaro.xml").c_str()));
    EXPECT_EQ("localhost", general->hostname_copy());
    EXPECT_EQ(1, rules());
    EXPECT_EQ(1, ftp->passive_get());
    std::string out = dir.file("out.xml");
    ASSERT_TRUE(config_save(out.c_str()));
    EXPECT_EQ(testcfg::read_file(conf("velkaro.xml")), testcfg::read_file(out));
}

// The input mixes a comment before the root, an unknown top-level element, an unknown element
// inside general, entities, uppercase TRUE, an empty profile entry and odd sizes. The first save
// normalises it, and the test then checks that a second load and save does not change that text.
TEST_F(Sync, SavedConfigurationSavesAgainIdentically) {
    std::string odd = dir.file("odd.xml");
    testcfg::write_file(odd,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- kept -->\n"
                        "<velkaro><zzz><anything at=\"1\">x</anything></zzz>"
                        "<general><hostname>  a&amp;b&lt;c&gt;\"d'  </hostname><stray>1</stray>"
                        "<linelength>72</linelength>"
                        "<rule><enabled>TRUE</enabled><comment>tab\there</comment>"
                        "<profiles>a,,!b</profiles><maxdbuffer>-1</maxdbuffer><maxubuffer>4g</maxubuffer>"
                        "<cportrange> 443,8000-8080</cportrange><encodemime/>" + kFlags + "</rule>"
                        "<rule><enabled>false</enabled><maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer>" +
                            kFlags + "</rule>"
                        "</general></velkaro>\n");
    // Entities are decoded and the surrounding spaces are kept: "&amp;b&lt;c&gt;" reads as
    // "&b<c>".
    ASSERT_EQ(1, config_load(3, odd.c_str()));
    EXPECT_EQ("  a&b<c>\"d'  ", general->hostname_copy());
    std::string a = dir.file("a.xml"), b = dir.file("b.xml");
    ASSERT_TRUE(config_save(a.c_str()));
    // Reloading the saved file with mode 1 and saving it again shows that the saved form is a
    // fixed point.
    ASSERT_EQ(1, config_load(1, a.c_str()));
    ASSERT_TRUE(config_save(b.c_str()));
    std::string first = testcfg::read_file(a);
    EXPECT_EQ(first, testcfg::read_file(b));
    EXPECT_EQ(2, rules());
    // The comment before the root and the unknown top-level element survive saving, while the
    // unknown element inside the known general section is dropped.
    EXPECT_NE(std::string::npos, first.find("<!-- kept -->"));
    EXPECT_NE(std::string::npos, first.find("<anything at=\"1\">x</anything>"));
    EXPECT_EQ(std::string::npos, first.find("stray"));
    EXPECT_NE(std::string::npos, first.find("<maxdbuffer>-1</maxdbuffer>"));
    // "-1" is written back as given but reads as 4294967295, which is 2^32 - 1. "4g", which is 4 *
    // 2^30 = 4294967296, reads as that same value.
    EXPECT_EQ(4294967295u, general->maxdbuffer_get(nullptr));
    EXPECT_EQ(4294967295u, general->maxubuffer_get(nullptr));
}

// One failing load: the file text, an optional path to use instead, and a substring the log must
// contain.
struct BadLoad {
    const char *what;
    const char *content;  // null: the file does not exist
    const char *name;     // null: the file's own path
    const char *logs;
};

TEST_F(Sync, FailedReloadKeepsRunningConfiguration) {
    std::string good = dir.file("good.xml");
    testcfg::write_file(good, "<velkaro><general><hostname>first</hostname><linelength>70</linelength>"
                              "<rule><enabled>true</enabled><timeout>11</timeout>"
                              "<maxdbuffer>1k</maxdbuffer><maxubuffer>1k</maxubuffer>" + kFlags + "</rule>"
                              "</general><ftp><passive>false</passive><timeout>9</timeout></ftp></velkaro>");
    ASSERT_EQ(1, config_load(3, good.c_str()));
    ASSERT_EQ(11, general->timeout_get(nullptr));
    // Keeps the global document pointer, so the loop can check that no failed load replaced it.
    TiXmlDocument *running = document;
    // A known nonzero stamp makes any change to the sync time during a failed load visible.
    const time_t stamp = documentsynctime = 12345;

    // The first case's linelength is "7O" with a letter O. The second case carries a valid ftp
    // section ahead of the bad general rule, and ftp's timeout must still read 9 afterwards. So no
    // part of a rejected file is applied.
    const BadLoad cases[] = {
        {"global value",
         "<velkaro><general><hostname>second</hostname><linelength>7O</linelength></general></velkaro>",
         nullptr,
         "flawed XML file, section general, element : linelength must be an integer, but it is "
         "given value 7O"},
        {"item value in a later section",
         "<velkaro><ftp><passive>true</passive><timeout>1</timeout></ftp><general><hostname>second</hostname>"
         "<rule><enabled>true</enabled><timeout>1</timeout><maxdbuffer>big</maxdbuffer>"
         "<maxubuffer>1</maxubuffer><via>false</via></rule></general></velkaro>",
         nullptr, "element rule: maxdbuffer must be a file size"},
        {"not XML", "<velkaro><general>", nullptr, "not loaded"},
        {"another root", "<other><general><hostname>second</hostname></general></other>", nullptr,
         "not loaded: no root element velkaro"},
        {"missing file", nullptr, nullptr, "not loaded"},
        {"a name that is no URL", nullptr, "/etc/a:b", "not loaded"},
    };
    for (const BadLoad &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("bad.xml");
        // Removes the previous case's file, so a case with null content really has no file; the
        // error when no file exists is ignored.
        unlink(path.c_str());
        if (c.content != nullptr) testcfg::write_file(path, c.content);
        testcfg::log_reset();
        EXPECT_EQ(0, config_load(1, c.name != nullptr ? c.name : path.c_str()));
        // The whole log is printed on failure, so a missing line can be seen next to what was
        // logged instead.
        EXPECT_TRUE(testcfg::logged(c.logs)) << testcfg::log_text();
        EXPECT_EQ("first", general->hostname_copy());
        EXPECT_EQ(70, general->linelength_get());
        EXPECT_EQ(11, general->timeout_get(nullptr));
        EXPECT_EQ(1, rules());
        EXPECT_EQ(9, ftp->timeout_get());
        EXPECT_EQ(running, document);
        EXPECT_EQ(stamp, documentsynctime);
    }
}

TEST_F(Sync, LoadModesAndModificationTime) {
    std::string one = dir.file("one.xml");
    testcfg::write_file(one, "<velkaro><general><rule><enabled>true</enabled><maxdbuffer>1</maxdbuffer>"
                             "<maxubuffer>1</maxubuffer>" + kFlags + "</rule></general></velkaro>");
    // Taken before the load, so a sync time of at least this value shows that the load set it to a
    // time no earlier than the call.
    time_t before = time(nullptr);
    ASSERT_EQ(1, config_load(3, one.c_str()));
    EXPECT_GE(documentsynctime, before);
    // After the mode 3 load holds one rule, mode 0 on the same file gives 2 rules, so mode 0 adds
    // to what is loaded.
    ASSERT_EQ(1, config_load(0, one.c_str()));
    EXPECT_EQ(2, rules());
    // Mode 1 gives 1 rule again, replacing the loaded rules.
    ASSERT_EQ(1, config_load(1, one.c_str()));
    EXPECT_EQ(1, rules());

    // A slave's time is the master's, not the time of a local load.
    slave = 1;
    documentsynctime = 5;
    EXPECT_EQ(1, config_load(1, one.c_str()));
    // slave is cleared right after the load, so the check below and the following tests run as a
    // non-slave.
    slave = 0;
    EXPECT_EQ(5, documentsynctime);
}

TEST_F(Sync, SaveReplacesTheFileWhole) {
    ASSERT_EQ(1, config_load(3, conf("velkaro.xml").c_str()));
    std::string bundled = testcfg::read_file(conf("velkaro.xml"));

    std::string plain = dir.file("plain.xml");
    testcfg::write_file(plain, "old");
    // Sets a mode the save must keep; masking st_mode with 07777 compares only the permission
    // bits.
    ASSERT_EQ(0, chmod(plain.c_str(), 0640));
    ASSERT_TRUE(config_save(plain.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(plain.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(bundled, testcfg::read_file(plain));

    // Through a symbolic link: the target gets the text, the link stays.
    std::string target = dir.file("target.xml"), link = dir.file("link.xml");
    testcfg::write_file(target, "old");
    // A relative link target is resolved against the link's directory, so the link points to
    // target.xml beside it.
    ASSERT_EQ(0, symlink("target.xml", link.c_str()));
    ASSERT_TRUE(config_save(link.c_str()));
    // lstat, not stat, so the link itself is examined and not its target.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(bundled, testcfg::read_file(target));

    // A save that cannot finish leaves what was there.
    std::string occupied = dir.file("occupied.xml");
    // A directory at the destination path makes the final rename fail, which the log reports under
    // "[system: rename:".
    ASSERT_EQ(0, mkdir(occupied.c_str(), 0755));
    testcfg::log_reset();
    EXPECT_FALSE(config_save(occupied.c_str()));
    EXPECT_TRUE(testcfg::logged("[system: rename:"));
    EXPECT_FALSE(config_save(dir.file("missing/x.xml").c_str()));
    // Only the four names created here remain, so neither failed save left a file behind.
    EXPECT_EQ("link.xml occupied.xml plain.xml target.xml ", listing());
}

TEST_F(Sync, SaveWithoutDocumentBuildsOne) {
    std::string out = dir.file("fresh.xml");
    // No configuration has been loaded, so the saved text is built from the sections alone.
    ASSERT_TRUE(config_save(out.c_str()));
    std::string text = testcfg::read_file(out);
    // The text must start with the declaration and the velkaro root, with Vornics as the first
    // child indented four spaces.
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" ?>\n<velkaro>\n    <Vornics>\n"));
    EXPECT_NE(std::string::npos, text.find("<hostname>localhost</hostname>"));

    // The export is the same text, with the modification time.
    documentsynctime = 777;
    std::string body;
    // The export returns documentsynctime and fills body with the same text that config_save
    // wrote.
    EXPECT_EQ(777, config_xml_export(body));
    EXPECT_EQ(text, body);
}

// A proxy that is no slave has nothing to synchronise from (the runs of a
// slave are tested end to end against a master stand-in).
TEST_F(Sync, SynchronisationNeedsASlave) {
    config_sync(nullptr);
    // SetUp cleared the log, so an empty log means the call wrote no line.
    EXPECT_TRUE(testcfg::log_text().empty());
}

// A name with a colon that does not parse as a URL changes nothing.
TEST_F(Sync, NameWithColonThatIsNoUrl) {
    ASSERT_EQ(1, config_load(3, conf("velkaro.xml").c_str()));
    EXPECT_EQ(0, config_load(1, "/etc/a:b"));
    // The log line names the path and gives the reason, and the configuration loaded from the
    // bundled file stays in place.
    EXPECT_TRUE(testcfg::logged("configuration /etc/a:b not loaded: not a URL"));
    EXPECT_EQ("localhost", general->hostname_copy());
}

}  // namespace
