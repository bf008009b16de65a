/*
 * Tests for the performance log: per-counter setters, the 31-column line that Build produces, the
 * thread-state and /proc statm figures, and how Write creates and appends to the log file. A
 * fixture points plogfile at a private temporary directory and resets plogfd. Each Write then
 * opens the file on demand, and reopen closes it to act like a restart. The legend line is written
 * only when the file is empty.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "main.h"
#include "misc.h"
#include "performance.h"
#include "threads.h"

namespace {
// Splits on sep with getline, so a trailing separator adds no empty last field.
std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

// An empty string is not treated as a number.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads the whole file; a missing file gives an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Points the log at a private directory and restores the settings after.
class PerformanceFile : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = plogfile;
        char tmpl[] = "/tmp/velkaro-perf-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and creates the directory, so tmpl holds its real
        // name.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // No descriptor is open, so the first Write must open plogfile itself.
        plogfd = -1;
    }
    // The file is closed before the directory is removed, and the saved name is copied back.
    void TearDown() override {
        reopen();
        s_strncpy(plogfile, saved_.c_str(), sizeof plogfile);
        std::filesystem::remove_all(dir_);
    }
    // Sets the log path, bounded by the size of plogfile.
    void use(const std::string &path) { s_strncpy(plogfile, path.c_str(), sizeof plogfile); }
    // Behaves like a restart: the next Write opens the file again.
    void reopen() {
        // Closes only a descriptor that is actually open.
        if (plogfd != -1) close(plogfd);
        plogfd = -1;
    }
    std::string saved_;
    std::string dir_;
};
}  // namespace

// Each setter adds to its counter, except the two marked as stored levels, which replace it.
// Setting 5 then 3 gives 8 for a counter but 3 for a level.
TEST(Performance, SettersAddExceptLevels) {
    PerformanceLog p;
    struct Case {
        const char *what;
        void (PerformanceLog::*set)(uint64_t);
        uint64_t (PerformanceLog::*get)();
        bool stored;
    };
    const Case cases[] = {
        {"threading_error", &PerformanceLog::set_threading_error,
         &PerformanceLog::get_threading_error, false},
        {"connection_pool_size", &PerformanceLog::set_connection_pool_size,
         &PerformanceLog::get_connection_pool_size, true},
        {"new_connection", &PerformanceLog::set_new_connection,
         &PerformanceLog::get_new_connection, false},
        {"connection_fail", &PerformanceLog::set_connection_fail,
         &PerformanceLog::get_connection_fail, false},
        {"connection_pool_hit", &PerformanceLog::set_connection_pool_hit,
         &PerformanceLog::get_connection_pool_hit, false},
        {"dns_fail", &PerformanceLog::set_dns_fail, &PerformanceLog::get_dns_fail, false},
        {"dns_hit", &PerformanceLog::set_dns_hit, &PerformanceLog::get_dns_hit, false},
        {"bytes_out", &PerformanceLog::set_bytes_out, &PerformanceLog::get_bytes_out, false},
        {"bytes_in", &PerformanceLog::set_bytes_in, &PerformanceLog::get_bytes_in, false},
        {"clients_in_pool", &PerformanceLog::set_clients_in_pool,
         &PerformanceLog::get_clients_in_pool, true},
        {"requests_completed", &PerformanceLog::set_requests_completed,
         &PerformanceLog::get_requests_completed, false},
        {"connections_closed", &PerformanceLog::set_connections_closed,
         &PerformanceLog::get_connections_closed, false},
        {"connections_handled", &PerformanceLog::set_connections_handled,
         &PerformanceLog::get_connections_handled, false},
        {"cache_mmaps_created", &PerformanceLog::set_cache_mmaps_created,
         &PerformanceLog::get_cache_mmaps_created, false},
        {"cache_mmaps_deleted", &PerformanceLog::set_cache_mmaps_deleted,
         &PerformanceLog::get_cache_mmaps_deleted, false},
        {"dns_miss", &PerformanceLog::set_dns_miss, &PerformanceLog::get_dns_miss, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // A new log starts every counter at zero.
        EXPECT_EQ(0u, (p.*tc.get)());
        (p.*tc.set)(5);
        (p.*tc.set)(3);
        EXPECT_EQ(tc.stored ? 3u : 8u, (p.*tc.get)());
        (p.*tc.set)(5000000000ULL);  // no 32-bit wrap
        // Adding five billion shows the counters are 64-bit: a counter reads 5000000008, a level
        // reads 5000000000.
        EXPECT_EQ(tc.stored ? 5000000000ULL : 5000000008ULL, (p.*tc.get)());
    }
}

// Each counter is set to the number of the column it should appear in, so every column can be
// checked against its own position.
TEST(Performance, LineHas31Columns) {
    PerformanceLog p;
    p.set_connections_handled(3);
    p.set_connections_closed(4);
    p.set_requests_completed(5);
    p.set_clients_in_pool(6);
    p.set_threading_error(12);
    p.set_new_connection(13);
    p.set_connection_fail(14);
    p.set_connection_pool_hit(15);
    p.set_connection_pool_size(16);
    p.set_bytes_in(17 * 1024 + 1023);
    p.set_bytes_out(18 * 1024);
    p.set_cache_mmaps_created(19);
    p.set_cache_mmaps_deleted(20);
    p.set_dns_hit(21);
    p.set_dns_miss(22);
    p.set_dns_fail(23);

    std::string line = p.Build();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ('\n', line.back());
    // The line ends in a newline, which is removed before splitting into fields.
    line.pop_back();
    std::vector<std::string> f = split(line, ',');
    ASSERT_EQ(31u, f.size());
    for (size_t i = 0; i < f.size(); i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_TRUE(all_digits(f[i])) << f[i];
    }
    // Column 1 is a 14-digit timestamp and column 2 is 0 or 1.
    EXPECT_EQ(14u, f[0].size());
    EXPECT_LE(std::stoul(f[1]), 1u);
    // Columns 3-6 and 12-23 are the counters set above, in legend order.
    const int counter_columns[] = {3, 4, 5, 6, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
    for (int col : counter_columns) {
        SCOPED_TRACE(col);
        EXPECT_EQ(std::to_string(col), f[col - 1]);
    }
    // Columns 7 to 11 are thread-state counts, so together they equal the number of thread slots:
    // the smaller of MAXTHREADS and THREAD_TABLE_SIZE.
    unsigned long slots = 0;
    for (int col = 7; col <= 11; col++) slots += std::stoul(f[col - 1]);
    EXPECT_EQ((unsigned long)(MAXTHREADS < THREAD_TABLE_SIZE ? MAXTHREADS : THREAD_TABLE_SIZE),
              slots);
    // f[23] is column 24, the system's total memory; column 25 cannot exceed it.
    EXPECT_EQ(std::to_string(val_total_system_memory), f[23]);
    EXPECT_GT(val_total_system_memory, 0u);
    EXPECT_LE(std::stoull(f[24]), val_total_system_memory);
    EXPECT_GE(std::stoul(f[25]), std::stoul(f[26]));  // virtual >= resident
    EXPECT_GT(std::stoul(f[28]), 0u);                  // code

    // The code size is fixed for the process: the page count times KB per page.
    std::vector<std::string> statm = split(read_file("/proc/self/statm"), ' ');
    ASSERT_EQ(7u, statm.size());
    // statm's fourth field counts code pages; multiplied by KB per page, it must equal column 29.
    EXPECT_EQ(std::stoul(statm[3]) * (unsigned long)(pagesize / 1024), std::stoul(f[28]));
}

TEST(Performance, ThreadReportFillsStateCounts) {
    statm_t counts;
    counts.dirty = 99;
    // thread_report writes one count per thread state into the five size fields and returns the
    // idle count, which is the one stored in shared.
    int idle = thread_report(&counts);
    EXPECT_EQ((int)counts.shared, idle);
    EXPECT_EQ(99u, counts.dirty);  // only the five state words
    unsigned long n = MAXTHREADS < THREAD_TABLE_SIZE ? MAXTHREADS : THREAD_TABLE_SIZE;
    // Every slot is in exactly one state, so the five counts add up to the slot count.
    EXPECT_EQ(n, counts.size + counts.resident + counts.shared + counts.text + counts.lib);
}

TEST(Performance, StatmFigures) {
    char tmpl[] = "/tmp/velkaro-statm-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_NE(-1, fd);
    close(fd);
    // ok is the expected return value, and size, lib and dirty are the expected fields after
    // reading.
    struct Case { const char *content; int ok; unsigned long size, lib, dirty; };
    const Case cases[] = {
        {"10 20 30 40 50 60 70\n", 1, 40, 200, 280},
        {"10 20 30 40 50 60 70 80\n", 1, 40, 200, 280},
        {"10 20 30 40 50 60\n", 0, 1, 1, 1},
        {"", 0, 1, 1, 1},
        {"a b c d e f g\n", 0, 1, 1, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.content);
        std::ofstream(tmpl, std::ios::trunc) << tc.content;
        statm_t m;
        m.size = m.lib = m.dirty = 1;
        // Each figure is multiplied by the factor 4: 10 becomes 40, 50 becomes 200 and 70 becomes
        // 280. An eighth field is ignored. With fewer than seven fields, empty content or
        // non-numeric text, the call returns 0 and leaves the preset 1s unchanged.
        EXPECT_EQ(tc.ok, performance_statm_read(tmpl, &m, 4));
        EXPECT_EQ(tc.size, m.size);
        EXPECT_EQ(tc.lib, m.lib);
        EXPECT_EQ(tc.dirty, m.dirty);
    }
    unlink(tmpl);
    statm_t m;
    // A file that cannot be opened returns 0.
    EXPECT_EQ(0, performance_statm_read("/nonexistent/statm", &m, 4));
    // The process's own memory figures can be read.
    EXPECT_EQ(1, PerformanceLog::read_memory_usage(&m));
}

TEST_F(PerformanceFile, LegendOnlyInAnEmptyFile) {
    std::string path = dir_ + "/performance.log";
    use(path);
    PerformanceLog p;
    p.Write();
    p.Write();
    // Two writes to an empty file give three lines: the legend, then two data lines.
    std::vector<std::string> lines = split(read_file(path), '\n');
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(std::string(performance_legend), lines[0] + "\n");
    EXPECT_EQ(31u, split(lines[0], ',').size());
    EXPECT_EQ("Time Stamp (YYYYMMDDhhmmss)", split(lines[0], ',').front());
    EXPECT_EQ("Velkaro Library Memory (KBytes)", split(lines[0], ',').back());
    EXPECT_EQ(31u, split(lines[1], ',').size());

    // After a simulated restart the file is no longer empty, so the next Write appends a data line
    // without another legend.
    reopen();
    p.Write();
    lines = split(read_file(path), '\n');
    ASSERT_EQ(4u, lines.size());
    EXPECT_TRUE(all_digits(lines[3].substr(0, 14)));
}

TEST_F(PerformanceFile, NoNameNoFile) {
    use("");
    PerformanceLog p;
    p.Write();
    // An empty log name never opens or creates a file.
    EXPECT_EQ(-1, plogfd);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A log in a directory that does not exist yet stays unwritten, and the
// next line tries again.
TEST_F(PerformanceFile, RetriesUntilTheFileCanBeCreated) {
    std::string sub = dir_ + "/later";
    use(sub + "/performance.log");
    PerformanceLog p;
    // The directory does not exist yet, so opening fails and the descriptor stays -1.
    p.Write();
    EXPECT_EQ(-1, plogfd);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    // Once the directory exists, the same log object opens the file. Because the file is new, it
    // writes the legend before the line.
    p.Write();
    EXPECT_NE(-1, plogfd);
    std::vector<std::string> lines = split(read_file(sub + "/performance.log"), '\n');
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(std::string(performance_legend), lines[0] + "\n");
}
