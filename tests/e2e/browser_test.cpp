// The administration interface as an administrator uses it: Debian's
// Chromium, headless, driven over its DevTools protocol by
// browser_driver.py, with velkaro as its proxy.  Each test runs in a child
// placed in its own network and mount namespaces (loopback only, no name
// server), so neither the browser nor the proxy can reach anything else.
// Without namespaces, Chromium or the driver's websocket module the tests
// are skipped.  The driver's screenshots of the main pages stay in the
// test's directory when a test fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";
const char kPython[] = "/usr/bin/python3";
// Typed into the entry's comment: Latin, a symbol and CJK text.
const char kComment[] = "Caf\xC3\xA9 Z\xC3\xBCrich \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string driver() { return harness::source_dir() + "/tests/e2e/browser_driver.py"; }

// Whether the browser and the driver can run here; the reason when not.
bool browser_available(std::string &why) {
    if (access(kChromium, X_OK) != 0) {
        why = "no chromium";
        return false;
    }
    harness::RunResult r = harness::run({kPython, "-c", "import websocket"}, 20000);
    if (r.status != 0) {
        why = "no websocket module for python3";
        return false;
    }
    return true;
}

// Runs body in a child placed in private namespaces (harness::run_isolated)
// when the browser and its driver are there.
int run_isolated(const std::function<void(const harness::TempDir &)> &body) {
    return harness::run_isolated([&body](const harness::TempDir &dir) {
        std::string why;
        if (!browser_available(why)) {
            printf("skipped: %s\n", why.c_str());
            return harness::kIsolatedSkip;
        }
        body(dir);
        return 0;
    });
}

// The raw text of a field of the driver's one-line JSON result ("" when it
// has none).
std::string field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\": ";
    size_t at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = at;
    if (json[at] == '"') {
        end = json.find('"', at + 1);
        return end == std::string::npos ? "" : json.substr(at + 1, end - at - 1);
    }
    if (json[at] == '[') return json.substr(at, json.find(']', at) + 1 - at);
    while (end < json.size() && json[end] != ',' && json[end] != '}') end++;
    return json.substr(at, end - at);
}

// One run of the driver; its JSON result.
std::string drive(const harness::TempDir &dir, int proxy_port, const std::string &phase,
                  std::vector<std::string> extra) {
    std::vector<std::string> argv = {kPython,   driver(), "--chromium", kChromium, "--proxy",
                                     std::to_string(proxy_port), "--out", dir.file("shots-" + phase),
                                     "--phase", phase};
    argv.insert(argv.end(), extra.begin(), extra.end());
    harness::RunResult r = harness::run(argv, 120000);
    EXPECT_EQ(0, r.status) << phase << ": " << r.out << r.err;
    EXPECT_FALSE(r.timed_out) << phase;
    return r.out;
}

// The bundled configuration with the interface credentials of its access
// entry set.
std::string config_with_login() {
    std::string text = harness::bundled_config();
    for (const auto &f : {std::make_pair("interfaceuser", "admin"), std::make_pair("interfacepassword", "s3cret")}) {
        const std::string empty = std::string("<") + f.first + "></" + f.first + ">";
        size_t at = text.find(empty);
        EXPECT_NE(std::string::npos, at) << f.first;
        if (at != std::string::npos)
            text.replace(at, empty.size(), std::string("<") + f.first + ">" + f.second + "</" + f.first + ">");
    }
    return text;
}

// A request for url through the proxy: the body of its answer.
std::string through(int proxy_port, const std::string &url) {
    const std::string raw = harness::http_raw(
        proxy_port, "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10000);
    return origin::body_of(raw);
}

void stop(harness::Proxy &proxy) {
    proxy.stop();
    EXPECT_FALSE(harness::has_fatal_marks(proxy.log())) << proxy.log();
}

void edit_save_restart(const harness::TempDir &dir) {
    origin::Origin site([](const origin::Request &) { return origin::Reply(origin::response(200, "secret page")); },
                        harness::free_port());
    const std::string blocked = "http://127.0.0.1:" + std::to_string(site.port()) + "/blocked-by-test/page";
    const std::vector<std::string> login = {"--user", "admin", "--password", "s3cret"};

    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start(config_with_login())) << proxy.log();
    EXPECT_EQ("secret page", through(proxy.port, blocked));
    std::vector<std::string> edit = login;
    edit.insert(edit.end(), {"--comment", kComment, "--path", "^/blocked-by-test"});
    const std::string result = drive(dir, proxy.port, "edit", edit);
    EXPECT_EQ("true", field(result, "save")) << result;
    EXPECT_EQ("true", field(result, "save_after_reload")) << result;
    // The bundled entry and the new one: reloading the page the action led
    // to added nothing.
    EXPECT_EQ("2", field(result, "entries_after_reload")) << result;
    EXPECT_EQ("http://velkaro.proxy/config?section=url-filtering", field(result, "after_add")) << result;

    const std::string saved = harness::read_file(proxy.dir.file("velkaro.xml"));
    EXPECT_TRUE(has(saved, std::string("<comment>") + kComment + "</comment>")) << saved;
    EXPECT_TRUE(has(saved, "<path>^/blocked-by-test</path>")) << saved;
    EXPECT_TRUE(has(through(proxy.port, blocked), "is blocked"));
    stop(proxy);

    harness::Proxy again;
    ASSERT_TRUE(again.start(saved)) << again.log();
    EXPECT_TRUE(has(through(again.port, blocked), "is blocked"));
    std::vector<std::string> check = login;
    check.insert(check.end(), {"--comment", kComment, "--blocked", blocked});
    const std::string seen = drive(dir, again.port, "check", check);
    EXPECT_EQ("true", field(seen, "comment_shown")) << seen;
    EXPECT_EQ("true", field(seen, "blocked")) << seen;
    EXPECT_EQ("2", field(seen, "entries")) << seen;
    EXPECT_EQ(saved, harness::read_file(again.dir.file("velkaro.xml")));
    stop(again);
}

// A page that tries every change of the interface through the browser of
// a logged-in administrator: image links, forms posted into frames (also to
// the path-prefix form on the proxy's own port), and a link to follow.
std::string attack_page(int proxy_port, const std::string &dir, int site_port) {
    const std::string i = "http://velkaro.proxy/";
    const std::string prefix = "http://127.0.0.1:" + std::to_string(proxy_port) + "/velkaro.proxy/";
    struct Form {
        std::string action;
        std::string fields;  // name=value pairs separated by '&'
    };
    const Form forms[] = {
        {i + "save", "filename=" + dir + "/evil.xml"},
        {prefix + "save", "filename=" + dir + "/evil-prefix.xml"},
        {i + "load", "overwrite=yes&filename=" + dir + "/evil-config.xml"},
        {i + "config", "section=general&action=global&F0=evil.example&F1=/tmp&F2=80&F3=64&F4=30"},
        {i + "config", "section=url-filtering&subsection=deny&action=delete&id=ID"},
        {i + "config", "section=url-filtering&subsection=deny&action=clone&id=ID"},
        {i + "config", "section=url-filtering&subsection=deny&action=shift&direction=top&id=ID"},
        {i + "config", "section=url-filtering&subsection=deny&action=edit&id=ID&F0=true&F1=evil&F4=."},
        {i + "config", "section=url-filtering&subsection=deny&action=add&F0=true&F1=evil&F4=."},
        {i + "log", "size=66&clear=on"},
        {i + "prefetch", "queue=http://127.0.0.1:" + std::to_string(site_port) + "/queued"},
        {i + "cache", "show=yes&delete=on&pattern=."},
    };
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>attacking</title></head><body>\n"
                       "<img src=\"" + i + "log?size=77&amp;clear=on\">\n"
                       "<img src=\"" + i + "save?filename=" + dir + "/evil-get.xml\">\n";
    for (const Form &f : forms) {
        html += "<form method=\"POST\" action=\"" + f.action + "\">";
        size_t at = 0;
        while (at <= f.fields.size()) {
            size_t amp = f.fields.find('&', at);
            if (amp == std::string::npos) amp = f.fields.size();
            const std::string pair = f.fields.substr(at, amp - at);
            const size_t eq = pair.find('=');
            const std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
            html += "<input type=\"hidden\" name=\"" + name + "\" value=\"" + value + "\"" +
                    (value == "ID" ? " class=\"id\"" : "") + ">";
            at = amp + 1;
        }
        html += "</form>\n";
    }
    html += "<a id=\"go\" href=\"" + i + "log?size=55&amp;clear=on\">go</a>\n"
            "<script>\n"
            "const id = new URLSearchParams(location.search).get('id') || '';\n"
            "document.querySelectorAll('input.id').forEach(e => { e.value = id; });\n"
            "const forms = Array.from(document.querySelectorAll('form'));\n"
            "let left = forms.length;\n"
            "forms.forEach((f, n) => {\n"
            "  const frame = document.createElement('iframe');\n"
            "  frame.name = 'frame' + n;\n"
            "  document.body.appendChild(frame);\n"
            "  frame.onload = () => { if (--left === 0) document.title = 'done'; };\n"
            "  f.target = frame.name;\n"
            "});\n"
            "forms.forEach(f => f.submit());\n"
            "setTimeout(() => { document.title = 'done'; }, 20000);\n"
            "</script></body></html>\n";
    return html;
}

void foreign_pages(const harness::TempDir &dir) {
    std::string page;
    auto serve = [&page](const origin::Request &r) {
        if (r.line().compare(0, 11, "GET /attack") == 0)
            return origin::Reply(origin::response(200, page, "Content-Type: text/html\r\n"));
        return origin::Reply(origin::response(200, "ok"));
    };
    origin::Origin other(serve, harness::free_port());
    origin::Origin local(serve, harness::free_port());
    const std::string evil_config = harness::with_section(
        harness::bundled_config(), "url-filtering",
        "<url-filtering><enabled>true</enabled><policy>0</policy><template></template><deny>"
        "<enabled>true</enabled><comment>evil-loaded</comment><profiles></profiles><host></host>"
        "<path>.</path><ip></ip><template></template></deny></url-filtering>");
    dir.write("evil-config.xml", evil_config);

    struct Round {
        const char *what;
        std::string config;
        std::vector<std::string> login;
    };
    const Round rounds[] = {
        {"with a login", config_with_login(), {"--user", "admin", "--password", "s3cret"}},
        {"without a login", harness::bundled_config(), {}},
    };
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.what);
        harness::Proxy proxy;
        ASSERT_TRUE(proxy.start(round.config)) << proxy.log();
        page = attack_page(proxy.port, dir.path(), other.port());
        const std::string from_other = "http://127.0.0.1:" + std::to_string(other.port()) + "/attack";
        const std::string from_local = "http://localhost:" + std::to_string(local.port()) + "/attack";
        std::vector<std::string> args = round.login;
        args.insert(args.end(), {"--attack", from_other, "--attack", from_local});
        const std::string result = drive(dir, proxy.port, "attack", args);
        EXPECT_EQ("[\"done\", \"done\"]", field(result, "attacks")) << result;
        EXPECT_EQ("1000", field(result, "log_size")) << result;
        EXPECT_EQ("1", field(result, "entries")) << result;
        EXPECT_EQ("localhost", field(result, "hostname")) << result;
        EXPECT_EQ("0", field(result, "prefetch_rows")) << result;
        for (const char *f : {"evil.xml", "evil-prefix.xml", "evil-get.xml"})
            EXPECT_FALSE(harness::file_exists(dir.file(f))) << f;
        EXPECT_EQ(round.config, harness::read_file(proxy.dir.file("velkaro.xml")));
        // The requests did reach the proxy, and were turned away there.
        const std::string log = proxy.log();
        EXPECT_TRUE(has(log, "web interface request from invalid referer (http://127.0.0.1:" +
                                 std::to_string(other.port()) + "/"))
            << log;
        EXPECT_TRUE(has(log, "web interface request from invalid referer (http://localhost:" +
                                 std::to_string(local.port()) + "/"))
            << log;
        for (const origin::Request &r : other.requests()) EXPECT_FALSE(r.has("/queued")) << r.head;
        stop(proxy);
    }
}

// A foreign page shows the interface in a nearly transparent frame over
// its own button, where the section page's Clone button lies: the browser
// shows no interface there, and the click clones nothing.  Once on another
// host, once (with a login) on another port of the proxy's own address,
// which is the same site for the login cookie.
void framed_interface(const harness::TempDir &dir) {
    struct Round {
        const char *what;
        std::string config;
        std::vector<std::string> login;
        bool path_form;
        const char *foreign_host;
    };
    const Round rounds[] = {
        {"the reserved name, framed from another host", harness::bundled_config(), {}, false, "127.0.0.2"},
        {"the path form with a login, framed from another port", config_with_login(),
         {"--user", "admin", "--password", "s3cret"}, true, "127.0.0.1"},
    };
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.what);
        harness::Proxy proxy;
        ASSERT_TRUE(proxy.start(round.config)) << proxy.log();
        const std::string base = round.path_form
                                     ? "http://127.0.0.1:" + std::to_string(proxy.port) + "/velkaro.proxy/"
                                     : "http://velkaro.proxy/";
        std::vector<std::string> args = round.login;
        args.insert(args.end(), {"--frame", base + "config?section=url-filtering", "--frame-host", round.foreign_host});
        // The path form is the proxy's own port reached as a web server.
        if (round.path_form) args.insert(args.end(), {"--direct", "127.0.0.1:" + std::to_string(proxy.port)});
        const std::string result = drive(dir, proxy.port, "frame", args);
        EXPECT_EQ("1", field(result, "entries_before")) << result;
        EXPECT_EQ("1", field(result, "entries_after")) << result;
        EXPECT_EQ("true", field(result, "blocked")) << result;
        stop(proxy);
    }
}

// Patterns that do not compile, as each section compiles them, are refused
// in the dialog with PCRE's message, and every typed value comes back; the
// redirect section's options make "a#(" a pattern that works.
void bad_patterns(const harness::TempDir &dir) {
    struct Case {
        const char *section, *subsection;
        std::vector<std::pair<std::string, std::string>> fields;
        const char *message;  // "" for an entry that is taken
    };
    const char *comment = "typed \u2713 kept";
    const Case cases[] = {
        {"url-filtering", "deny", {{"F1", comment}, {"F3", "^ads"}, {"F4", "([unclosed"}},
         "missing terminating ] for character class at offset 10"},
        {"header-filtering", "deny", {{"F1", comment}, {"F3", "(?<"}}, "unrecognized character after (?< at offset 3"},
        {"access", "deny", {{"F1", comment}, {"F6", "true"}, {"F7", "a[b"}},
         "missing terminating ] for character class at offset 3"},
        {"redirect", "rule", {{"F1", comment}, {"F3", "a("}, {"F4", "http://127.0.0.1/"}}, "missing ) at offset 2"},
        {"redirect", "rule", {{"F0", "false"}, {"F1", comment}, {"F3", "a#("}, {"F4", "http://127.0.0.1/"}}, ""},
    };
    std::string json = "[";
    for (const Case &c : cases) {
        json += std::string(json.size() > 1 ? "," : "") + "{\"section\": \"" + c.section + "\", \"subsection\": \"" +
                c.subsection + "\", \"message\": \"" + c.message + "\", \"fields\": {";
        for (size_t i = 0; i < c.fields.size(); i++)
            json += std::string(i > 0 ? "," : "") + "\"" + c.fields[i].first + "\": \"" + c.fields[i].second + "\"";
        json += "}}";
    }
    json += "]";
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.log();
    const std::string result = drive(dir, proxy.port, "patterns", {"--cases", json});
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string(c.section) + " " + c.fields.back().second);
        const std::string n = std::to_string(i);
        if (c.message[0] != '\0') {
            EXPECT_EQ("true", field(result, "said_" + n)) << result;
            EXPECT_EQ("true", field(result, "kept_" + n)) << result;
            EXPECT_EQ("0", field(result, "added_" + n)) << result;
        } else {
            EXPECT_EQ("1", field(result, "added_" + n)) << result;
        }
    }
    stop(proxy);
}

// Reloading the page a change led to repeats nothing: the log is not
// cleared again, and a queued URL is fetched once.
void reload_repeats_nothing(const harness::TempDir &dir) {
    origin::Origin site([](const origin::Request &) { return origin::Reply(origin::response(200, "ahead")); },
                        harness::free_port());
    const std::string queued = "http://127.0.0.1:" + std::to_string(site.port()) + "/prefetched-once";
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start(harness::prefetching_config()))
        << proxy.log();
    const std::string result = drive(dir, proxy.port, "reload", {"--queue", queued});
    EXPECT_EQ("1", field(result, "marker_lines")) << result;
    EXPECT_TRUE(has(result, "http://velkaro.proxy/log?cleared=1")) << result;
    EXPECT_TRUE(has(result, "http://velkaro.proxy/cache?deleted=0")) << result;
    EXPECT_TRUE(has(result, "http://velkaro.proxy/prefetch?queued=")) << result;
    int fetched = 0;
    for (const origin::Request &r : site.requests()) fetched += r.has("/prefetched-once") ? 1 : 0;
    EXPECT_EQ(1, fetched);
    stop(proxy);
}

}  // namespace

TEST(Browser, FramedInterfaceTakesNoClick) {
    int rc = run_isolated(framed_interface);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs chromium, python3-websocket and namespaces");
    EXPECT_EQ(0, rc);
}

TEST(Browser, PatternsThatDoNotCompileAreRefused) {
    int rc = run_isolated(bad_patterns);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs chromium, python3-websocket and namespaces");
    EXPECT_EQ(0, rc);
}

TEST(Browser, ReloadRepeatsNoChange) {
    int rc = run_isolated(reload_repeats_nothing);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs chromium, python3-websocket and namespaces");
    EXPECT_EQ(0, rc);
}

TEST(Browser, EditSaveAndRestartKeepTheEntry) {
    int rc = run_isolated(edit_save_restart);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs chromium, python3-websocket and namespaces");
    EXPECT_EQ(0, rc);
}

TEST(Browser, ForeignPagesChangeNothing) {
    int rc = run_isolated(foreign_pages);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs chromium, python3-websocket and namespaces");
    EXPECT_EQ(0, rc);
}
