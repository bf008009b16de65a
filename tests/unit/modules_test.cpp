/*
 * Tests loading plug-ins from the module directory. The Modules fixture points moduledir at a
 * fresh temporary directory and copies built test plug-ins into it under chosen names. It also
 * records the main sectionxml, so each test can check that reading a plug-in's section file leaves
 * it in place. A plug-in whose load function fails, or that has no section file, must add no
 * section; the first stays resident and the second is unloaded. TearDown restores moduledir before
 * the base fixture's own teardown.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config_helpers.h"
#include "modules.h"
#include "processors.h"
#include "section.h"
#include "sync.h"

namespace {

const char *kGoodSections =
    "<section><goodmod><comment>Good</comment><desc>A test plug-in</desc><global>"
    "<level n=\"0\"><comment>Level</comment><value>1</value><type>INT</type><desc></desc></level>"
    "</global></goodmod></section>";
const char *kEmptySections = "<section/>";

// A module directory of its own, with moduledir pointing at it.
class Modules : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        saved_moduledir_ = moduledir;
        // moduledir is a fixed char array. The trailing slash matters because paths are formed by
        // appending file names to it, as the logged paths show.
        s_strncpy(moduledir, (dir.path() + "/").c_str(), sizeof moduledir);
        use_sections("<section/>");
        main_sections_ = sectionxml;
    }
    void TearDown() override {
        s_strncpy(moduledir, saved_moduledir_.c_str(), sizeof moduledir);
        ConfigTest::TearDown();
    }
    // Copies a test plug-in into the directory under the given name.
    void install(const char *plugin, const std::string &as) {
        // An empty read means the test plug-in was not built, and the ASSERT then ends this
        // helper.
        std::string bytes = testcfg::read_file(std::string(VELKARO_PLUGIN_DIR) + "/lib" + plugin + ".so");
        ASSERT_FALSE(bytes.empty());
        testcfg::write_file(dir.file(as), bytes);
    }
    // Whether the library at path is loaded in this process.
    static bool resident(const std::string &path) {
        // RTLD_NOLOAD only finds a library that is already mapped and loads nothing; a successful
        // check takes a reference, which dlclose gives back.
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr) return false;
        dlclose(h);
        return true;
    }
    testcfg::TempDir dir;
    TiXmlDocument *main_sections_ = nullptr;

private:
    std::string saved_moduledir_;
};

TEST_F(Modules, LoadsEveryPluginOfTheDirectory) {
    // Only names ending exactly in ".so" are tried, so libgood.so.1 and notes.txt never appear in
    // the log, and neither does the directory named dir.so.
    install("good", "libgood.so");
    testcfg::write_file(dir.file("good.xml"), kGoodSections);
    install("falsy", "falsy.so");
    testcfg::write_file(dir.file("falsy.xml"),
                        "<section><falsymod><comment>F</comment><desc>D</desc><global/>"
                        "</falsymod></section>");
    install("noload", "libnoload.so");
    testcfg::write_file(dir.file("noload.xml"), kEmptySections);
    install("good", "libgood.so.1");
    testcfg::write_file(dir.file("notes.txt"), "not a plug-in");
    ASSERT_EQ(0, mkdir(dir.file("dir.so").c_str(), 0755));

    modules_load();
    const std::string log = testcfg::log_text();
    const std::string d = dir.path() + "/";
    EXPECT_NE(std::string::npos, log.find("module: loaded " + d + "libgood.so\n")) << log;
    EXPECT_NE(std::string::npos, log.find("module: error: failed to load " + d + "falsy.so\n")) << log;
    EXPECT_NE(std::string::npos, log.find("noload_load")) << log;
    EXPECT_NE(std::string::npos, log.find("loading " + d + "libnoload.so \n")) << log;
    EXPECT_EQ(std::string::npos, log.find("libgood.so.1")) << log;
    EXPECT_EQ(std::string::npos, log.find("notes.txt")) << log;
    EXPECT_EQ(std::string::npos, log.find("dir.so")) << log;
    EXPECT_EQ(main_sections_, sectionxml);

    // The plug-in's section took its definition from its own file ...
    ASSERT_EQ(1u, Section::map.count("goodmod"));
    EXPECT_EQ("A test plug-in", Section::map["goodmod"]->desc);
    // ... and fills from the configuration like any built-in section, while
    // the section of the plug-in that failed is left out.
    EXPECT_EQ(0u, Section::map.count("falsymod"));
    std::string config = dir.file("velkaro.xml");
    testcfg::write_file(config, "<velkaro><goodmod><level>7</level></goodmod><falsymod/></velkaro>");
    testcfg::log_reset();
    ASSERT_EQ(1, config_load(3, config.c_str()));
    EXPECT_TRUE(testcfg::logged("goodmod: level 7"));
    EXPECT_FALSE(testcfg::logged("falsymod"));

    // Whatever a load function ran, its library stays: the hook the failing
    // plug-in registered must still be callable.
    EXPECT_TRUE(resident(d + "libgood.so"));
    EXPECT_TRUE(resident(d + "falsy.so"));
    EXPECT_TRUE(resident(d + "libnoload.so"));
    EXPECT_EQ(5, hooks.Execute(HOOK_AFTER_FILTER, nullptr, nullptr));
    // This extra handle lets dlsym reach the plug-in's helper that reports the hook it registered.
    // Removing that hook and closing the handle keeps later tests from calling into the plug-in.
    void *falsy = dlopen((d + "falsy.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, falsy);
    auto address = reinterpret_cast<int (*)(hook_callback_t *)>(dlsym(falsy, "falsy_hook_address"));
    ASSERT_NE(nullptr, address);
    hook_callback_t registered = nullptr;
    address(&registered);
    EXPECT_EQ(1, hooks.Remove(registered));
    dlclose(falsy);
}

TEST_F(Modules, PluginWithoutSectionFileIsUnloaded) {
    install("good", "libgood.so");
    modules_load();
    const std::string path = dir.path() + "/libgood.so";
    EXPECT_TRUE(testcfg::logged("module: Error: ")) << testcfg::log_text();
    EXPECT_TRUE(testcfg::logged(" when parsing " + dir.path() + "/good.xml"));
    EXPECT_FALSE(testcfg::logged("loaded"));
    EXPECT_FALSE(resident(path));
    EXPECT_EQ(0u, Section::map.count("goodmod"));
    EXPECT_EQ(main_sections_, sectionxml);
}

TEST_F(Modules, SingleLoadsAndMissingDirectory) {
    // module_load returns 0 when the library cannot be opened, and 1 once both the library and its
    // section file load.
    EXPECT_EQ(0, module_load("none", dir.file("libnone.so").c_str(), dir.file("none.xml").c_str()));
    EXPECT_TRUE(testcfg::logged("module: error: ")) << testcfg::log_text();
    EXPECT_TRUE(testcfg::logged(" failed to load " + dir.file("libnone.so")));

    install("good", "libgood.so");
    testcfg::write_file(dir.file("good.xml"), kGoodSections);
    EXPECT_EQ(1, module_load("good", dir.file("libgood.so").c_str(), dir.file("good.xml").c_str()));

    testcfg::log_reset();
    // A directory that cannot be read makes modules_load log an error line naming it.
    s_strncpy(moduledir, "/nonexistent/velkaro-modules/", sizeof moduledir);
    modules_load();
    EXPECT_TRUE(testcfg::logged("error: cannot read module directory /nonexistent/velkaro-modules/"));
}

}  // namespace
