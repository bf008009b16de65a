/*
 * Loads, saves and synchronises the configuration held as one XML document in document, guarded by
 * documentlock. A file name or URL is read into a fresh document, checked by every registered
 * section's fits, and only then swapped in and loaded section by section. Saving asks each section
 * to write its values back into document and replaces the file through a temporary copy and
 * rename. A slave's config_sync fetches the master's exported XML, skips it when its Last-Modified
 * equals documentsynctime, loads the chosen sections, saves locally and records the master's time.
 */
#include "sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "compat.h"
#include "convert.h"
#include "fetch.h"
#include "filebuf.h"
#include "header.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "section.h"
#include "url.h"
#include "xml.h"

namespace {
// Longest configuration URL.
constexpr size_t CONFIG_URL_MAX = 255;
}  // namespace

// The running configuration; replaced whole by a load or sync and filled in by config_xml_build,
// each under documentlock.
TiXmlDocument *document = nullptr;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
// 0 until set: a non-slave load stores the current time, a slave's sync stores the master's
// Last-Modified.
time_t documentsynctime = 0;

namespace {

// A name that splits at ':' into two or more non-empty pieces is a URL.
bool is_url(const char *name) {
    int pieces = 0;
    bool in_piece = false;
    for (const char *p = name; *p != '\0'; p++) {
        if (*p == ':') {
            in_piece = false;
        } else if (!in_piece) {
            in_piece = true;
            pieces++;
        }
    }
    return pieces >= 2;
}

// Sets *why when the caller asked for it; gives 0 for the callers'
// returns.
int refused(ConfigRefusal *why, ConfigRefusal reason) {
    if (why != nullptr) *why = reason;
    return 0;
}

// Takes a parsed document in when it fits every section.
int config_take(std::unique_ptr<TiXmlDocument> fresh, int mode, const char *origin, ConfigRefusal *why) {
    if (fresh->FirstChildElement("velkaro") == nullptr) {
        putlog(LOG_ERROR, "configuration %s not loaded: no root element velkaro", origin);
        return refused(why, CONFIG_NO_ROOT);
    }
    // Held from the first fits check to the last load, so no save or export sees a document some
    // sections have loaded and others not.
    MutexGuard g(documentlock, LK_DOCUMENT);
    for (const auto &entry : Section::map) {
        // Every section must accept the new document before anything changes; one refusal leaves
        // the running document and values untouched.
        if (!entry.second->fits(fresh.get())) {
            putlog(LOG_ERROR, "configuration %s not loaded", origin);
            return refused(why, CONFIG_UNFIT);
        }
    }
    // The old document is freed only after every check passed; ownership of the new one moves from
    // fresh to the global.
    delete document;
    document = fresh.release();
    for (const auto &entry : Section::map) {
        try {
            entry.second->load(document, mode);
        } catch (const ConfigError &) {
            // The document has no element for this section: it keeps its values.
        }
    }
    // A slave leaves documentsynctime as its last sync set it; only config_sync records the
    // master's time there.
    if (!slave) documentsynctime = time(nullptr);
    if (why != nullptr) *why = CONFIG_TAKEN;
    return 1;
}

// Where saving path writes: the end of its chain of symbolic links.
std::string save_target(const char *path) {
    // Following the chain lets the rename below replace the linked-to file instead of turning the
    // link into a regular file.
    std::string target = path;
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        // Stops at the first name that is not a link or cannot be examined, such as a file not yet
        // created; that name is written.
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::vector<char> link(PATH_MAX + 1);
        ssize_t n = readlink(target.c_str(), link.data(), PATH_MAX);
        if (n <= 0) break;
        std::string next(link.data(), (size_t)n);
        // A relative link is resolved against the link's own directory: /etc/v.xml pointing to
        // conf/v.xml becomes /etc/conf/v.xml.
        if (next[0] != '/') {
            size_t slash = target.rfind('/');
            next = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + next;
        }
        target = next;
    }
    return target;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    // write may take only part of the text; the loop resumes where it stopped, retries on EINTR
    // and gives up on any other error or a zero result.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Replaces target by text so that a reader (or a crash) sees the old file
// or the new one, never a part of either.
bool replace_file(const std::string &target, const std::string &text) {
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd == -1; attempt++) {
        // Names are target.tmp.<pid>.<attempt>; O_EXCL fails an existing name with EEXIST, which
        // tries the next attempt, while any other error stops at once.
        temp = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(attempt);
        // The file holds every password of the configuration: the owner's
        // alone until the old file's mode says otherwise.
        fd = s_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd == -1 && errno != EEXIST) break;
    }
    if (fd == -1) {
        LOG_SYSCALL("open", "cannot create %s", temp.c_str());
        return false;
    }
    const char *failed = nullptr;
    struct stat old;
    // Without an existing target the temporary file keeps the mode it was created with, at most
    // 0600.
    if (stat(target.c_str(), &old) == 0) {
        // Owner and group keep what they had; others never get anything.
        const mode_t mode = old.st_mode & 07770;
        if ((old.st_mode & 07) != 0)
            putlog(LOG_WARNING, "access for others to %s removed: mode %04o instead of %04o", target.c_str(),
                   (unsigned)mode, (unsigned)(old.st_mode & 07777));
        if (fchmod(fd, mode) == -1) failed = "fchmod";
        if (failed == nullptr && fchown(fd, old.st_uid, old.st_gid) == -1) {
            // Only root may give a file away; the content matters more.
            if (errno != EPERM) failed = "fchown";
            else LOG_SYSCALL("fchown", "%s keeps the owner of the saving process", target.c_str());
        }
    }
    // The first failing step is kept in failed and later steps are skipped, but close still runs
    // so the descriptor is released.
    if (failed == nullptr && !write_all(fd, text)) failed = "write";
    // fsync makes the new content durable before the rename makes it visible under the target
    // name.
    if (failed == nullptr && fsync(fd) == -1) failed = "fsync";
    if (failed != nullptr) LOG_SYSCALL(failed, "cannot write %s", temp.c_str());
    if (close(fd) == -1 && failed == nullptr) {
        failed = "close";
        LOG_SYSCALL(failed, "cannot write %s", temp.c_str());
    }
    if (failed == nullptr && rename(temp.c_str(), target.c_str()) == -1) {
        failed = "rename";
        LOG_SYSCALL(failed, "cannot replace %s", target.c_str());
    }
    if (failed != nullptr) {
        // Any failure removes the temporary file, leaving the target as it was.
        unlink(temp.c_str());
        return false;
    }
    return true;
}

void sync_failed() { putlog(LOG_ERROR, "sync: failed to syncronize with master"); }

// The master's Last-Modified, written as its local time: the same clock
// here when both run in the same time zone.
time_t sync_time_parse(const char *value) {
    struct tm tm {};
    const char *end = strptime(value, "%a, %d %b %Y %T GMT", &tm);
    if (end == nullptr) return -1;
    // tm_isdst -1 lets mktime decide daylight saving for that date; -1 from either step means the
    // date cannot be used.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

bool names_section(char *const *list, const char *name) {
    // list ends with a null entry; names compare ignoring case, so "Filter" matches a section
    // named "filter".
    for (char *const *p = list; *p != nullptr; p++)
        if (strcasecmp(*p, name) == 0) return true;
    return false;
}

}  // namespace

int config_load(int mode, const char *name, ConfigRefusal *why) {
    // Any name with two pieces around ':' goes to the URL loader; everything else is read as a
    // file path.
    if (is_url(name)) return config_url_load(name, mode, why);
    std::unique_ptr<TiXmlDocument> fresh(new TiXmlDocument);
    XmlFileStatus status = XML_FILE_READ;
    if (!xml_load_file(fresh.get(), name, &status)) {
        switch (status) {
        case XML_FILE_NOT_REGULAR:
            putlog(LOG_ERROR, "configuration %s not loaded: not a regular file", name);
            return refused(why, CONFIG_NOT_REGULAR);
        case XML_FILE_TOO_LARGE:
            putlog(LOG_ERROR, "configuration %s not loaded: larger than %zu bytes", name, XML_TEXT_MAX);
            return refused(why, CONFIG_TOO_LARGE);
        default:
            putlog(LOG_ERROR, "configuration %s not loaded: %s", name, fresh->ErrorDesc());
            // A read error and a parse error share the log line and differ only in the refusal
            // code.
            return refused(why, status == XML_FILE_UNREADABLE ? CONFIG_UNREADABLE : CONFIG_NOT_XML);
        }
    }
    return config_take(std::move(fresh), mode, name, why);
}

int config_url_load(const char *url, int mode, ConfigRefusal *why) {
    if (strlen(url) > CONFIG_URL_MAX) {
        // An over-long URL is cut to 64 characters in the log and refused like an unreachable
        // server.
        putlog(LOG_ERROR, "configuration %.64s... not loaded: the URL is longer than %d characters",
               url, (int)CONFIG_URL_MAX);
        return refused(why, CONFIG_NO_ANSWER);
    }
    std::unique_ptr<URL, decltype(&url_free)> parsed(url_parse(url), url_free);
    if (parsed == nullptr) {
        putlog(LOG_ERROR, "configuration %s not loaded: not a URL", url);
        return refused(why, CONFIG_NO_ANSWER);
    }
    bool too_large = false;
    std::unique_ptr<HTTPRESPONSE, decltype(&httpresponse_free)> response(
        http_fetch(parsed.get(), nullptr, (int64_t)XML_TEXT_MAX, &too_large), httpresponse_free);
    // too_large is tested before the response, so an over-size body is reported as such whatever
    // the response is.
    if (too_large) {
        putlog(LOG_ERROR, "configuration %s not loaded: larger than %zu bytes", url, XML_TEXT_MAX);
        return refused(why, CONFIG_TOO_LARGE);
    }
    if (response == nullptr) {
        putlog(LOG_ERROR, "configuration %s not loaded: no response", url);
        return refused(why, CONFIG_NO_ANSWER);
    }
    if (response->header->code != 200) {
        putlog(LOG_ERROR, "configuration %s not loaded: the server responded with %d", url,
               response->header->code);
        return refused(why, CONFIG_NOT_OK);
    }
    std::unique_ptr<TiXmlDocument> fresh(new TiXmlDocument);
    const Filebuf *body = response->body;
    // The explicit size parses the whole body even if it holds NUL bytes; a body without data is
    // parsed as empty text.
    if (!xml_parse_text(fresh.get(), std::string(body->data != nullptr ? body->data : "",
                                                 (size_t)body->size))) {
        putlog(LOG_ERROR, "configuration %s not loaded: %s", url, fresh->ErrorDesc());
        return refused(why, CONFIG_NOT_XML);
    }
    return config_take(std::move(fresh), mode, url, why);
}

void config_xml_build() {
    // Callers must hold documentlock, as both callers here do; a new document starts with an XML
    // declaration before the sections write their current values into it.
    if (document == nullptr) {
        document = new TiXmlDocument;
        document->LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    }
    for (const auto &entry : Section::map) entry.second->save(document);
}

bool config_save(const char *path) {
    // Without a file name there is nowhere to save: writing beside the
    // working directory's entries would only leave litter there.
    if (path == nullptr || path[0] == '\0') return false;
    // The lock covers building and writing, so the file gets one consistent snapshot.
    MutexGuard g(documentlock, LK_DOCUMENT);
    config_xml_build();
    return replace_file(save_target(path), xml_print(document));
}

time_t config_xml_export(std::string &body) {
    MutexGuard g(documentlock, LK_DOCUMENT);
    config_xml_build();
    // The text and the time are taken under one lock, so the time returned belongs to the document
    // exported.
    body = xml_print(document);
    return documentsynctime;
}

void config_sync(void *) {
    if (!slave) return;
    std::string text = std::string("http://") + masterhost + ":" + std::to_string(masterport) +
                       "/" + INTERFACE_HOST + "/xml";
    std::unique_ptr<URL, decltype(&url_free)> url(url_parse(text.c_str()), url_free);
    // The command line admits only a host name and a port for the master.
    VK_ASSERT(url != nullptr);

    bool too_large = false;
    std::unique_ptr<HTTPRESPONSE, decltype(&httpresponse_free)> response(
        http_fetch(url.get(), nullptr, (int64_t)XML_TEXT_MAX, &too_large), httpresponse_free);
    if (too_large) {
        putlog(LOG_ERROR, "sync: invalid data recieved from %s:%d", masterhost, masterport);
        return sync_failed();
    }
    if (response == nullptr) {
        putlog(LOG_ERROR, "sync: No Response from %s:%d", masterhost, masterport);
        return sync_failed();
    }
    if (response->header->code != 200) {
        char code[16];
        snprintf(code, sizeof code, "%d", response->header->code);
        putlog(LOG_ERROR, "sync: %s:%d responded with %s", masterhost, masterport, code);
        return sync_failed();
    }
    if (response->header->last_modified == nullptr) {
        putlog(LOG_ERROR, "sync: Cannot estimate last configuration update of %s", masterhost);
        return sync_failed();
    }
    time_t master_time = sync_time_parse(response->header->last_modified);
    if (master_time == -1) {
        putlog(LOG_ERROR, "sync: Cannot estimate last configuration update of %s", masterhost);
        return sync_failed();
    }
    {
        MutexGuard g(documentlock, LK_DOCUMENT);
        // Equal times mean the master's configuration has not changed since the last successful
        // sync.
        if (master_time == documentsynctime) {
            // The lock is released before logging, so the log call runs outside documentlock.
            g.release();
            LOG_DEBUGF("sync: already syncronized with %s:%d at %d", masterhost, masterport,
                       (int)master_time);
            return;
        }
    }

    std::unique_ptr<TiXmlDocument> fresh(new TiXmlDocument);
    const Filebuf *body = response->body;
    std::vector<Section *> chosen;
    bool valid = xml_parse_text(fresh.get(), std::string(body->data != nullptr ? body->data : "",
                                                         (size_t)body->size)) &&
                 fresh->FirstChildElement("velkaro") != nullptr;
    if (valid) {
        // An empty syncsections wants every section; a non-empty one names the only sections
        // synced, and nosyncsections then removes names from that set.
        std::unique_ptr<char *, decltype(&array_free)> wanted(
            syncsections[0] != '\0' ? string_break(syncsections, ',') : nullptr, array_free);
        std::unique_ptr<char *, decltype(&array_free)> unwanted(
            nosyncsections[0] != '\0' ? string_break(nosyncsections, ',') : nullptr, array_free);
        for (const auto &entry : Section::map) {
            const char *name = entry.first.c_str();
            if (wanted != nullptr && !names_section(wanted.get(), name)) continue;
            if (unwanted != nullptr && names_section(unwanted.get(), name)) continue;
            chosen.push_back(entry.second);
        }
        // A value that does not fit its field refuses the whole document:
        // the running configuration stays.
        for (Section *section : chosen) valid = valid && section->fits(fresh.get());
    }
    if (!valid) {
        putlog(LOG_ERROR, "sync: invalid data recieved from %s:%d", masterhost, masterport);
        return sync_failed();
    }

    std::vector<std::string> failed;
    std::vector<std::string> done;
    {
        MutexGuard g(documentlock, LK_DOCUMENT);
        delete document;
        // The whole fetched document replaces the old one, but only chosen sections load from it;
        // the others keep their running values, which the next save writes into this document.
        document = fresh.release();
        for (Section *section : chosen) {
            try {
                section->load(document, 1);
                done.push_back(section->name_get());
            } catch (const ConfigError &) {
                // A section without its element throws ConfigError; it is noted and the loop goes
                // on.
                failed.push_back(section->name_get());
            }
        }
    }
    putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost, masterport);
    for (const std::string &name : done) putlog(LOG_SYNC, "syncronized section: %s", name.c_str());
    for (const std::string &name : failed)
        putlog(LOG_ERROR, "sync: failed to syncronize section: %s ", name.c_str());
    // With a section failed, documentsynctime keeps its old value, so the next run fetches and
    // loads again.
    if (!failed.empty()) {
        putlog(LOG_ERROR, "sync: failed to synchronize local configuration file %s", configfile);
        return sync_failed();
    }
    // The master's time is recorded only after the local file is written, so a failed save is
    // retried at the next sync.
    if (!config_save(configfile)) {
        putlog(LOG_ERROR, "sync: failed to synchronize local configuration file %s", configfile);
        // A slave started without a configuration file can never save: it
        // holds the master's configuration all the same, and loading it
        // again at every run would reset every limit counter and peer state.
        if (configfile[0] == '\0') {
            MutexGuard g(documentlock, LK_DOCUMENT);
            documentsynctime = master_time;
        }
        return;
    }
    putlog(LOG_SYNC, "synchronized local configuration file %s", configfile);
    MutexGuard g(documentlock, LK_DOCUMENT);
    documentsynctime = master_time;
}
