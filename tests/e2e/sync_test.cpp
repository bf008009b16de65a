// A slave's synchronisation from its master, end to end: the real binary
// as slave (-M) against a master stand-in on loopback that serves an
// exported configuration document at the interface's export path.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"

namespace {

// The master's modification time and its Last-Modified text (its local
// time, as the master writes it).
constexpr time_t kMasterTime = 1700000000;

std::string last_modified(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
    return text;
}

// The bundled configuration with another host name, as the master's export.
std::string master_document() {
    std::string text = harness::bundled_config();
    const std::string from = "<hostname>localhost</hostname>";
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos) text.replace(at, from.size(), "<hostname>master.example</hostname>");
    return text;
}

origin::Reply export_reply(int status, const std::string &body, bool with_time = true) {
    std::string extra = "Content-Type: text/xml\r\nCache-Control: no-cache\r\n";
    if (with_time) extra += "Last-Modified: " + last_modified(kMasterTime) + "\r\n";
    return origin::Reply(origin::response(status, body, extra));
}

// A slave of master, its configuration file a copy of the bundled one.
struct Slave {
    harness::Proxy proxy;
    std::string config;
    bool start(const origin::Origin &master, std::vector<std::string> extra = {}) {
        config = proxy.dir.write("slave.xml", harness::bundled_config());
        std::vector<std::string> options = {"-M", "127.0.0.1:" + std::to_string(master.port()),
                                            "-c", config};
        options.insert(options.end(), extra.begin(), extra.end());
        return proxy.start(harness::bundled_config(), options);
    }
};

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// At start-up the slave takes the master's sections, saves them into its
// own configuration file and takes the master's time; a later run with the
// same Last-Modified loads nothing.
TEST(Slave, SynchronisesFromItsMasterAndThenOnlyChecks) {
    origin::Origin master([](const origin::Request &) { return export_reply(200, master_document()); });
    Slave s;
    ASSERT_TRUE(s.start(master, {"-I", "1", "-d", "268435455"})) << s.proxy.log();
    std::string port = std::to_string(master.port());
    EXPECT_TRUE(s.proxy.logged("sync: syncronizing with 127.0.0.1:" + port)) << s.proxy.log();
    EXPECT_TRUE(s.proxy.logged("sync: syncronized section: general"));
    EXPECT_TRUE(s.proxy.logged("sync: synchronized local configuration file " + s.config));
    EXPECT_TRUE(s.proxy.logged("proxy hostname: master.example"));
    EXPECT_TRUE(has(harness::read_file(s.config), "<hostname>master.example</hostname>"));
    EXPECT_TRUE(s.proxy.logged("sync: already syncronized with 127.0.0.1:" + port + " at " +
                               std::to_string(kMasterTime)))
        << s.proxy.log();
    ASSERT_TRUE(master.wait_requests(2));
    origin::Request first = master.requests()[0];
    EXPECT_EQ("GET /velkaro.proxy/xml HTTP/1.1", first.line());
    EXPECT_EQ("Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)",
              origin::header_value(first.head, "User-Agent"));
}

// -S names the sections to take, -E those to leave; a section named by
// both is left.
TEST(Slave, SectionListsChooseWhatIsSynchronised) {
    origin::Origin master([](const origin::Request &) { return export_reply(200, master_document()); });
    Slave s;
    ASSERT_TRUE(s.start(master, {"-S", "general,network", "-E", "general"})) << s.proxy.log();
    EXPECT_TRUE(s.proxy.logged("sync: syncronized section: network")) << s.proxy.log();
    EXPECT_TRUE(s.proxy.logged("sync: synchronized local configuration file"));
    std::string log = s.proxy.log();
    EXPECT_FALSE(has(log, "syncronized section: general")) << log;
    EXPECT_FALSE(has(log, "syncronized section: ftp")) << log;
    EXPECT_TRUE(s.proxy.logged("proxy hostname: localhost"));
}

// Every way the master can fail the slave: logged, nothing taken in.
TEST(Slave, FailuresAreLoggedAndChangeNothing) {
    struct Case {
        const char *name;
        origin::Reply reply;
        std::string line;
    };
    const Case cases[] = {
        {"not found", export_reply(404, "no"), "responded with 404"},
        {"no time", export_reply(200, master_document(), false),
         "sync: Cannot estimate last configuration update of 127.0.0.1"},
        {"not XML", export_reply(200, "<velkaro><general>"), "sync: invalid data recieved from 127.0.0.1:"},
        {"flawed value",
         export_reply(200, [] {
             std::string d = master_document();
             d.replace(d.find("<linelength>80</linelength>"), 27, "<linelength>8O</linelength>");
             return d;
         }()),
         "sync: invalid data recieved from 127.0.0.1:"},
        {"cut body", origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nLast-Modified: " +
                                       last_modified(kMasterTime) + "\r\n\r\n<velkaro>",
                                   true),
         "sync: No Response from 127.0.0.1:"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        origin::Origin master([&](const origin::Request &) { return tc.reply; });
        Slave s;
        ASSERT_TRUE(s.start(master)) << s.proxy.log();
        EXPECT_TRUE(s.proxy.logged(tc.line)) << s.proxy.log();
        EXPECT_TRUE(s.proxy.logged("sync: failed to syncronize with master"));
        EXPECT_TRUE(s.proxy.logged("proxy hostname: localhost"));
        EXPECT_FALSE(has(harness::read_file(s.config), "master.example"));
    }
}

TEST(Slave, MasterThatDoesNotAnswer) {
    int closed_port = harness::free_port();
    harness::Proxy p;
    std::string config = p.dir.write("slave.xml", harness::bundled_config());
    ASSERT_TRUE(p.start(harness::bundled_config(),
                        {"-M", "127.0.0.1:" + std::to_string(closed_port), "-c", config}))
        << p.log();
    EXPECT_TRUE(p.logged("sync: No Response from 127.0.0.1:" + std::to_string(closed_port)));
    EXPECT_TRUE(p.logged("sync: failed to syncronize with master"));
    p.stop();
}

namespace {

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// One access entry of the master: for the listener named (empty: every
// listener), with the interface right and the interface credentials given.
std::string access_entry(const std::string &listener, const std::string &user,
                         const std::string &password) {
    return "<allow><enabled>true</enabled><comment>entry</comment><logprofiles>false</logprofiles>"
           "<labels></labels><interfaces>" + listener + "</interfaces>"
           "<ip>127.0.0.0-127.255.255.255</ip><pam>false</pam><username></username><password></password>"
           "<rights>interface,proxy,transparent,hostheader,connect,urlcommands</rights><bypass>0</bypass>"
           "<interfaceuser>" + user + "</interfaceuser><interfacepassword>" + password +
           "</interfacepassword><profiles></profiles></allow>";
}

}  // namespace

// A slave started without a configuration file has nowhere to save: it
// writes nothing (not into its working directory either), says so once for
// the load, and takes the master's time all the same, so that it loads
// again only when the master changes.
TEST(Slave, WithoutAConfigurationFileSavesNothingAndLoadsOnce) {
    origin::Origin master([](const origin::Request &) { return export_reply(200, master_document()); });
    harness::TempDir work;
    harness::ProxyOptions options({"-M", "127.0.0.1:" + std::to_string(master.port()), "-I", "1", "-d", "268435455"});
    options.config_file = false;
    options.cwd = work.path();
    harness::Proxy p;
    ASSERT_TRUE(p.start(harness::bundled_config(), options)) << p.log();
    const std::string port_text = std::to_string(master.port());
    bool checked = p.logged("sync: already syncronized with 127.0.0.1:" + port_text);
    p.stop();
    const std::string log = p.log();
    EXPECT_TRUE(checked) << log;
    EXPECT_EQ(1u, count_of(log, "sync: syncronizing with 127.0.0.1:" + port_text)) << log;
    EXPECT_EQ(1u, count_of(log, "sync: failed to synchronize local configuration file \n")) << log;
    EXPECT_FALSE(has(log, "cannot")) << log;
    EXPECT_TRUE(has(log, "proxy hostname: master.example")) << log;
    harness::RunResult listing = harness::run({"/bin/ls", "-A", work.path()});
    EXPECT_EQ("", listing.out);
}

// A master whose interface has a login keeps its export behind it; the
// slave reaches it through a listener whose entry has the interface right
// and no interface credentials, and receives it whole.
TEST(Slave, SynchronisesFromAMasterWhoseInterfaceHasALogin) {
    const int slave_port = harness::free_port();
    std::string config = master_document();
    config = harness::with_section(
        config, "access",
        "<access><policy>1</policy>" + access_entry("127.0.0.1:" + std::to_string(slave_port), "", "") +
            access_entry("", "admin", "s3cret") + "</access>");
    config = harness::with_section(config, "network",
                                   "<network><listen><enabled>true</enabled><comment>slaves</comment><port>" +
                                       std::to_string(slave_port) +
                                       "</port><address>127.0.0.1</address></listen></network>");
    harness::Proxy master;
    ASSERT_TRUE(master.start(config)) << master.log();
    ASSERT_TRUE(master.logged("listening on 127.0.0.1:" + std::to_string(slave_port))) << master.log();

    // Where the login holds, the export needs it: a refusal a slave reports.
    const std::string raw = harness::http_raw(
        master.port, "GET /velkaro.proxy/xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(0u, raw.find("HTTP/1.1 403 ")) << raw;
    EXPECT_FALSE(has(raw, "s3cret")) << raw;
    {
        harness::Proxy refused;
        const std::string file = refused.dir.write("slave.xml", harness::bundled_config());
        ASSERT_TRUE(refused.start(harness::bundled_config(),
                                  {"-M", "127.0.0.1:" + std::to_string(master.port), "-c", file}))
            << refused.log();
        EXPECT_TRUE(refused.logged("sync: 127.0.0.1:" + std::to_string(master.port) + " responded with 403"))
            << refused.log();
        EXPECT_FALSE(has(harness::read_file(file), "master.example"));
        refused.stop();
    }

    harness::Proxy slave;
    const std::string file = slave.dir.write("slave.xml", harness::bundled_config());
    ASSERT_TRUE(slave.start(harness::bundled_config(),
                            {"-M", "127.0.0.1:" + std::to_string(slave_port), "-c", file}))
        << slave.log();
    EXPECT_TRUE(slave.logged("sync: synchronized local configuration file " + file)) << slave.log();
    EXPECT_TRUE(slave.logged("proxy hostname: master.example"));
    const std::string synced = harness::read_file(file);
    EXPECT_TRUE(has(synced, "<interfacepassword>s3cret</interfacepassword>")) << synced;
    slave.stop();
    master.stop();
}
