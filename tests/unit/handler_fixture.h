#pragma once
// A fixture for tests that serve requests through the protocol handlers:
// the bundled section file and configuration with the general, template,
// header-filter and content-type sections those handlers read, put back as
// they were afterwards.  The statistics and performance log the handlers
// count into are made once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config_helpers.h"
#include "general.h"
#include "headerfilter.h"
#include "mime.h"
#include "performance.h"
#include "stats.h"
#include "templates.h"

namespace testcfg {

inline std::string bundled_conf(const char *name) {
    return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name;
}

class HandlerSections : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(bundled_conf("section.xml").c_str(), error)) << error;
        saved_general_ = general_section;
        saved_templates_ = template_section;
        saved_headers_ = header_section;
        saved_mime_ = mime_section;
        general_section = new GeneralSection;
        template_section = new TemplateSection;
        header_section = new HeaderSection;
        mime_section = new MimeSection;
        ASSERT_EQ(1, config_load(3, bundled_conf("velkaro.xml").c_str()));
        if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
        globalstats_init();
    }
    void TearDown() override {
        general_section = saved_general_;
        template_section = saved_templates_;
        header_section = saved_headers_;
        mime_section = saved_mime_;
        ConfigTest::TearDown();
    }

private:
    GeneralSection *saved_general_ = nullptr;
    TemplateSection *saved_templates_ = nullptr;
    HeaderSection *saved_headers_ = nullptr;
    MimeSection *saved_mime_ = nullptr;
};

}  // namespace testcfg
