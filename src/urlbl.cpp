/*
 * Blocks requests whose host and path fall in a category of an on-disk URL blacklist, at the
 * request-check stage. load reads a directory in which each subdirectory is a category with
 * optional "domains" and "urls" files. It builds a fresh host-to-prefixes map without holding the
 * lock and swaps it in under the write guard. update rebuilds the allow and deny rule lists from
 * the configuration items. For each request urlbl_reqcheck calls check_and_block, which under the
 * read guard turns the host into its dot suffixes and walks the rule lists; on a matching rule it
 * records the category and sends a block page.
 */
#include "urlbl.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "compat.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "processors.h"
#include "profiles.h"
#include "templates.h"
#include "urlfilter.h"

// The one section urlbl_reqcheck consults; while it is null every request passes.
URLBLSection *urlbl_section = nullptr;

namespace {

// Reads a file line by line through a fixed buffer, so a file without
// newlines never grows memory beyond one line's worth.
class LineReader {
public:
    // The file is read in 64 KiB blocks; the reader owns fd and closes it when destroyed, which is
    // why it cannot be copied.
    explicit LineReader(int fd) : fd_(fd), buffer_(65536) {}
    ~LineReader() { close(fd_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line without its newline.  False at the end of the file (or
    // when it cannot be read further).  *flaw names what is wrong with the
    // line (too long, NUL byte), or stays null.
    bool next(std::string &line, const char **flaw) {
        line.clear();
        *flaw = nullptr;
        // any records that bytes were seen, so a last line without a newline is still returned,
        // while an end of file right after a newline gives false.
        bool any = false;
        for (;;) {
            if (pos_ == len_ && !fill()) return any;
            any = true;
            const char *start = buffer_.data() + pos_;
            const char *nl = static_cast<const char *>(memchr(start, '\n', len_ - pos_));
            size_t n = nl != nullptr ? (size_t)(nl - start) : len_ - pos_;
            // A line may span several buffer fills: its parts are appended in turn, and once a
            // flaw is found the rest of the line is read but not kept.
            if (*flaw == nullptr && memchr(start, '\0', n) != nullptr) *flaw = "holds a NUL byte";
            // The length is checked across fills: a line of exactly URLBL_LINE_MAX bytes is kept,
            // and one byte more is reported too long however it splits between buffers.
            if (line.size() + n > URLBL_LINE_MAX) {
                if (*flaw == nullptr) *flaw = "is too long";
                line.clear();  // the rest is skipped, never kept
            } else if (*flaw == nullptr) {
                line.append(start, n);
            }
            pos_ += n;
            if (nl != nullptr) {
                // Steps over the newline so the next call starts on the following line.
                pos_++;
                return true;
            }
        }
    }

private:
    bool fill() {
        // Only a read interrupted by a signal is retried, at most 100 times in a row; end of file
        // or any other error ends the file, so the reader stops short rather than looping.
        for (int tries = 0; tries < 100; tries++) {
            ssize_t n = read(fd_, buffer_.data(), buffer_.size());
            if (n == -1 && errno == EINTR) continue;  // a signal: read again
            if (n == -1) LOG_SYSCALL("read", "the rest of a URL blacklist file is skipped");
            if (n <= 0) return false;
            pos_ = 0;
            len_ = (size_t)n;
            return true;
        }
        return false;
    }

    int fd_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t len_ = 0;
};

// Counts and reports the lines of one file that were skipped.
class SkipReport {
public:
    explicit SkipReport(const std::string &path) : path_(path) {}
    // skip logs the first URLBL_REPORT_MAX skipped lines one by one; when the file is done, the
    // destructor logs only how many more there were.
    ~SkipReport() {
        if (skipped_ > URLBL_REPORT_MAX)
            putlog(LOG_WARNING, "URL blacklist: %d more malformed lines skipped in %s",
                   skipped_ - URLBL_REPORT_MAX, path_.c_str());
    }
    SkipReport(const SkipReport &) = delete;
    SkipReport &operator=(const SkipReport &) = delete;
    void skip(long line, const char *flaw) {
        if (++skipped_ <= URLBL_REPORT_MAX)
            putlog(LOG_WARNING, "URL blacklist: line %ld of %s %s: skipped", line, path_.c_str(),
                   flaw);
    }

private:
    std::string path_;
    int skipped_ = 0;
};

// Opens a blacklist file; -1 when it cannot be read (skipped silently).
int open_list(const std::string &path) {
    return s_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
}

// Every line of "domains" lists its domain whole.
void read_domains(const std::string &path, URLBLCategory &category) {
    int fd = open_list(path);
    if (fd == -1) return;
    LineReader reader(fd);
    SkipReport report(path);
    std::string line;
    const char *flaw;
    // Lines are numbered from 1 for the report, and a skipped line still counts.
    for (long number = 1; reader.next(line, &flaw); number++) {
        if (flaw != nullptr) {
            report.skip(number, flaw);
            continue;
        }
        // An empty prefix list means every path of the domain is listed; a domain repeated in the
        // file stays one entry.
        category.domains[line].clear();
    }
}

// Every line of "urls" is a host and a path prefix (none: every path).  A
// domain listed whole stays so.
void read_urls(const std::string &path, URLBLCategory &category) {
    int fd = open_list(path);
    if (fd == -1) return;
    LineReader reader(fd);
    SkipReport report(path);
    std::string line;
    const char *flaw;
    for (long number = 1; reader.next(line, &flaw); number++) {
        // The host is everything before the first '/', and the prefix keeps that slash:
        // "example.com/ads" gives host "example.com" and prefix "/ads".
        size_t slash = line.find('/');
        size_t host_length = slash == std::string::npos ? line.size() : slash;
        if (flaw == nullptr && host_length > URLBL_HOST_MAX) flaw = "names too long a host";
        if (flaw != nullptr) {
            report.skip(number, flaw);
            continue;
        }
        std::string host = line.substr(0, host_length);
        // A line without a slash stores an empty prefix, which category_match's zero-byte
        // comparison matches for every path.
        std::string prefix = slash == std::string::npos ? std::string() : line.substr(slash);
        // A host already listed whole (empty list) is left as it is; otherwise the prefix joins
        // its list, so a repeated host collects several prefixes.
        auto found = category.domains.find(host);
        if (found == category.domains.end()) {
            category.domains[host].push_back(std::move(prefix));
        } else if (!found->second.empty()) {
            found->second.push_back(std::move(prefix));
        }
    }
}

// Null texts of the request header read as empty.
const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

// ---------------------------------------------------------------------------
// Categories and rules

std::vector<const std::string *> URLBLCategory::sorted_domains() const {
    // Returns pointers to the map's keys, sorted by byte order; they stay valid only while domains
    // is neither changed nor freed.
    std::vector<const std::string *> out;
    out.reserve(domains.size());
    for (const auto &entry : domains) out.push_back(&entry.first);
    std::sort(out.begin(), out.end(),
              [](const std::string *a, const std::string *b) { return *a < *b; });
    return out;
}

URLBL::URLBL(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[URLBL_ENABLED].value;
    comment = f[URLBL_COMMENT].text;
    profiles = f[URLBL_PROFILES].strings;
    categories = f[URLBL_CATEGORIES].strings;
    template_name = f[URLBL_TEMPLATE].text;
    // ordered holds the categories sorted and without repeats, the order category_match tries them
    // in: {"b", "a", "b"} becomes {"a", "b"}, so a host listed in both reports "a".
    ordered.assign(categories.begin(), categories.end());
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
}

std::vector<std::string> urlbl_candidates(const char *host) {
    std::vector<std::string> labels;
    if (host == nullptr) return labels;
    for (const char *p = host; *p != '\0';) {
        const char *dot = strchr(p, '.');
        size_t n = dot != nullptr ? (size_t)(dot - p) : strlen(p);
        if (n > 0) labels.emplace_back(p, n);
        p += n;
        if (*p == '.') p++;
    }
    std::vector<std::string> out;
    out.reserve(labels.size());
    std::string suffix;
    for (size_t i = labels.size(); i-- > 0;) {
        suffix = suffix.empty() ? labels[i] : labels[i] + "." + suffix;
        out.push_back(suffix);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The section

URLBLSection::URLBLSection() : Section("urlblacklist", 0) {
    require_global(URLBL_SECTION_ENABLED, {FIELD_INT, FIELD_BOOL});
    require_global(URLBL_SECTION_ORDER, {FIELD_INT, FIELD_BOOL});
    require_global(URLBL_SECTION_DIRECTORY, {FIELD_STRING});
    require_global(URLBL_SECTION_TEMPLATE, {FIELD_STRING});
    // Allow and deny rules take the same fields.
    for (size_t sub : {URLBL_ALLOW, URLBL_DENY}) {
        require_item(sub, URLBL_ENABLED, {FIELD_INT, FIELD_BOOL});
        require_item(sub, URLBL_COMMENT, {FIELD_STRING});
        require_item(sub, URLBL_PROFILES, {FIELD_STRING_LIST});
        require_item(sub, URLBL_CATEGORIES, {FIELD_STRING_LIST});
        require_item(sub, URLBL_TEMPLATE, {FIELD_STRING});
    }
    // The settings are read through these pointers into globals; load and check_and_block read
    // them under the section's read guard.
    enabled = &globals[URLBL_SECTION_ENABLED].value;
    order = &globals[URLBL_SECTION_ORDER].value;
    directory = &globals[URLBL_SECTION_DIRECTORY].text;
    template_name = &globals[URLBL_SECTION_TEMPLATE].text;
    processors.Add(urlbl_reqcheck, STAGE_REQUEST_CHECK);
}

URLBLSection::~URLBLSection() {
    allow.clear();
    deny.clear();
    category_map.clear();
}

void URLBLSection::update() {
    // The new lists are built first and swapped in whole; the old rules are freed when the local
    // lists go out of scope.
    std::list<URLBL> fresh_allow, fresh_deny;
    for (const Item &item : subsections[URLBL_ALLOW].items) fresh_allow.emplace_back(item);
    for (const Item &item : subsections[URLBL_DENY].items) fresh_deny.emplace_back(item);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
}

void URLBLSection::load() {
    std::string dir;
    {
        SectionReadGuard g(*this);
        // The directory name is copied under the read guard, so the slow reading below holds no
        // lock.
        dir = *directory;
    }
    // An empty or unreadable directory leaves the current map in place.
    DIR *d = dir.empty() ? nullptr : s_opendir(dir.c_str());
    if (d == nullptr) {
        putlog(LOG_URLBL, "failed to load URL blacklist from %s", dir.c_str());
        return;
    }
    std::map<std::string, URLBLCategory> fresh;
    int count = 0;
    // Bounded by the directory's own entries: readdir ends with null.
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat st;
        // Only subdirectories become categories, named after the entry; plain files in the
        // directory are ignored.
        if (stat(path.c_str(), &st) == -1 || !S_ISDIR(st.st_mode)) continue;
        count++;
        URLBLCategory &category = fresh[entry->d_name];
        category.domains.clear();
        // "domains" first: a domain it lists stays listed whole.
        read_domains(path + "/domains", category);
        read_urls(path + "/urls", category);
    }
    closedir(d);
    {
        SectionWriteGuard g(*this);
        // Swapped under the write guard, so a check sees either the old map or the new one whole.
        category_map.swap(fresh);
    }
    putlog(LOG_URLBL, "loaded %d categories", count);
    // The old map (empty at start-up) is freed here, with no lock held.
}

const std::string *URLBLSection::category_match(const URLBL &rule,
                                                const std::vector<std::string> &candidates,
                                                const char *path) const {
    // Categories are tried in the rule's sorted order and, within each, the host's suffixes from
    // shortest to longest; the first hit wins. The returned pointer is a map key, valid only until
    // the next load swaps the map.
    for (const std::string &name : rule.ordered) {
        auto category = category_map.find(name);
        if (category == category_map.end()) continue;
        const auto &domains = category->second.domains;
        for (const std::string &candidate : candidates) {
            auto found = domains.find(candidate);
            if (found == domains.end()) continue;
            // A domain listed whole matches any path.
            if (found->second.empty()) return &category->first;
            // Prefixes are compared from the path's start, ignoring case: prefix "/ads" matches
            // "/ADS/banner" and "/adserver" alike.
            for (const std::string &prefix : found->second)
                if (strncasecmp(path, prefix.c_str(), prefix.size()) == 0) return &category->first;
        }
    }
    return nullptr;
}

const URLBL *URLBLSection::walk(const std::list<URLBL> &list, CONNECTION_T *conn,
                                const std::vector<std::string> &candidates,
                                const char *path) const {
    for (const URLBL &rule : list) {
        // Disabled rules, and rules for which profile_find finds none of the connection's
        // profiles, are passed over; the first remaining rule with a matching category is
        // returned.
        if (rule.enabled == 0 || !profile_find(conn->profiles, rule.profiles)) continue;
        const std::string *category = category_match(rule, candidates, path);
        if (category == nullptr) continue;
        // The category is copied into the connection's variables and log while the read guard
        // still keeps the map's key alive.
        conn->variables["CATEGORY"] = *category;
        conn->variables["FILTER"] = "URL BlackList";
        putlog(LOG_URLBL, "match found in %s category", category->c_str());
        conn->log.filter = "urlbl";
        conn->log.reason = *category;
        return &rule;
    }
    return nullptr;
}

const URLBL *URLBLSection::check(CONNECTION_T *conn) const {
    // With the section turned off, or the connection bypassing this filter, nothing is checked.
    if (*enabled == 0 || (conn->bypass & BYPASS_URL_BLACKLIST) != 0) return nullptr;
    const HEADER *request = conn->request;
    // Candidates and path are worked out once and reused for every rule of both lists; a missing
    // request gives no candidates and so no match.
    const std::vector<std::string> candidates =
        urlbl_candidates(request != nullptr ? request->host : nullptr);
    const char *path = request != nullptr ? or_empty(request->path) : "";
    // filter_policy_refuser is given the order setting, the default rule and both lists, and calls
    // walk to search a list.
    return filter_policy_refuser(*order, &default_rule, allow, deny,
                                 [&](const std::list<URLBL> &list) {
                                     return walk(list, conn, candidates, path);
                                 });
}

int URLBLSection::check_and_block(CONNECTION_T *conn) {
    std::string page;
    {
        SectionReadGuard g(*this);
        // check returns a rule that lives in allow, deny or default_rule, so it is used only
        // inside this guard.
        const URLBL *rule = check(conn);
        if (rule == nullptr) return 0;
        // Chosen under the lock: the rule dies at the next update().
        page = template_choose(rule->template_name, *template_name, "blacklisted");
    }
    const HEADER *request = conn->request;
    putlog(LOG_URLBL, "blocked %s%s", request != nullptr ? or_empty(request->host) : "",
           request != nullptr ? or_empty(request->path) : "");
    // A blocked CONNECT gets the page with status 404, any other request with 200.
    int status = request != nullptr && request->type == HEADER_CONNECT ? 404 : 200;
    // Without a template section no page is sent, yet the request still counts as blocked.
    if (template_section != nullptr) template_section->send(page, conn, status);
    return 1;
}

int urlbl_reqcheck(CONNECTION_T *conn, Filebuf *) {
    // Returns 1 when the request was blocked, 0 to let it continue.
    return urlbl_section != nullptr ? urlbl_section->check_and_block(conn) : 0;
}
