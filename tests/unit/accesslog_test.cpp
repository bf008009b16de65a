/*
 * Checks the access log from end to end. It covers the defaults of a LogEntry record and what
 * Reset keeps, the names of its numeric codes, and the bytes AccessBodyCount adds to its size. It
 * also covers the native line from Build, the extended line from apache_Build, the escaping both
 * apply through accesslog_escape, and the files written by Write and apache_Write. The file tests
 * run in the AccessLogFiles fixture, which points the process-wide names slogfile and elogfile
 * into a private directory. Its TearDown closes slogfd and elogfd, clears the flags and names, and
 * returns to the saved working directory, so each file test starts with no log open. Rotation is
 * requested by calling sigusr1 directly and is carried out by the next line written.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accesslog.h"
#include "main.h"
#include "misc.h"
#include "signals.h"
#include "socket.h"

namespace {
// True when a is the same instant as b or later. Seconds decide first and microseconds only break
// a tie, so {5, 10} against {5, 10} is true and {4, 999999} against {5, 0} is false.
bool not_before(const timeval &a, const timeval &b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec >= b.tv_usec);
}
}  // namespace

TEST(AccessLog, NewRecordDefaults) {
    // The clock is read before the record exists, so a start taken when the record is built can
    // only be equal or later.
    timeval before;
    gettimeofday(&before, nullptr);
    LogEntry e;
    EXPECT_TRUE(not_before(e.start, before));
    EXPECT_EQ(0, e.cachecode_value);
    EXPECT_EQ(0, e.peercode_value);
    EXPECT_EQ(0, e.status);
    EXPECT_EQ(0, e.size);
    EXPECT_EQ(0u, e.clientid);
    // Each row binds a reference to a live field of e, so the loop reads the record's own values.
    // Method, interface and port start empty, and every other text field shows "-".
    struct { const std::string &field; const char *want; } fields[] = {
        {e.client, "-"},   {e.username, "-"}, {e.useragent, "-"}, {e.referer, "-"},
        {e.url, "-"},      {e.peer, "-"},     {e.mime, "-"},      {e.filter, "-"},
        {e.reason, "-"},   {e.profiles, "-"}, {e.method, ""},     {e.interface, ""},
        {e.port, ""},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.want);
        EXPECT_EQ(f.want, f.field);
    }
}

// The record is reused for every request of a connection: Reset clears
// what each request sets anew (the client, user, agent and referer of one
// request never stand for the next) and keeps what belongs to the
// connection or is set again by the road.
TEST(AccessLog, ResetClearsRequestFieldsOnly) {
    LogEntry e;
    // Set once before the first Reset, as a connection's accept would set it.
    e.client = "10.0.0.9";  // given at accept
    e.Reset();
    // set_cachecode and set_peercode store the number, which is read back below as cachecode_value
    // and peercode_value.
    e.set_cachecode(CACHE_CODE_TCP_DENIED);
    e.set_peercode(PEER_CODE_DIRECT);
    e.client = "192.0.2.1";  // an X-Forwarded-For value
    e.status = 403;
    // Five billion needs more than 32 bits, so the reset to 0 is checked on a 64-bit size.
    e.size = 5000000000LL;
    e.method = "GET";
    e.url = "http://a.example/";
    e.username = "ann";
    e.peer = "a.example";
    e.mime = "text/html";
    e.useragent = "ua";
    e.referer = "http://r.example/";
    e.filter = "url-filter";
    e.reason = "why";
    e.profiles = "a,b";
    e.interface = "10.0.0.1";
    e.port = "8080";
    e.clientid = 7;
    // A start of one second past the epoch lets the check below see that Reset reads the clock
    // again instead of leaving the old value.
    e.start = {1, 0};

    e.Reset();
    // Any real clock reading is far past second 1, so tv_sec > 1 shows that start was taken anew.
    EXPECT_GT(e.start.tv_sec, 1);
    EXPECT_EQ(0, e.cachecode_value);
    EXPECT_EQ(0, e.peercode_value);
    EXPECT_EQ(0, e.status);
    EXPECT_EQ(0, e.size);
    // The outcome fields of a request go back to the "-" placeholder.
    for (const std::string *f : {&e.url, &e.peer, &e.mime, &e.filter, &e.reason, &e.profiles})
        EXPECT_EQ("-", *f);
    EXPECT_EQ("10.0.0.9", e.client);
    // Method is not cleared: GET stays until the next request writes its own.
    EXPECT_EQ("GET", e.method);
    EXPECT_EQ("-", e.username);
    EXPECT_EQ("-", e.useragent);
    EXPECT_EQ("-", e.referer);
    EXPECT_EQ("10.0.0.1", e.interface);
    EXPECT_EQ("8080", e.port);
    EXPECT_EQ(7u, e.clientid);
}

// The same number goes to both setters, so one table covers both name lists. Cache names reach 14,
// and 15 already falls back to UNSPECIFIED. Peer names reach at least 19. Both -1 and
// PEER_CODE_CARP get each list's fallback, UNSPECIFIED or NONE.
TEST(AccessLog, CodeNames) {
    struct Case { int code; const char *cache; const char *peer; };
    const Case cases[] = {
        {0, "UNSPECIFIED", "NONE"},
        {1, "TCP_HIT", "DIRECT"},
        {4, "TCP_REF_FAIL_HIT", "FIRST_UP_PARENT"},
        {9, "TCP_DENIED", "PARENT_HIT"},
        {14, "UDP_INVALID", "PASSTHROUGH_PARENT"},
        {15, "UNSPECIFIED", "SSL_PARENT_MISS"},
        {19, "UNSPECIFIED", "CLOEST_DIRECT"},
        {PEER_CODE_CARP, "UNSPECIFIED", "NONE"},
        {-1, "UNSPECIFIED", "NONE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        LogEntry e;
        e.set_cachecode(c.code);
        e.set_peercode(c.code);
        EXPECT_STREQ(c.cache, e.cachecode());
        EXPECT_STREQ(c.peer, e.peercode());
    }
}

namespace {

// One fully set record shared by the format and file tests. Its start {1000, 123456} prints as
// "1000.123" and its size needs 64 bits. Its reason "-" makes the extended filter field read
// "url-filter -", and its CARP peer code prints as NONE.
LogEntry sample() {
    LogEntry e;
    e.start = {1000, 123456};
    e.client = "10.0.0.9";
    e.set_cachecode(CACHE_CODE_TCP_DENIED);
    e.set_peercode(PEER_CODE_CARP);
    e.status = 403;
    e.size = 5000000000LL;
    e.method = "GET";
    e.url = "http://a.example/x?y";
    e.username = "ann";
    e.peer = "a.example";
    e.mime = "text/html";
    e.useragent = "curl/8";
    e.referer = "http://r.example/";
    e.filter = "url-filter";
    e.reason = "-";
    e.profiles = "a,b";
    e.interface = "10.0.0.1";
    e.port = "8080";
    e.clientid = 7;
    return e;
}

// Cuts the elapsed milliseconds and the date, which depend on the clock.
std::string without(const std::string &line, size_t from, char end) {
    // Replaces the text from position from up to the next end character with "#", keeping the end
    // character. On a native line, from 10 skips "\n1000.123 " (newline, eight stamp characters,
    // space), so the elapsed milliseconds up to the next space become "#".
    size_t to = line.find(end, from);
    return line.substr(0, from) + "#" + line.substr(to);
}

}  // namespace

// The body counted is what the client gets: chunk framing is left out
// however the writes cut it, and a 64-bit size does not wrap.
TEST(AccessLog, BodyCountSkipsChunkFraming) {
    // wire holds the bytes written to the client, in order. body is the count expected in e.size
    // once all of them are fed.
    struct Case {
        const char *what;
        bool chunked;
        std::string wire;
        int64_t body;
    };
    // Worked counts. "plain" is not chunked, so all 10 bytes count. "chunks" counts the 5 bytes of
    // hello plus 0x1a = 26 letters, 31 in all. The extension after ';' and the trailer "T: v" add
    // nothing. In the last case the four bytes after the size line are data although they are
    // CRLFs, and the stream ends before any zero chunk.
    const Case cases[] = {
        {"plain", false, "hello\r\n0\r\n", 10},
        {"chunks", true, "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", 31},
        {"extensions and trailer", true, "3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n", 3},
        {"cut before the last chunk", true, "4\r\n\r\n\r\n", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Whole, then in pieces of every size: the count must not change.
        for (size_t step = c.wire.size(); step >= 1; step--) {
            // A new record and counter for each piece size, so every run starts at size 0 with the
            // chunk parser in its first state.
            LogEntry e;
            // With no socket the counter sees only what feed gives it; true asks for chunk framing
            // to be parsed.
            AccessBodyCount count(nullptr, &e, c.chunked);
            // The last piece may be shorter than step. A 10-byte wire fed with step 4 goes in as
            // 4, 4 and 2 bytes, so size lines and CRLFs are split at every possible boundary.
            for (size_t at = 0; at < c.wire.size(); at += step)
                count.feed(c.wire.data() + at, (int)std::min(step, c.wire.size() - at));
            // ASSERT stops at the first piece size that breaks the count; the message names that
            // size.
            ASSERT_EQ(c.body, e.size) << "pieces of " << step;
        }
    }
    // 3 << 30 is 3221225472, just past the signed 32-bit range. One more byte must give
    // 3221225473, and both formats must print it whole.
    LogEntry big;
    big.size = 3ll << 30;
    AccessBodyCount count(nullptr, &big, false);
    count.feed("x", 1);
    EXPECT_EQ((3ll << 30) + 1, big.size);
    // In the native line the size follows the "cachecode/status" field, here ending in "/0"
    // because status was never set.
    EXPECT_NE(std::string::npos, big.Build().find("/0 3221225473 ")) << big.Build();
    // In the extended line the size follows the status, 0 here.
    EXPECT_NE(std::string::npos, big.apache_Build().find(" 0 3221225473 ")) << big.apache_Build();
}

// The counter follows the client socket's writes from its start to its end.
TEST(AccessLog, BodyCountFollowsClientWrites) {
    int fds[2];
    // A connected pair of local sockets stands in for the client. The test never reads fds[1] and
    // only closes it at the end.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    Socket *client = new Socket(fds[0]);
    LogEntry e;
    // Written before any counter exists, so "head" is not counted.
    ASSERT_EQ(4, client->Write("head", 4));
    {
        // The counter takes the address of the client pointer, not the socket, and counts the
        // socket's writes until it is destroyed. Only the 9 bytes of "body text" reach e.size.
        AccessBodyCount count(&client, &e, false);
        ASSERT_EQ(9, client->Write("body text", 9));
    }
    // With the counter gone, this write is not counted.
    ASSERT_EQ(4, client->Write("next", 4));
    EXPECT_EQ(9, e.size);
    {
        // A client socket given up meanwhile keeps the count and is not touched.
        AccessBodyCount count(&client, &e, false);
        ASSERT_EQ(3, client->Write("abc", 3));
        // The socket is freed and the shared pointer set to null while the counter still exists.
        // When the counter is destroyed, it finds a null client through the pointer it holds.
        delete client;
        client = nullptr;
    }
    EXPECT_EQ(12, e.size);
    close(fds[1]);
}

// The native line starts with a newline, then the whole seconds of start and three digits of
// milliseconds.
TEST(AccessLog, NativeLine) {
    LogEntry e = sample();
    std::string line = e.Build();
    ASSERT_EQ(0u, line.find("\n1000.123 "));
    // Milliseconds always take three digits, in both formats.
    struct Stamp { suseconds_t usec; const char *text; };
    // Milliseconds are tv_usec divided by 1000 and truncated, not rounded: 7999 gives 007 and
    // 999999 gives 999. The extended line carries the same stamp after its opening quote, followed
    // by "-7-" from clientid.
    for (const Stamp &s : {Stamp{0, "1000.000"}, Stamp{7999, "1000.007"}, Stamp{45000, "1000.045"},
                           Stamp{999999, "1000.999"}}) {
        LogEntry t = sample();
        t.start.tv_usec = s.usec;
        EXPECT_EQ(0u, t.Build().find(std::string("\n") + s.text + " ")) << s.text;
        EXPECT_EQ(0u, t.apache_Build().find(std::string("\n\"") + s.text + "-7-")) << s.text;
    }
    // After the cut elapsed time, the native fields run: client, cache code/status, size, method,
    // URL, user, peer code/peer and MIME type.
    EXPECT_EQ("\n1000.123 # 10.0.0.9 TCP_DENIED/403 5000000000 GET http://a.example/x?y ann "
              "NONE/a.example text/html",
              without(line, 10, ' '));
    // Build also records the end time in e.end, which cannot lie before the start at second 1000.
    EXPECT_GE(e.end.tv_sec, 1000);
}

TEST(AccessLog, ExtendedLine) {
    LogEntry e = sample();
    std::string line = e.apache_Build();
    // The extended line opens with a quoted id made of the start stamp, clientid, interface and
    // port, joined by '-'.
    const std::string id = "\n\"1000.123-7-10.0.0.1-8080\" ";
    ASSERT_EQ(0u, line.find(id)) << line;
    // Cuts the elapsed time that follows the id. The date is cut next, inside its brackets,
    // because date + 1 keeps the '['.
    line = without(line, id.size(), ' ');
    size_t date = line.find('[');
    ASSERT_NE(std::string::npos, date);
    // Fields after the id: elapsed time, client, quoted user, quoted clientid, bracketed date,
    // then quoted method and URL. Then come status, size, quoted referer and agent, MIME type,
    // quoted filter and reason, quoted profiles, and quoted interface:port.
    EXPECT_EQ("\n\"1000.123-7-10.0.0.1-8080\" # 10.0.0.9 \"ann\" \"7\" [#] \"GET "
              "http://a.example/x?y\" 403 5000000000 \"http://r.example/\" \"curl/8\" text/html "
              "\"url-filter -\" \"a,b\" \"10.0.0.1:8080\"",
              without(line, date + 1, ']'));
}

// Values from clients and servers cannot add fields or lines.
TEST(AccessLog, HostileValuesAreEscaped) {
    // quoted is the form used inside a quoted field and bare the form for an unquoted one. The two
    // differ only on the space, which a bare field writes as \x20.
    struct Case { const char *in; const char *quoted; const char *bare; };
    // A quote or a backslash gains a backslash. Control bytes and 0x7f become \x followed by two
    // lowercase hex digits. Bytes 0x80 and above pass unchanged, so a UTF-8 é stays as written.
    const Case cases[] = {
        {"plain/text", "plain/text", "plain/text"},
        {"a\"b", "a\\\"b", "a\\\"b"},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"a b", "a b", "a\\x20b"},
        {"a\r\nb", "a\\x0d\\x0ab", "a\\x0d\\x0ab"},
        {"\x7f\t", "\\x7f\\x09", "\\x7f\\x09"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.quoted, accesslog_escape(c.in, 1));
        EXPECT_EQ(c.bare, accesslog_escape(c.in, 0));
    }
    LogEntry e = sample();
    // A quote, a space and a newline in the agent try to close its field and start a new record.
    e.useragent = "x\" \"forged\n\"1.0";
    // A space in the client value tries to shift every later field of the native line.
    e.client = "1.2.3.4 TCP_HIT/200";
    for (const std::string &line : {e.Build(), e.apache_Build()}) {
        // The record's own newline sits at position 0, so any newline after it would start a
        // second record.
        EXPECT_EQ(std::string::npos, line.find('\n', 1)) << line;
        // The client's space is escaped in both formats, so the forged text never appears joined
        // by a plain space.
        EXPECT_EQ(std::string::npos, line.find("1.2.3.4 TCP_HIT")) << line;
    }
    // In the extended line the agent sits in a quoted field. Its quotes are escaped, its spaces
    // stay, and its newline becomes \x0a.
    EXPECT_NE(std::string::npos, e.apache_Build().find("\"x\\\" \\\"forged\\x0a\\\"1.0\""));
}

// Every byte is escaped alike wherever it stands in a long value.
TEST(AccessLog, EscapingHoldsAtEveryPosition) {
    // Builds the expected escape of each of the 256 byte values on its own, by the rules of the
    // table above. For c = 0x0a, digits[0] and digits[10] give "\x0a". With quoted 0, the space
    // gives "\x20".
    for (int quoted = 0; quoted < 2; quoted++) {
        for (int c = 0; c < 256; c++) {
            std::string alone;
            if (c == '"' || c == '\\') alone = std::string("\\") + (char)c;
            else if (c < 0x20 || c == 0x7f || (!quoted && c == ' ')) {
                static const char digits[] = "0123456789abcdef";
                alone = std::string("\\x") + digits[c >> 4] + digits[c & 15];
            } else alone = std::string(1, (char)c);
            // Positions 0, 3, 6 up to 18 of a 19-byte run: the first byte, the last byte and
            // points between.
            for (size_t at = 0; at < 19; at += 3) {
                std::string value(19, 'a');
                value[at] = (char)c;
                // Only the one byte is replaced by its escape; the 'a' bytes around it stay as
                // they are.
                const std::string expect = value.substr(0, at) + alone + value.substr(at + 1);
                ASSERT_EQ(expect, accesslog_escape(value, quoted))
                    << quoted << " " << c << " " << at;
            }
        }
    }
}

namespace {

// Reads a whole file as bytes. A file that cannot be opened yields "<missing>", which fails the
// comparisons that follow instead of crashing.
std::string slurp(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// Returns the names in dir, skipping every name that starts with '.' (which drops "." and ".."),
// sorted so tests can index them. A directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Points both access logs into a private directory (or at no file) and
// puts the process's log state back afterwards.
class AccessLogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's with a unique suffix and creates the directory with mode 0700.
        char tmpl[] = "/tmp/velkaro-accesslog-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // The working directory is saved because RotationOnUsr1 changes into the private
        // directory.
        ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    }
    void TearDown() override {
        // Closing first releases both logs before their files are removed. Emptying both names
        // keeps a later test from writing a log.
        close_all();
        slogfile[0] = elogfile[0] = '\0';
        EXPECT_EQ(0, chdir(cwd_));
        // Removes each listed entry, then the directory; rmdir fails if anything is left in it.
        for (const std::string &n : names_in(dir_)) unlink((dir_ + "/" + n).c_str());
        rmdir(dir_.c_str());
    }
    // Closes whichever log descriptor is open, marks both closed with -1 and clears both rotation
    // flags, so the next Write opens the files again as a new process would.
    static void close_all() {
        for (int *fd : {&slogfd, &elogfd}) {
            if (*fd != -1) close(*fd);
            *fd = -1;
        }
        slogflg = elogflg = 0;
    }
    static void name(char *setting, const std::string &path) {
        // Copies at most 256 bytes of the path into the setting buffer.
        s_strncpy(setting, path.c_str(), 256);
    }
    // One sample record with the given URL, written to the native log and then to the extended
    // log.
    static void write_one(const char *url) {
        LogEntry e = sample();
        e.url = url;
        e.Write();
        e.apache_Write();
    }
    std::string dir_;
    char cwd_[4096];
};

}  // namespace

TEST_F(AccessLogFiles, LegendStartsOnlyAnEmptyFile) {
    name(slogfile, dir_ + "/access.log");
    name(elogfile, dir_ + "/extended.log");
    // The first record goes into empty files, then both are closed and opened again for the second
    // record.
    write_one("http://one.example/");
    close_all();  // as after a restart
    write_one("http://two.example/");
    std::string native = slurp(dir_ + "/access.log");
    std::string extended = slurp(dir_ + "/extended.log");
    // Each file begins with its legend, then the first record, whose leading newline ends the
    // legend line.
    EXPECT_EQ(0u, native.find(std::string(access_legend) + "\n1000.123 ")) << native;
    EXPECT_EQ(0u, extended.find(std::string(apache_legend) + "\n\"1000.123-7-")) << extended;
    for (const std::string *text : {&native, &extended}) {
        EXPECT_NE(std::string::npos, text->find("one.example"));
        EXPECT_NE(std::string::npos, text->find("two.example"));
        // One '#' per file: the legend was written once, and no record line carries a '#'.
        EXPECT_EQ(1, std::count(text->begin(), text->end(), '#')) << *text;
        // Each record starts with its own newline, so the file never ends with one.
        EXPECT_NE('\n', text->back());
    }
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/access.log").c_str(), &st));
    // The native log is created with permission bits 0640.
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

TEST_F(AccessLogFiles, EmptyNameWritesNothing) {
    // Only the native log gets a name. The empty extended name leaves no file and no descriptor.
    name(slogfile, dir_ + "/access.log");
    write_one("http://one.example/");
    EXPECT_EQ(std::vector<std::string>{"access.log"}, names_in(dir_));
    EXPECT_EQ(-1, elogfd);
}

// USR1 asks both logs for a rotation; each rotates at its next line into
// "<dir>/<stamp>-<name>" and starts a new file with its legend.  A bare
// file name drops the request and writing goes on in the same file.
TEST_F(AccessLogFiles, RotationOnUsr1) {
    name(slogfile, dir_ + "/access.log");
    // The extended log has no directory part, so it resolves against the working directory set
    // just below.
    name(elogfile, "extended.log");
    ASSERT_EQ(0, chdir(dir_.c_str()));
    write_one("http://before.example/");
    // The handler is called directly. It only sets both flags to -1, leaving the rotation for the
    // next line.
    sigusr1(SIGUSR1);
    EXPECT_EQ(-1, slogflg);
    EXPECT_EQ(-1, elogflg);
    // The next line carries out the native rotation and drops the extended request, and both flags
    // return to 0.
    write_one("http://after.example/");
    EXPECT_EQ(0, slogflg);
    EXPECT_EQ(0, elogflg);

    std::vector<std::string> names = names_in(dir_);
    // The rotated native file, the new native file and the single extended file; the rotated name
    // sorts first.
    ASSERT_EQ(3u, names.size());
    const std::string &rotated = names[0];
    // The rotated name is a 14-character stamp, one '-' and the log's file name.
    EXPECT_EQ(14u + 1 + strlen("access.log"), rotated.size()) << rotated;
    EXPECT_EQ("-access.log", rotated.substr(14));
    EXPECT_EQ("access.log", names[1]);
    EXPECT_EQ("extended.log", names[2]);

    // The split falls between the two records. "before" stays in the rotated file, "after" goes to
    // the new file under its own legend, and the extended file holds both.
    std::string old_native = slurp(dir_ + "/" + rotated);
    std::string native = slurp(dir_ + "/access.log");
    std::string extended = slurp(dir_ + "/extended.log");
    EXPECT_NE(std::string::npos, old_native.find("before.example"));
    EXPECT_EQ(std::string::npos, old_native.find("after.example"));
    EXPECT_EQ(0u, native.find(access_legend));
    EXPECT_NE(std::string::npos, native.find("after.example"));
    EXPECT_EQ(std::string::npos, native.find("before.example"));
    EXPECT_NE(std::string::npos, extended.find("before.example"));
    EXPECT_NE(std::string::npos, extended.find("after.example"));
}

// Many workers write their lines at once while the logs rotate: each file
// starts with its legend once, and every record lands whole in one file.
TEST_F(AccessLogFiles, ConcurrentLinesStayWholeAcrossRotation) {
    name(slogfile, dir_ + "/access.log");
    name(elogfile, dir_ + "/extended.log");
    // Six writers of 300 lines each: 1800 records per log.
    constexpr int kThreads = 6, kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([t] {
            for (int n = 0; n < kLines; n++) {
                // Each URL carries the thread, a run of (n % 5) * 700 'p' bytes and then n. Lines
                // of 0 to 2800 padding bytes mix, and a torn line cannot pass the check below.
                std::string url = "http://t" + std::to_string(t) + ".example/" +
                                  std::string((size_t)(n % 5) * 700, 'p') + std::to_string(n);
                write_one(url.c_str());
                // Thread 0 asks for the rotation halfway through its own lines, while the others
                // are still writing.
                if (t == 0 && n == kLines / 2) sigusr1(SIGUSR1);
            }
        });
    }
    // All writers are joined before close_all, so no thread is still using a descriptor while it
    // is closed.
    for (std::thread &w : writers) w.join();
    close_all();

    std::vector<std::string> names = names_in(dir_);
    // One rotated file and one current file for each log.
    ASSERT_EQ(4u, names.size());
    for (const char *kind : {"access.log", "extended.log"}) {
        SCOPED_TRACE(kind);
        std::set<std::string> seen;
        int bad = 0;
        for (const std::string &n : names) {
            // A file belongs to the log whose name it ends with; neither name is a suffix of the
            // other.
            if (n.size() < strlen(kind) || n.compare(n.size() - strlen(kind), std::string::npos, kind) != 0)
                continue;
            std::string text = slurp(dir_ + "/" + n);
            const char *legend = std::string(kind) == "access.log" ? access_legend : apache_legend;
            EXPECT_EQ(0u, text.find(legend)) << n;
            // Exactly one '#' in each file: its legend appears once, at the start.
            EXPECT_EQ(1, std::count(text.begin(), text.end(), '#')) << n;
            // The text after the legend is split into records. The first piece is empty because
            // every record starts with a newline.
            std::istringstream lines(text.substr(strlen(legend)));
            for (std::string line; std::getline(lines, line);) {
                if (line.empty()) continue;
                size_t at = line.find("http://t");
                int t = -1;
                // A line without a readable thread number is counted as bad.
                if (at == std::string::npos || sscanf(line.c_str() + at, "http://t%d.example/", &t) != 1) {
                    bad++;
                    continue;
                }
                size_t path = line.find('/', at + 7);
                // The URL ends at a space in the native line and at the closing quote of the
                // request in the extended line.
                size_t end = line.find_first_of(" \"", path);
                std::string rest = line.substr(path + 1, end - path - 1);
                size_t digits = rest.find_first_not_of('p');
                int number = atoi(rest.c_str() + digits);
                // The padding must match the number after it. n = 7 needs 7 % 5 * 700 = 1400 'p'
                // bytes, so a line spliced from two records fails. Good records go into a set
                // keyed by thread and number, where a duplicate counts once.
                if (digits != (size_t)(number % 5) * 700) bad++;
                else seen.insert(std::to_string(t) + "/" + std::to_string(number));
            }
        }
        EXPECT_EQ(0, bad);
        // Every one of the 1800 records is found in one of the log's two files.
        EXPECT_EQ((size_t)(kThreads * kLines), seen.size());
    }
}
