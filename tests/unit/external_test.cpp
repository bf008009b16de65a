/*
 * Runs commands through external_exec, which passes the connection's variables as the environment,
 * feeds the program input and collects its output and exit status; it also drives the section
 * hooks that run configured programs at the request, authentication and response stages. The
 * fixture gives each test a private directory for scripts, a general section whose temporary
 * directory is that directory, an external section that programs() loads, and one POST connection
 * with the body "abcd". The section tests check how a program's output replaces the headers, the
 * body, the user and the profiles.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "config_helpers.h"
#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "processors.h"

namespace {

// Path of a file in the source tree's conf directory; SetUp loads the bundled section.xml from it.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// A null buffer gives "(null)" so that it never compares equal to empty output; a size of zero or
// less gives "" without reading data.
std::string text_of(const Filebuf *b) {
    if (b == nullptr) return "(null)";
    return b->size > 0 ? std::string(b->data, (size_t)b->size) : std::string();
}

// Empty text leaves the buffer with nothing added, which is how the tests give a program empty
// input.
std::unique_ptr<Filebuf> buffer(const std::string &text) {
    auto b = std::make_unique<Filebuf>();
    if (!text.empty()) {
        EXPECT_EQ(1, b->Add(text.data(), (int)text.size()));
    }
    return b;
}

// Whether pid is gone or only waits to be reaped by someone else.
bool gone(pid_t pid) {
    // A missing /proc entry reads as empty and counts as gone. Otherwise the state letter sits two
    // characters after the last ')', and rfind is used because the command name in the parentheses
    // may itself contain ')'. State 'Z' counts as gone because only reaping is left.
    std::string stat = testcfg::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.compare(close_paren + 2, 1, "Z") == 0;
}

// Polls pred every 10 ms for at most timeout_ms.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
    // With the default 10000 ms, pred is tried 1001 times and the last try comes after about 10 s
    // of 10 ms sleeps.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (pred()) return true;
        usleep(10000);
    }
    return false;
}

// A private directory for scripts and what they leave, the general section
// (its temporary directory points into that directory) and the external
// section built from the bundled section file, and one connection with a
// request.
class External : public testcfg::ConfigTest {
protected:
    // The temporary directory points at dir, so input files written in mode 1 land in the test's
    // own directory, where InputInTemporaryFile checks their name.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_general_ = general_section;
        general_ = std::make_unique<GeneralSection>();
        general_section = general_.get();
        *general_->temp_directory = dir.path();
        section_ = std::make_unique<ExternalSection>();
        external_section = section_.get();
        conn = connection_new();
        conn->request = http_header_parse_request(
            "POST http://a.test/form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\n\r\n");
        ASSERT_NE(nullptr, conn->request);
        conn->body = buffer("abcd").release();
    }
    void TearDown() override {
        // Limits go back to 0, 0 so that the timeout or output cap one test sets does not carry
        // into the next.
        external_limits_for_test(0, 0);
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        delete conn->body;
        conn->body = nullptr;
        connection_free(conn);
        // Each of the four hooks is removed from processors so that none stays registered past the
        // test.
        for (processor_callback_t f : {external_reqmod, external_respmod, external_auth, external_buffcheck})
            processors.Remove(f);
        external_section = nullptr;
        general_section = saved_general_;
        ConfigTest::TearDown();
    }
    // An executable shell script in the directory; returns its path.
    std::string script(const std::string &name, const std::string &body) {
        // The script starts with a /bin/sh line and is made executable (0755), so external_exec
        // can run it by path.
        std::string path = dir.file(name);
        testcfg::write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    // Loads the section with enabled and the given programs (each a run of
    // field elements; the fields they leave out come after them).
    void programs(int enabled, std::initializer_list<std::string> list) {
        // Each program is followed by default fields. The tests rely on an earlier field counting
        // over a later default of the same name, for example <enabled>false</enabled> placed
        // before the default <enabled>true</enabled>.
        std::string text = std::string("<velkaro><external><enabled>") +
                           (enabled ? "true" : "false") + "</enabled>";
        for (const std::string &p : list)
            text += "<program>" + p +
                    "<enabled>true</enabled><comment></comment><profiles></profiles><input>stdin</input>"
                    "<auth>false</auth><headers></headers></program>";
        text += "</external></velkaro>";
        section_->load(config_doc(text), 1);
    }
    std::string response_text() {
        return conn->response != nullptr && conn->response->raw != nullptr ? conn->response->raw : "(none)";
    }
    // The input lives in a buffer freed once external_exec returns. As the tests use them, mode 0
    // feeds input on stdin, mode 1 through a temporary file and mode 2 not at all. The caller owns
    // the returned output.
    Filebuf *run(const std::string &command, const std::string &input, int mode, int *status) {
        std::unique_ptr<Filebuf> in = buffer(input);
        return external_exec(conn, command.c_str(), in.get(), mode, status);
    }

    testcfg::TempDir dir;
    CONNECTION_T *conn = nullptr;
    std::unique_ptr<ExternalSection> section_;

private:
    std::unique_ptr<GeneralSection> general_;
    GeneralSection *saved_general_ = nullptr;
};

// ---------------------------------------------------------------------------
// The process runner

TEST_F(External, EnvironmentIsTheVariablesInNameOrder) {
    // Shell metacharacters reach the environment byte for byte; nothing expands them.
    conn->variables["URL"] = "http://a.test/?q=$(rm -rf x);`id`";
    conn->variables["A_FIRST"] = "1";
    conn->variables["EMPTY"] = "";
    int status = -5;
    // env prints exactly the three variables, sorted by name, so nothing of the test's own
    // environment is inherited; an empty value still appears as "EMPTY=".
    std::unique_ptr<Filebuf> out(run("/usr/bin/env", "", 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, status);
    EXPECT_EQ("A_FIRST=1\nEMPTY=\nURL=http://a.test/?q=$(rm -rf x);`id`\n", text_of(out.get()));

    // Without a connection the environment is empty.
    out.reset(external_exec(nullptr, "/usr/bin/env", nullptr, 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("", text_of(out.get()));
}

TEST_F(External, ArgumentsAreSplitWithoutAShell) {
    conn->variables["X"] = "never";
    int status = -5;
    std::unique_ptr<Filebuf> out(
        run("/usr/bin/printf '%s|' \"a b\" 'c\"d' e\\ f $X ';' '$(id)'", "", 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, status);
    EXPECT_EQ("a b|c\"d|e f|$X|;|$(id)|", text_of(out.get()));
}

TEST_F(External, ProgramSearchPath) {
    std::string own = script("ownprog", "echo own");
    (void)own;
    int status = -5;
    // The default search path finds the system's programs.
    std::unique_ptr<Filebuf> out(run("printf x", "", 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("x", text_of(out.get()));
    // Not there without a PATH variable; there with one.
    out.reset(run("ownprog", "", 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1, status);
    // The directories are tried in order, so the missing /nonexistent is skipped and the script in
    // dir runs.
    conn->variables["PATH"] = "/nonexistent:" + dir.path();
    out.reset(run("ownprog", "", 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, status);
    EXPECT_EQ("own\n", text_of(out.get()));
}

// A signal death gives 128 plus the signal number: 137 for SIGKILL (9) and 143 for SIGTERM (15).
// Output written before the signal is kept.
TEST_F(External, ExitStatuses) {
    struct Case {
        const char *body;
        int status;
        const char *output;
    } cases[] = {
        {"printf ok", 0, "ok"},
        {"printf partial; exit 3", 3, "partial"},
        // Ended by a signal: not a success.
        {"printf 'HTTP/1.0 200 OK\\r\\n\\r\\n'; kill -9 $$", 137, "HTTP/1.0 200 OK\r\n\r\n"},
        {"kill -TERM $$", 143, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.body);
        int status = -5;
        std::unique_ptr<Filebuf> out(run(script("prog", tc.body), "", 0, &status));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(tc.status, status);
        EXPECT_EQ(tc.output, text_of(out.get()));
    }
    int status = -5;
    // A missing program and an empty command each give status 1 and an empty buffer, not a null
    // one.
    std::unique_ptr<Filebuf> out(run(dir.file("missing"), "", 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1, status);
    EXPECT_EQ("", text_of(out.get()));
    out.reset(run("", "", 0, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1, status);
}

TEST_F(External, InputOnStandardInput) {
    // Larger than a pipe holds, so writing and reading must interleave.
    std::string big(3 * 1024 * 1024 + 17, 'x');
    // Every 4096th byte becomes a letter from a 26-letter cycle (index 4096 gives 'b'), so a block
    // that is lost or moved changes the output.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = (char)('a' + (i / 4096) % 26);
    struct Case {
        int mode;
        std::string input;
        std::string output;
    } cases[] = {
        {0, big, big},
        {0, "", ""},          // end of input at once
        {2, "ignored", ""},   // no input at all
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.mode);
        int status = -5;
        // In mode 2, cat gets no input at all, so the text "ignored" never appears in the output.
        std::unique_ptr<Filebuf> out(run("/bin/cat", tc.input, tc.mode, &status));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(0, status);
        // Compares with == so that a failure prints only the size instead of 3 MiB of text.
        EXPECT_TRUE(text_of(out.get()) == tc.output) << out->size;
    }
}

TEST_F(External, ProgramThatStopsReadingStillCounts) {
    std::string big(2 * 1024 * 1024, 'y');
    int status = -5;
    // The program never reads its 2 MiB of input, yet the run still ends with status 0 and the
    // output it printed.
    std::unique_ptr<Filebuf> out(run(script("early", "printf 'HTTP/1.0 200 OK\\r\\n\\r\\nearly'"), big, 0,
                                     &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, status);
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\nearly", text_of(out.get()));
}

TEST_F(External, InputInTemporaryFile) {
    // In mode 1 the temporary file's path arrives as the second argument, after "first"; the
    // script prints it, prints its contents and fails unless stdin is empty.
    std::string prog = script("show", "printf '%s\\n' \"$2\"; cat \"$2\"; test -z \"$(cat)\"");
    int status = -5;
    std::unique_ptr<Filebuf> out(run(prog + " first", "file body", 1, &status));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, status);
    std::string text = text_of(out.get());
    std::string prefix = dir.path() + "/vk";
    ASSERT_EQ(prefix, text.substr(0, prefix.size())) << text;
    size_t nl = text.find('\n');
    ASSERT_NE(std::string::npos, nl);
    std::string path = text.substr(0, nl);
    // The file name is the "/vk" prefix followed by six more characters.
    EXPECT_EQ(prefix.size() + 6, path.size());
    EXPECT_EQ("file body", text.substr(nl + 1));
    // The file no longer exists once the run returns.
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST_F(External, TemporaryDirectoryTooLongForThePath) {
    // 54 characters leave the template its 9 with the slash, and the
    // terminator; one more does not fit.
    struct Case {
        size_t length;
        bool runs;
    } cases[] = {{54, true}, {55, false}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.length);
        std::string d = dir.path() + "/";
        // Pads the directory path with 'd' to exactly tc.length characters. With 55 the call
        // returns null and EXTERNAL_STATUS_NOT_RUN instead of running cat.
        d += std::string(tc.length - d.size(), 'd');
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        *general_section->temp_directory = d;
        int status = -5;
        std::unique_ptr<Filebuf> out(run("/bin/cat", "in", 1, &status));
        EXPECT_EQ(tc.runs, out != nullptr);
        EXPECT_EQ(tc.runs ? 0 : EXTERNAL_STATUS_NOT_RUN, status);
    }
}

TEST_F(External, OnlyStandardDescriptorsReachTheProgram) {
    // An inherited descriptor numbered 3 or higher; the child checks it exists under /proc.
    int stray = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(stray, 3);
    std::string n = std::to_string(stray);
    int status = -5;
    // The list run is 0 1 2 and the stray number; only the descriptors present under the child
    // shell's /proc/$$/fd are printed.
    std::unique_ptr<Filebuf> out(run("/bin/sh -c 'for f in 0 1 2 " + n +
                                         "; do test -e /proc/$$/fd/$f && printf \"%s \" $f; done'",
                                     "", 0, &status));
    close(stray);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("0 1 2 ", text_of(out.get()));
}

TEST_F(External, HungProgramIsKilledWithWhatItStarted) {
    // Sets a time limit of 1 and no output cap, so the sleep 30 in each script outlives the limit.
    external_limits_for_test(1, 0);
    struct Case {
        const char *name;
        const char *body;
    } cases[] = {
        {"silent", "sleep 30 & echo $! > " "PIDFILE" "; wait"},
        // Closes its output at once, then lingers.
        {"lingers", "exec >&-; sleep 30 & echo $! > " "PIDFILE" "; wait"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The script writes the pid of its background sleep here, so the test can check that the
        // sleep was stopped too and not only the script.
        std::string pidfile = dir.file(std::string(tc.name) + ".pid");
        std::string body = tc.body;
        body.replace(body.find("PIDFILE"), 7, pidfile);
        int status = -5;
        std::unique_ptr<Filebuf> out(run(script(tc.name, body), "", 0, &status));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(EXTERNAL_STATUS_KILLED, status);
        pid_t grandchild = atoi(testcfg::read_file(pidfile).c_str());
        ASSERT_GT(grandchild, 0);
        // A zombie counts as gone because the orphaned sleep is reaped by another process.
        EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
    }
    EXPECT_TRUE(testcfg::logged("did not end in time and was stopped"));
}

TEST_F(External, OutputOverTheCapIsRefused) {
    // The cap is 100000, and the input's 10 bytes are allowed on top of it: 100010 bytes of output
    // pass, while 100011 give null and EXTERNAL_STATUS_KILLED.
    external_limits_for_test(0, 100000);
    int status = -5;
    std::unique_ptr<Filebuf> out(run("/usr/bin/head -c 100010 /dev/zero", "0123456789", 0, &status));
    EXPECT_NE(nullptr, out);  // the input's size is allowed on top
    out.reset(run("/usr/bin/head -c 100011 /dev/zero", "0123456789", 0, &status));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(EXTERNAL_STATUS_KILLED, status);
    EXPECT_TRUE(testcfg::logged("wrote too much and was stopped"));
}

TEST_F(External, NoLockHeldWhileAProgramRuns) {
    std::string started = dir.file("started"), release = dir.file("release");
    programs(1, {"<command>" +
                 script("waits", "touch " + started + "; i=0; while [ ! -e " + release +
                                     " ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done") +
                 "</command><stages>request</stages>"});
    // The script touches started and then waits for release, polling 500 times every 0.02 s, which
    // is about 10 s at most.
    std::thread worker([&] { external_reqmod(conn, conn->body); });
    ASSERT_TRUE(eventually([&] { return access(started.c_str(), F_OK) == 0; }));
    // A configuration change gets the write lock while the program runs.
    struct timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    // Getting the write lock within 5 s (return 0) shows that external_reqmod is not holding the
    // section's lock while its program runs.
    int rc = section_->rwlock.timed_write_lock(deadline);
    EXPECT_EQ(0, rc);
    if (rc == 0) section_->rwlock.unlock();
    // Creating release lets the script end, so join returns quickly.
    testcfg::write_file(release, "");
    worker.join();
}

// ---------------------------------------------------------------------------
// The section

TEST_F(External, ResponseProgramSeesResponseHeaderAndBody) {
    conn->response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    std::string seen = dir.file("seen");
    programs(1, {"<command>/usr/bin/tee " + seen + "</command><stages>response</stages>"
                 "<headers>response</headers>"});
    std::unique_ptr<Filebuf> body = buffer("the body");
    // Returns 1 because a response-stage program applies; the same call returns 0 when no program
    // would run.
    EXPECT_EQ(1, external_buffcheck(conn, nullptr));
    EXPECT_EQ(1, external_respmod(conn, body.get()));
    // The program's stdin holds the response header text followed directly by the body.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nthe body", testcfg::read_file(seen));
    // tee's output is the same text: it replaces header and body alike.
    EXPECT_EQ("the body", text_of(body.get()));
    EXPECT_TRUE(testcfg::logged("parsed with /usr/bin/tee"));
}

TEST_F(External, OutputReplacesHeaderAndBodyOnlyOnSuccess) {
    const char *output = "printf 'HTTP/1.1 403 Forbidden\\r\\nX-username: carol\\r\\n"
                         "X-Profiles: a,b\\r\\n\\r\\nnew body'";
    struct Case {
        int exit_status;
        int code;
        const char *body;
    } cases[] = {{0, 403, "new body"}, {3, 200, "old body"}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.exit_status);
        http_header_free(conn->response);
        conn->response = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
        free(conn->user);
        conn->user = nullptr;
        conn->profiles = StringList{"a"};
        programs(1, {"<command>" +
                     script("replace", std::string(output) + "; exit " + std::to_string(tc.exit_status)) +
                     "</command><stages>response</stages>"});
        std::unique_ptr<Filebuf> body = buffer("old body");
        // The pointer is kept to show that the header is changed in place: a caller holding it
        // sees the new code.
        const HEADER *record = conn->response;  // as the protocol handler holds it
        EXPECT_EQ(1, external_respmod(conn, body.get()));
        EXPECT_EQ(record, conn->response);
        EXPECT_EQ(tc.code, record->code);
        EXPECT_EQ(tc.body, text_of(body.get()));
        // Either way the user and the profiles are taken.
        ASSERT_NE(nullptr, conn->user);
        EXPECT_STREQ("carol", conn->user);
        // The output lists "a,b" and the connection already had "a"; the result is a and b, with
        // no duplicate.
        EXPECT_EQ((StringList{"a", "b"}), conn->profiles);
    }
}

TEST_F(External, OutputKindDecidesWhichHeaderIsReplaced) {
    struct Case {
        const char *output;
        const char *request_url;  // after the call
        int response_code;
        const char *body;
    } cases[] = {
        // A request line at the response stage replaces the request.
        {"GET http://b.test/other HTTP/1.0\\r\\n\\r\\nrest", "http://b.test:80/other", 200, "rest"},
        {"hTTP/1.0 204 No Content\\r\\n\\r\\n", "http://a.test:80/form", 204, "old"},
        // No empty line: the header changes, the body stays.
        {"HTTP/1.0 404 Not Found\\r\\nX-A: 1\\r\\n", "http://a.test:80/form", 404, "old"},
        // Not a header at all: nothing changes.
        {"garbage\\r\\n\\r\\nbody", "http://a.test:80/form", 200, "body"},
    };
    // Each case starts again from fresh request and response headers and reloads the section with
    // a printf command.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.output);
        http_header_free(conn->request);
        conn->request = http_header_parse_request("GET http://a.test/form HTTP/1.1\r\n\r\n");
        http_header_free(conn->response);
        conn->response = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
        programs(1, {"<command>/usr/bin/printf '" + std::string(tc.output) +
                     "'</command><stages>response</stages>"});
        std::unique_ptr<Filebuf> body = buffer("old");
        external_respmod(conn, body.get());
        ASSERT_NE(nullptr, conn->request);
        ASSERT_NE(nullptr, conn->request->url);
        // Only the request-line case changes the URL, and the stored URL gains an explicit :80.
        EXPECT_STREQ(tc.request_url, conn->request->url);
        EXPECT_EQ(tc.response_code, conn->response->code);
        EXPECT_EQ(tc.body, text_of(body.get()));
    }
    // Checked once after the loop, so it passes if any case logged the message.
    EXPECT_TRUE(testcfg::logged("error: external parser sent null or invalid request headers"));
}

TEST_F(External, RequestProgramsRunAtBothRequestStages) {
    std::string count = dir.file("count");
    programs(1, {"<command>" + script("counts", "echo run >> " + count + "; exit 0") +
                 "</command><stages>request</stages>"});
    // Both hooks run request-stage programs and return 0, so the count file gets one line from
    // each call.
    EXPECT_EQ(0, external_auth(conn, conn->body));
    EXPECT_EQ(0, external_reqmod(conn, conn->body));
    EXPECT_EQ("run\nrun\n", testcfg::read_file(count));
    // The request had no header text in the output: it stays.
    EXPECT_STREQ("POST", conn->request->method);
    EXPECT_EQ("abcd", text_of(conn->body));
}

TEST_F(External, RequestProgramMayAnswerTheRequest) {
    programs(1, {"<command>/usr/bin/printf 'HTTP/1.1 302 Found\\r\\nLocation: http://b.test/\\r\\n\\r\\n"
                 "moved'</command><stages>request</stages>"});
    // A response printed by a request-stage program answers the request: the hook returns 1,
    // conn->response gets code 302 and the body becomes "moved".
    EXPECT_EQ(1, external_reqmod(conn, conn->body));
    ASSERT_NE(nullptr, conn->response);
    EXPECT_EQ(302, conn->response->code);
    EXPECT_EQ("moved", text_of(conn->body));
}

TEST_F(External, FailedAuthenticationProgramMarksTheConnection) {
    std::string count = dir.file("count");
    std::string later = dir.file("later");
    programs(1, {"<command>" + script("auth", "echo auth >> " + count + "; exit 1") +
                     "</command><stages>authentication</stages><auth>true</auth>",
                 // Never reached: the authentication program ends the walk.
                 "<command>" + script("after", "echo later >> " + later) +
                     "</command><stages>authentication</stages>"});
    // Exit status 1 from the auth program sets CONN_EXTERNAL_AUTH_FAILED and stops the walk, so
    // the second program writes nothing.
    EXPECT_EQ(0, external_auth(conn, conn->body));
    EXPECT_NE(0u, conn->auth_flags & CONN_EXTERNAL_AUTH_FAILED);
    EXPECT_EQ("auth\n", testcfg::read_file(count));
    EXPECT_EQ("", testcfg::read_file(later));
    // Next request of the connection: no authentication program runs, the
    // others do.
    EXPECT_EQ(0, external_auth(conn, conn->body));
    EXPECT_EQ("auth\n", testcfg::read_file(count));
    EXPECT_EQ("later\n", testcfg::read_file(later));
}

TEST_F(External, AuthenticationProgramRunsOnlyAtTheAuthenticationStage) {
    std::string count = dir.file("count");
    programs(1, {"<command>" + script("auth", "echo auth >> " + count) +
                 "</command><stages>request,authentication</stages><auth>true</auth>"});
    // A program with auth set runs only through external_auth, even when its stages include
    // request; exiting 0 leaves the flag clear.
    EXPECT_EQ(0, external_reqmod(conn, conn->body));
    EXPECT_EQ("", testcfg::read_file(count));
    EXPECT_EQ(0, external_auth(conn, conn->body));
    EXPECT_EQ("auth\n", testcfg::read_file(count));
    EXPECT_EQ(0u, conn->auth_flags & CONN_EXTERNAL_AUTH_FAILED);
}

TEST_F(External, StoppedOrCrashedAuthenticationProgramRefuses) {
    // Time limit 1. The cases are a program that is stopped and one killed by a signal after
    // printing a username; each must set the failed flag and leave no response taken from the
    // output.
    external_limits_for_test(1, 0);
    struct Case {
        const char *body;
    } cases[] = {{"sleep 30"}, {"printf 'HTTP/1.1 200 OK\\r\\nX-username: eve\\r\\n\\r\\n'; kill -9 $$"}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.body);
        conn->auth_flags = 0;
        programs(1, {"<command>" + script("auth", tc.body) +
                     "</command><stages>authentication</stages><auth>true</auth>"});
        // The return value is not checked here, only the flag and the response.
        external_auth(conn, conn->body);
        EXPECT_NE(0u, conn->auth_flags & CONN_EXTERNAL_AUTH_FAILED);
        EXPECT_EQ(nullptr, conn->response);
    }
}

TEST_F(External, NothingRunsWhenOffOrBypassedOrNotForTheProfiles) {
    std::string count = dir.file("count");
    std::string command = "<command>" + script("counts", "echo run >> " + count) + "</command>";
    struct Case {
        const char *name;
        int enabled;
        uint32_t bypass;
        std::string program;
    } cases[] = {
        {"section off", 0, 0, command + "<stages>request,response</stages>"},
        {"bypassed", 1, BYPASS_EXTERNAL, command + "<stages>request,response</stages>"},
        {"program off", 1, 0, command + "<stages>request,response</stages><enabled>false</enabled>"},
        {"other profile", 1, 0, command + "<stages>request,response</stages><profiles>staff</profiles>"},
        {"no stage", 1, 0, command + "<stages></stages>"},
        {"no command", 1, 0, "<command></command><stages>request,response</stages>"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case turns off one condition; nothing runs, buffcheck and reqmod return 0, and
        // respmod returns 1 with the body untouched.
        conn->bypass = tc.bypass;
        programs(tc.enabled, {tc.program});
        EXPECT_EQ(0, external_buffcheck(conn, nullptr));
        EXPECT_EQ(0, external_reqmod(conn, conn->body));
        std::unique_ptr<Filebuf> body = buffer("x");
        // Only the count file shows that no program ran.
        EXPECT_EQ(1, external_respmod(conn, body.get()));
    }
    EXPECT_EQ("", testcfg::read_file(count));
    // The profile that the condition names makes it run.
    conn->bypass = 0;
    conn->profiles = StringList{"staff"};
    programs(1, {cases[3].program});
    EXPECT_EQ(1, external_buffcheck(conn, nullptr));
    EXPECT_EQ(0, external_reqmod(conn, conn->body));
    EXPECT_EQ("run\n", testcfg::read_file(count));
}

TEST_F(External, ProfilesAddedByOneProgramSelectTheNext) {
    std::string count = dir.file("count");
    // The first program prints a request with X-profiles: vip, which adds the vip profile. The
    // second program requires vip, so it runs only because the first added it.
    programs(1, {"<command>/usr/bin/printf 'GET http://a.test/ HTTP/1.1\\r\\nX-profiles: vip\\r\\n\\r\\n'"
                 "</command><stages>request</stages>",
                 "<command>" + script("counts", "echo vip >> " + count) +
                     "</command><stages>request</stages><profiles>vip</profiles>"});
    EXPECT_EQ(0, external_reqmod(conn, conn->body));
    EXPECT_EQ("vip\n", testcfg::read_file(count));
    // The first program's request line replaces the POST request, so the method is now GET.
    EXPECT_STREQ("GET", conn->request->method);
}

}  // namespace
