// How the administration interface answers, seen by real clients: which
// answers may be shown inside another site's frame, which forms a reload
// repeats, what a load refuses, and who may read the files it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"

namespace {

const char kInterface[] = "http://velkaro.proxy";
const char kOwnReferer[] = "http://velkaro.proxy/config";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

struct Answer {
    int status = 0;
    std::string head, body;
    // The value of the first line of name, "(none)" when there is none.
    std::string header(const std::string &name) const { return harness::head_field(head, name); }
};

// One request by curl: through the proxy at proxy_port (0: straight to
// the URL, which must be on loopback), with a Referer, a body to POST and
// more header lines when given.
Answer curl(int proxy_port, const std::string &url, const std::string &referer = "",
            const std::string &post = "", const std::vector<std::string> &lines = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "10", "--noproxy", ""};
    if (proxy_port != 0) argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "10", "-x",
                                 "http://127.0.0.1:" + std::to_string(proxy_port)};
    if (!referer.empty()) argv.insert(argv.end(), {"-e", referer});
    if (!post.empty()) argv.insert(argv.end(), {"--data-raw", post});
    for (const std::string &l : lines) argv.insert(argv.end(), {"-H", l});
    argv.push_back(url);
    harness::RunResult r = harness::run(argv, 20000);
    Answer a;
    const size_t end = r.out.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = r.out.substr(0, end + 2);
    a.body = r.out.substr(end + 4);
    if (a.head.compare(0, 5, "HTTP/") == 0) a.status = atoi(a.head.c_str() + 9);
    return a;
}

std::string token_of(const Answer &page) {
    const std::string mark = "name=\"token\" value=\"";
    size_t at = page.body.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return page.body.substr(at, page.body.find('"', at) - at);
}

// The bundled configuration with interface credentials.
std::string config_with_login() {
    std::string text = harness::bundled_config();
    for (const auto &f : {std::make_pair("interfaceuser", "admin"), std::make_pair("interfacepassword", "s3cret")}) {
        const std::string empty = std::string("<") + f.first + "></" + f.first + ">";
        const size_t at = text.find(empty);
        EXPECT_NE(std::string::npos, at) << f.first;
        if (at != std::string::npos)
            text.replace(at, empty.size(), std::string("<") + f.first + ">" + f.second + "</" + f.first + ">");
    }
    return text;
}

std::string with_deny_path(const std::string &config, const std::string &path) {
    return harness::with_section(
        config, "url-filtering",
        "<url-filtering><enabled>true</enabled><policy>0</policy><template></template><deny>"
        "<enabled>true</enabled><comment>denied by test</comment><profiles></profiles><host></host>"
        "<path>" + path + "</path><ip></ip><template></template></deny></url-filtering>");
}

}  // namespace

// The interface's own answers refuse every frame and every store; the
// template pages stand in for a site's content, also inside its frames,
// and keep no such lines.
TEST(InterfaceAnswers, FramingHeadersByPageType) {
    origin::Origin site([](const origin::Request &) { return origin::Reply(origin::response(200, "page")); });
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start(with_deny_path(config_with_login(), "^/denied"))) << proxy.log();
    const int p = proxy.port;
    const std::string target = "127.0.0.1:" + std::to_string(site.port());
    const std::string i = kInterface;

    Answer in = curl(p, i + "/config", kOwnReferer, "username=admin&password=s3cret");
    const std::string cookie = in.header("Set-Cookie");
    ASSERT_NE(std::string::npos, cookie.find(';')) << in.head;
    const std::string login = "Cookie: " + cookie.substr(0, cookie.find(';'));
    const std::string token = token_of(curl(p, i + "/log", kOwnReferer, "", {login}));
    ASSERT_FALSE(token.empty());

    struct Case {
        const char *what;
        Answer answer;
        int status;
        bool framed;  // the interface's own answer
    };
    const Case cases[] = {
        {"login form", curl(p, i + "/config"), 200, true},
        {"failed login", curl(p, i + "/config", kOwnReferer, "username=admin&password=guess"), 200, true},
        {"page", curl(p, i + "/stats", "", "", {login}), 200, true},
        {"refusal", curl(p, i + "/log", kOwnReferer, "clear=on", {login}), 200, true},
        {"redirect after an action", curl(p, i + "/log", kOwnReferer, "size=900&token=" + token, {login}), 303, true},
        {"path-prefix redirect", curl(0, "http://127.0.0.1:" + std::to_string(p) + "/velkaro.proxy"), 302, true},
        {"export refused", curl(p, i + "/xml"), 403, true},
        {"command view", curl(p, "http://xx--headers." + target + "/v"), 200, true},
        {"filter check", curl(p, "http://xx--filter." + target + "/v"), 200, true},
        {"stylesheet", curl(p, i + "/template/interface.css"), 200, false},
        {"block page", curl(p, "http://" + target + "/denied"), -1, false},
        {"error page", curl(p, "http://127.0.0.1:1/"), -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer &a = c.answer;
        if (c.status != -1) {
            EXPECT_EQ(c.status, a.status) << a.head;
        }
        EXPECT_NE(0, a.status) << a.head;
        if (c.framed) {
            EXPECT_EQ("DENY", a.header("X-Frame-Options")) << a.head;
            EXPECT_EQ("frame-ancestors 'none'", a.header("Content-Security-Policy")) << a.head;
            EXPECT_EQ("no-store", a.header("Cache-Control")) << a.head;
        } else {
            EXPECT_EQ("(none)", a.header("X-Frame-Options")) << a.head;
            EXPECT_EQ("(none)", a.header("Content-Security-Policy")) << a.head;
        }
    }
    proxy.stop();
}

// A form that changes something is answered by a redirect to the page
// that shows what was done, so a reload repeats nothing; the result rides
// in arguments that change nothing.  A refused form keeps its page.
TEST(InterfaceAnswers, ChangingFormsRedirectToTheirResult) {
    origin::Origin site([](const origin::Request &) { return origin::Reply(origin::response(200, "ahead")); });
    const std::string queued = "http://127.0.0.1:" + std::to_string(site.port()) + "/queued";
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start(harness::prefetching_config()))
        << proxy.log();
    const int p = proxy.port;
    const std::string i = kInterface;
    const std::string token = token_of(curl(p, i + "/log", kOwnReferer));
    ASSERT_FALSE(token.empty());

    struct Case {
        const char *page;
        std::string form;
        std::string location;
        std::string said;  // on the page the redirect leads to
    };
    const Case cases[] = {
        {"/log", "pattern=web+interface&clear=on", "log?cleared=1&pattern=web%20interface", "The log was cleared."},
        {"/log", "pattern=&size=700", "log?resized=700&pattern=", "The log holds at most 700 lines."},
        {"/cache", "show=yes&delete=on&pattern=nothing-matches-this", "cache?deleted=0&pattern=nothing-matches-this",
         "0 cached objects deleted."},
        {"/prefetch", "queue=" + queued, "prefetch?queued=http%3A%2F%2F127.0.0.1%3A" + std::to_string(site.port()) +
                                             "%2Fqueued",
         "Handed to the prefetch queue: " + queued},
        {"/prefetch", "queue=not%20a%20url", "prefetch?unqueued=not%20a%20url", "Not queued: not a url"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page + (" " + c.form));
        const Answer done = curl(p, i + c.page, kOwnReferer, c.form + "&token=" + token);
        EXPECT_EQ(303, done.status) << done.head << done.body;
        EXPECT_EQ(c.location, done.header("Location"));
        const Answer shown = curl(p, i + "/" + c.location, kOwnReferer);
        EXPECT_EQ(200, shown.status);
        EXPECT_TRUE(has(shown.body, c.said)) << shown.body;
    }
    // The queued URL was fetched once.
    EXPECT_TRUE(harness::wait_until([&site] { return site.requests().size() >= 1; }, 10000));

    // Without the token the form is refused on its own page.
    const Answer refused = curl(p, i + "/log", kOwnReferer, "clear=on");
    EXPECT_EQ(200, refused.status);
    EXPECT_TRUE(has(refused.body, "Action refused")) << refused.body;
    proxy.stop();
}

// Loading reads regular files only, and only so much; the load page says
// why it refused.
TEST(InterfaceAnswers, LoadRefusesWhatIsNoConfigurationFile) {
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.log();
    const int p = proxy.port;
    const std::string i = kInterface;
    const std::string token = token_of(curl(p, i + "/load", kOwnReferer));
    ASSERT_FALSE(token.empty());
    // A regular file just over the bound: white space after the document.
    std::string big = harness::bundled_config();
    big.append(16 * 1024 * 1024 + 1 - big.size(), ' ');
    const std::string oversized = proxy.dir.write("oversized.xml", big);

    // The same bound for a configuration fetched from a server.
    const std::string endless(16 * 1024 * 1024 + 1, ' ');
    origin::Origin server([&endless](const origin::Request &) { return origin::Reply(origin::response(200, endless)); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());

    struct Case {
        std::string file;
        std::string reason;
        std::string said;
    };
    const Case cases[] = {
        {"/dev/zero", "notregular", "not a regular file"},
        {proxy.dir.path(), "notregular", "not a regular file"},
        {oversized, "toolarge", "larger than 16 MiB"},
        {proxy.dir.file("missing.xml"), "unreadable", "cannot be read"},
        {url + "/declared", "toolarge", "larger than 16 MiB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        harness::Clock::time_point t0 = harness::Clock::now();
        const Answer done = curl(p, i + "/load", kOwnReferer, "overwrite=yes&filename=" + c.file + "&token=" + token);
        EXPECT_LT(harness::ms_since(t0), 15000);
        EXPECT_EQ(303, done.status) << done.head;
        EXPECT_EQ("load?result=failed&reason=" + c.reason, done.header("Location"));
        const Answer shown = curl(p, i + "/" + done.header("Location"), kOwnReferer);
        EXPECT_TRUE(has(shown.body, "Load failed")) << shown.body;
        EXPECT_TRUE(has(shown.body, c.said)) << shown.body;
    }
    proxy.stop();
}

namespace {

struct ModeCase {
    const char *what;
    int before;  // -1: no file yet
    int after;
    bool logged;  // the bits for others were taken away
};

const ModeCase kModes[] = {
    {"readable by others", 0644, 0640, true},
    {"open to everyone", 0666, 0660, true},
    {"private", 0600, 0600, false},
    {"new file", -1, 0600, false},
};

int mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

}  // namespace

// Saving never leaves the configuration, passwords and all, to others: a
// new file is the owner's alone, an existing one loses only what others
// could do, and says so.
TEST(InterfaceAnswers, SavedFilesAreClosedToOthers) {
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.log();
    const std::string token = token_of(curl(proxy.port, std::string(kInterface) + "/save", kOwnReferer));
    ASSERT_FALSE(token.empty());
    int n = 0;
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(c.what);
        const std::string file = proxy.dir.file("saved-" + std::to_string(n++) + ".xml");
        if (c.before != -1) {
            proxy.dir.write(file.substr(file.rfind('/') + 1), "old");
            ASSERT_EQ(0, chmod(file.c_str(), (mode_t)c.before));
        }
        const Answer done = curl(proxy.port, std::string(kInterface) + "/save", kOwnReferer,
                                 "filename=" + file + "&token=" + token);
        EXPECT_EQ("save?result=saved", done.header("Location")) << done.head;
        EXPECT_EQ(c.after, mode_of(file)) << std::oct << mode_of(file);
        EXPECT_TRUE(has(harness::read_file(file), "</velkaro>"));
        EXPECT_EQ(c.logged, proxy.logged("access for others to " + file + " removed", c.logged ? 5000 : 0))
            << proxy.log();
    }
    proxy.stop();
}

// A slave rewrites its configuration file with the master's, every
// password included: the same rule, for the file it started from and for
// one it has to create again.
TEST(InterfaceAnswers, SlaveRewriteIsClosedToOthers) {
    // Each answer names a later change, so every run of the slave loads it
    // and writes the file.
    std::atomic<int> served{0};
    origin::Origin master([&served](const origin::Request &) {
        const time_t changed = 1700000000 + served++;
        struct tm tm {};
        localtime_r(&changed, &tm);
        char when[64];
        strftime(when, sizeof when, "%a, %d %b %Y %T GMT", &tm);
        return origin::Reply(origin::response(200, harness::bundled_config(),
                                              std::string("Content-Type: text/xml\r\nLast-Modified: ") + when + "\r\n"));
    });
    const std::string done = "sync: synchronized local configuration file ";
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(c.what);
        harness::Proxy slave;
        const std::string file = slave.dir.write("slave.xml", harness::bundled_config());
        ASSERT_EQ(0, chmod(file.c_str(), (mode_t)(c.before == -1 ? 0600 : c.before)));
        ASSERT_TRUE(slave.start(harness::bundled_config(),
                                {"-M", "127.0.0.1:" + std::to_string(master.port()), "-c", file, "-I", "1"}))
            << slave.log();
        EXPECT_TRUE(slave.wait_log(done + file, 10000)) << slave.log();
        if (c.before == -1) {
            // Gone while the slave runs: its next run writes a new one.
            ASSERT_EQ(0, unlink(file.c_str()));
            EXPECT_TRUE(slave.wait_log(done + file, 10000, 2)) << slave.log();
        }
        EXPECT_EQ(c.after, mode_of(file)) << std::oct << mode_of(file);
        EXPECT_EQ(c.logged, slave.logged("access for others to " + file + " removed", c.logged ? 5000 : 0))
            << slave.log();
        slave.stop();
    }
}

// A configuration file loaded at start keeps an entry whose pattern does
// not compile (it counts as absent, which for a deny entry blocks every
// request): the section page and the result of a load name it.  Changing
// an entry to such a pattern is refused and changes nothing.
TEST(InterfaceAnswers, PatternsThatDoNotCompileAreListedAndRefused) {
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start(with_deny_path(harness::bundled_config(), "([unclosed"))) << proxy.log();
    EXPECT_TRUE(proxy.logged("failed to compile regular expression: ([unclosed")) << proxy.log();
    const int p = proxy.port;
    const std::string i = kInterface;
    const std::string listed = "URL filtering, Deny entry &quot;denied by test&quot;: Path: the pattern "
                               "&quot;([unclosed&quot; does not compile: missing terminating ] for character "
                               "class at offset 10";
    const Answer section = curl(p, i + "/config?section=url-filtering", kOwnReferer);
    EXPECT_TRUE(has(section.body, listed)) << section.body;
    EXPECT_FALSE(has(curl(p, i + "/config?section=header-filtering", kOwnReferer).body, "do not compile"));
    const Answer loaded = curl(p, i + "/load?result=loaded", kOwnReferer);
    EXPECT_TRUE(has(loaded.body, listed)) << loaded.body;

    // The entry's own dialog, sent back with another pattern that does not
    // compile: the form again with the message, the entry as it was.
    const std::string mark = "<input type=\"hidden\" name=\"id\" value=\"";
    const size_t at = section.body.find(mark);
    ASSERT_NE(std::string::npos, at);
    const std::string id = std::to_string(atoi(section.body.c_str() + at + mark.size()));
    const std::string token = token_of(section);
    const Answer edit = curl(p, i + "/config", kOwnReferer,
                             "section=url-filtering&subsection=deny&action=edit&id=" + id +
                                 "&F0=true&F1=edited&F3=&F4=%28%3F%3C&token=" + token);
    EXPECT_EQ(200, edit.status) << edit.head;
    EXPECT_TRUE(has(edit.body, "Path: the pattern &quot;(?&lt;&quot; does not compile: unrecognized character "
                               "after (?&lt; at offset 3"))
        << edit.body;
    EXPECT_TRUE(has(edit.body, "name=\"F1\" value=\"edited\"")) << edit.body;
    EXPECT_TRUE(has(curl(p, i + "/config?section=url-filtering", kOwnReferer).body, "denied by test"));
    proxy.stop();
}
