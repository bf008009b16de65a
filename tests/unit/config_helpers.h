#pragma once
// Helpers of the configuration tests: the log lines a test caused, and a
// fixture that gives a test its own section document and leaves the
// section registry and the configuration document as it found them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "main.h"
#include "misc.h"
#include "section.h"
#include "sync.h"

namespace testcfg {

// Starts recording log lines (the ring of recent lines) afresh.
inline void log_reset() {
    if (global == nullptr) global = new GLOBAL;
    if (global->logbuffer == nullptr) global->logbuffer = logbuffer_create(1000);
    logbuffer_clear(global->logbuffer);
}

// Every line recorded since log_reset, oldest first, one per line.
inline std::string log_text() {
    std::string out;
    if (global == nullptr || global->logbuffer == nullptr) return out;
    std::vector<std::string> lines = logbuffer_lines(global->logbuffer);
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) out += *l + "\n";
    return out;
}

inline bool logged(const std::string &part) { return log_text().find(part) != std::string::npos; }

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A private directory, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velkaro-unit-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A section that counts its rebuilds.
class CountingSection : public Section {
public:
    int updates = 0;
    explicit CountingSection(const std::string &name, int mode = 0) : Section(name, mode) {}
    void update() override { updates++; }
};

// Gives each test an empty registry, no configuration document and the
// section document it asks for; restores all three afterwards.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_map_ = Section::map;
        Section::map.clear();
        saved_sectionxml_ = sectionxml;
        sectionxml = nullptr;
        saved_document_ = document;
        document = nullptr;
        log_reset();
    }
    void TearDown() override {
        Section::map = saved_map_;
        sectionxml = saved_sectionxml_;
        document = saved_document_;
    }
    // Makes text the current section document.
    void use_sections(const std::string &text) {
        TiXmlDocument *doc = new TiXmlDocument;
        ASSERT_TRUE(xml_parse_text(doc, text)) << doc->ErrorDesc();
        sectionxml = doc;
    }
    // A configuration document parsed from text, owned by the fixture.
    TiXmlDocument *config_doc(const std::string &text) {
        docs_.emplace_back(new TiXmlDocument);
        EXPECT_TRUE(xml_parse_text(docs_.back().get(), text)) << docs_.back()->ErrorDesc();
        return docs_.back().get();
    }

private:
    std::map<std::string, Section *> saved_map_;
    TiXmlDocument *saved_sectionxml_ = nullptr;
    TiXmlDocument *saved_document_ = nullptr;
    std::vector<std::unique_ptr<TiXmlDocument>> docs_;
};

}  // namespace testcfg

// Runs statement in a child that must end through the fatal path (exit
// status 1), with its log going to a file; expects text in that log.
#define EXPECT_FATAL_LOGS(statement, text)                                               \
    do {                                                                                 \
        testcfg::TempDir dir_;                                                           \
        std::string log_ = dir_.file("log");                                             \
        EXPECT_EXIT(                                                                     \
            {                                                                            \
                s_strncpy(logfile, log_.c_str(), sizeof logfile);                        \
                statement;                                                               \
            },                                                                           \
            ::testing::ExitedWithCode(1), "");                                           \
        std::string got_ = testcfg::read_file(log_);                                     \
        EXPECT_NE(std::string::npos, got_.find(text)) << got_;                           \
    } while (0)
