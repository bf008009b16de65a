/*
 * Starts the real binary with the configuration and section files bundled in the source tree's
 * conf directory, or copies with one text changed, and checks the log it writes to stdout. command
 * builds the argument list with -f and the temp directory as module directory. start_until_ready
 * runs it until the host name line shows startup finished. Failing cases use harness::run instead
 * and expect exit status 1, the error in the log and no host name line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string conf(const char *name) { return harness::source_dir() + "/conf/" + name; }

// The bundled configuration with one text replaced.
std::string bundled_with(const std::string &from, const std::string &to) {
    std::string text = harness::read_file(conf("velkaro.xml"));
    size_t at = text.find(from);
    // A missing search text fails the test here, but the unchanged text is still returned. The
    // caller then writes a file that would start normally.
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> command(const harness::TempDir &dir, const std::string &config,
                                 const std::string &sections) {
    // -f keeps the log on stdout, which is what both runners read. -m names the temp directory
    // with a trailing slash, and PluginSectionLoadsWithTheConfiguration puts its plug-in there.
    return {harness::velkaro_bin(), "-f", "-c", config, "-s", sections, "-m", dir.path() + "/"};
}

// Starts velkaro, waits for the line that ends its start-up, and stops it.
std::string start_until_ready(std::vector<std::string> argv, const harness::TempDir &dir) {
    harness::Process p;
    std::string out = dir.file("out");
    EXPECT_TRUE(p.start(argv, out));
    // Startup is given up to 20000 ms, four times Foreground's default wait.
    bool ready = harness::wait_until(
        [&] { return harness::read_file(out).find("proxy hostname: ") != std::string::npos; },
        20000);
    EXPECT_TRUE(ready) << harness::read_file(out);
    // The process is stopped before the file is read, so lines written up to its exit are
    // included.
    p.stop();
    return harness::read_file(out);
}

TEST(Config, StartsWithBundledFilesAndLogsHostName) {
    struct Case {
        std::vector<std::string> extra;
        const char *line;
    };
    const Case cases[] = {
        {{}, "network: proxy hostname: localhost\n"},
        {{"-H", "proxy.test"}, "network: proxy hostname: proxy.test\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        harness::TempDir dir;
        std::vector<std::string> argv = command(dir, conf("velkaro.xml"), conf("section.xml"));
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        std::string out = start_until_ready(argv, dir);
        EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        EXPECT_FALSE(harness::has_fatal_marks(out)) << out;
    }
}

TEST(Config, FlawedValueEndsTheStart) {
    struct Case {
        const char *from;
        const char *to;
        const char *report;
    };
    // Each case breaks one typed value: 8O has a letter O in an integer, lots is no file size and
    // yes is no boolean. The report names the section, the element and the given value.
    const Case cases[] = {
        {"<linelength>80</linelength>", "<linelength>8O</linelength>",
         "error: flawed XML file, section general, element : linelength must be an integer, but "
         "it is given value 8O\n"},
        {"<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>lots</maxdbuffer>",
         "error: flawed XML file, section general, element rule: maxdbuffer must be a file size "
         "(for example 120, 10K, 1M), but it is given value lots\n"},
        {"<passive>true</passive>", "<passive>yes</passive>",
         "error: flawed XML file, section ftp, element : passive must be true or false, but it is "
         "given value yes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        harness::TempDir dir;
        std::string config = dir.write("velkaro.xml", bundled_with(c.from, c.to));
        harness::RunResult r = harness::run(command(dir, config, conf("section.xml")), 20000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.report)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("System Unstable: Please Restart")) << r.out;
        // The absent host name line proves the start ended before it completed.
        EXPECT_EQ(std::string::npos, r.out.find("proxy hostname")) << r.out;
    }
}

TEST(Config, UnusableFilesEndTheStart) {
    harness::TempDir dir;
    std::string sections = harness::read_file(conf("section.xml"));
    size_t from = sections.find("<subsection>"), to = sections.find("</subsection>");
    // This also fails when either tag is absent, since find then returns npos.
    ASSERT_LT(from, to);
    struct Case {
        const char *what;
        std::string config;
        std::string sections;
        std::vector<std::string> logs;
    };
    // The files are written while the array is built. The third case erases from the first
    // <subsection> through the 13 characters of the first </subsection>: with from at 10 and to at
    // 50 it removes 53 characters, positions 10 to 62.
    const Case cases[] = {
        {"configuration is no XML", dir.write("broken.xml", "<velkaro><general>"),
         conf("section.xml"), {"not loaded", "System Unstable: Please Restart"}},
        {"section file is no XML", conf("velkaro.xml"), dir.write("s1.xml", "<section><general>"),
         {"error: Error when parsing section.xml: ", "Please correct errors in section.xml: "}},
        {"section file without the rules of general", conf("velkaro.xml"),
         dir.write("s2.xml", std::string(sections).erase(from, to + std::string("</subsection>").size() - from)),
         {"section file: section general needs subsection 1", "System Unstable"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        harness::RunResult r = harness::run(command(dir, c.config, c.sections), 20000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(1, r.status);
        for (const std::string &l : c.logs) EXPECT_NE(std::string::npos, r.out.find(l)) << r.out;
        // A failed start must not reach the end-of-startup line.
        EXPECT_EQ(std::string::npos, r.out.find("proxy hostname")) << r.out;
    }
}

TEST(Config, PluginSectionLoadsWithTheConfiguration) {
    harness::TempDir dir;
    // VELKARO_PLUGIN_DIR comes from the build. The test plug-in is copied into the temp directory
    // that -m names as module directory.
    std::string lib = harness::read_file(std::string(VELKARO_PLUGIN_DIR) + "/libgood.so");
    ASSERT_FALSE(lib.empty());
    dir.write("libgood.so", lib);
    // This section description declares goodmod with one INT element, level, under global, so the
    // configuration may set it.
    dir.write("good.xml",
              "<section><goodmod><comment>Good</comment><desc>A test plug-in</desc><global>"
              "<level n=\"0\"><comment>Level</comment><value>1</value><type>INT</type><desc></desc>"
              "</level></global></goodmod></section>");
    std::string config = dir.write(
        "velkaro.xml", bundled_with("</velkaro>", "    <goodmod><level>7</level></goodmod>\n</velkaro>"));
    std::string out = start_until_ready(command(dir, config, conf("section.xml")), dir);
    EXPECT_NE(std::string::npos, out.find("module: loaded " + dir.path() + "/libgood.so\n")) << out;
    EXPECT_NE(std::string::npos, out.find("goodmod: level 7\n")) << out;
    // The plug-in's value is logged before the host name line, so its configuration is read during
    // startup.
    EXPECT_LT(out.find("goodmod: level 7"), out.find("proxy hostname: localhost")) << out;
    EXPECT_FALSE(harness::has_fatal_marks(out)) << out;
}

}  // namespace
