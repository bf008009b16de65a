#include "sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "compat.h"
#include "convert.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "section.h"
#include "xml.h"

TiXmlDocument *document = nullptr;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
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

// Takes a parsed document in when it fits every section.
int config_take(std::unique_ptr<TiXmlDocument> fresh, int mode, const char *origin) {
    if (fresh->FirstChildElement("velkaro") == nullptr) {
        putlog(LOG_ERROR, "configuration %s not loaded: no root element velkaro", origin);
        return 0;
    }
    MutexGuard g(documentlock, LK_DOCUMENT);
    for (const auto &entry : Section::map) {
        if (!entry.second->fits(fresh.get())) {
            putlog(LOG_ERROR, "configuration %s not loaded", origin);
            return 0;
        }
    }
    delete document;
    document = fresh.release();
    for (const auto &entry : Section::map) {
        try {
            entry.second->load(document, mode);
        } catch (const ConfigError &) {
            // The document has no element for this section: it keeps its values.
        }
    }
    if (!slave) documentsynctime = time(nullptr);
    return 1;
}

// Where saving path writes: the end of its chain of symbolic links.
std::string save_target(const char *path) {
    std::string target = path;
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::vector<char> link(PATH_MAX + 1);
        ssize_t n = readlink(target.c_str(), link.data(), PATH_MAX);
        if (n <= 0) break;
        std::string next(link.data(), (size_t)n);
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
        temp = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(attempt);
        // 0666 lets the umask decide, as for any new file.
        fd = s_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd == -1 && errno != EEXIST) break;
    }
    if (fd == -1) {
        LOG_SYSCALL("open", "cannot create %s", temp.c_str());
        return false;
    }
    const char *failed = nullptr;
    struct stat old;
    if (stat(target.c_str(), &old) == 0) {
        if (fchmod(fd, old.st_mode & 07777) == -1) failed = "fchmod";
        if (failed == nullptr && fchown(fd, old.st_uid, old.st_gid) == -1) {
            // Only root may give a file away; the content matters more.
            if (errno != EPERM) failed = "fchown";
            else LOG_SYSCALL("fchown", "%s keeps the owner of the saving process", target.c_str());
        }
    }
    if (failed == nullptr && !write_all(fd, text)) failed = "write";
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
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int config_load(int mode, const char *name) {
    if (is_url(name)) return config_url_load(name, mode);
    std::unique_ptr<TiXmlDocument> fresh(new TiXmlDocument);
    if (!xml_load_file(fresh.get(), name)) {
        putlog(LOG_ERROR, "configuration %s not loaded: %s", name, fresh->ErrorDesc());
        return 0;
    }
    return config_take(std::move(fresh), mode, name);
}

int config_url_load(const char *url, int mode) {
    (void)mode;
    putlog(LOG_ERROR, "configuration %s not loaded: fetching over HTTP is not available", url);
    return 0;
}

void config_xml_build() {
    if (document == nullptr) {
        document = new TiXmlDocument;
        document->LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    }
    for (const auto &entry : Section::map) entry.second->save(document);
}

bool config_save(const char *path) {
    MutexGuard g(documentlock, LK_DOCUMENT);
    config_xml_build();
    return replace_file(save_target(path), xml_print(document));
}

time_t config_xml_export(std::string &body) {
    MutexGuard g(documentlock, LK_DOCUMENT);
    config_xml_build();
    body = xml_print(document);
    return documentsynctime;
}

void config_sync(void *) {
    if (!slave) return;
    putlog(LOG_ERROR, "sync: fetching the configuration of %s:%d is not available", masterhost,
           masterport);
    putlog(LOG_ERROR, "sync: failed to syncronize with master");
}
