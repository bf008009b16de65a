/*
 * Unix-style FTP LIST text is parsed into a doubly linked list of dir_t entries, which can then be
 * sorted, filtered and freed. dir_list_parse cuts the text into lines, and parse_line splits each
 * line into blank-separated fields. parse_line then appends an entry through dir_list_add, which
 * keeps the head and a tail pointer. Each entry owns its owner, group and name strings, and
 * free_entry releases them together with the node. dir_list_cut trims raw listing text to whole
 * lines before parsing.
 */
#include "dirlist.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"

namespace {

// Names longer than this are cut.
constexpr size_t NAME_MAX_LEN = 255;

std::vector<std::string> split_blanks(const std::string &line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::string join(const std::vector<std::string> &fields, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < fields.size(); i++) {
        if (!out.empty()) out += ' ';
        out += fields[i];
    }
    return out;
}

// One line; false when it does not fit a listing entry.
bool parse_line(const std::string &line, int this_year, dir_t **list, dir_t **last) {
    std::vector<std::string> fields = split_blanks(line);
    size_t count = fields.size();
    for (size_t i = 0; i < fields.size(); i++) {
        // A symlink's "-> target" is left out of the field count, so the target's words cannot
        // shift the column layout.
        if (fields[i] == "->") {
            count = i;
            break;
        }
    }
    // Fewer than eight fields cannot hold mode, links, owner, size, three date fields and a name.
    if (count < 8) return false;

    // 0-based positions of date, name, size, owner and group.
    size_t date_at = 5, name_at = 8, size_at = 4, owner_at = 2;
    std::string group = "unknown";
    // Exactly eight fields means the listing has no group column, as in "-rw-r--r-- 1 owner 1234
    // Jan 02 2020 name". Date, name and size then sit one position earlier, and the group is
    // "unknown".
    if (count == 8) {
        date_at = 4;
        name_at = 7;
        size_at = 3;
    } else {
        group = fields[3];
    }
    std::string date = join(fields, date_at, date_at + 3);
    // The name takes every remaining field, including any link target. join rebuilds it with
    // single blanks, so repeated blanks inside a name collapse.
    std::string name = join(fields, name_at, fields.size());

    struct tm t{};
    const char *end;
    // A time of day such as "12:30" in the third date field means a recent entry without a year,
    // so this_year (years since 1900) is filled in.
    if (fields[date_at + 2].find(':') != std::string::npos) {
        end = strptime(date.c_str(), "%b %d %H:%M", &t);
        t.tm_year = this_year;
    } else {
        end = strptime(date.c_str(), "%b %d %Y", &t);
    }
    // Trailing text after the date makes the whole line unusable.
    if (end == nullptr || *end != '\0') return false;
    // strptime leaves the weekday alone, which the Last-Modified text needs.
    struct tm normal = t;
    // timegm is used only to compute the weekday and day of year; every other field of t is kept
    // as parsed.
    timegm(&normal);
    t.tm_wday = normal.tm_wday;
    t.tm_yday = normal.tm_yday;

    if (name.size() > NAME_MAX_LEN) name.resize(NAME_MAX_LEN);
    if (fields[0][0] == 'l') {
        size_t arrow = name.find(" ->");
        // For a link, the name is cut before " ->". A name beginning with " ->" is not cut.
        if (arrow != std::string::npos && arrow > 0) name.resize(arrow);
    }
    size_t crlf = name.find_first_of("\r\n");
    if (crlf != std::string::npos) name.resize(crlf);

    unsigned mode = mode_parse(fields[0].c_str());
    int is_dir = fields[0][0] == 'd' ? 1 : 0;
    // A size the field cannot hold stays at its largest value: cut to 32
    // bits, a file of 5 GiB would read as one of 1 GiB.
    unsigned long long stated = strtoull(fields[size_at].c_str(), nullptr, 10);
    // For example, a stated size of 5368709120 becomes 4294967295.
    unsigned size = stated > UINT_MAX ? UINT_MAX : static_cast<unsigned>(stated);
    *list = dir_list_add(*list, last, is_dir, mode, fields[owner_at].c_str(), group.c_str(), size,
                         &t, name.c_str());
    return true;
}

// Whether a belongs strictly before b under the key and direction.
bool goes_before(const dir_t *a, const dir_t *b, int descending, int key) {
    switch (key) {
    case 1: {
        int c = strcasecmp(a->name, b->name);
        return descending ? c > 0 : c < 0;
    }
    case 2:
        // Ascending puts directories before files and descending puts files first; within a kind,
        // entries are ordered by size.
        if (a->is_dir != b->is_dir) return descending ? !a->is_dir : a->is_dir;
        return descending ? a->size > b->size : a->size < b->size;
    case 3:
        return descending ? a->mtime > b->mtime : a->mtime < b->mtime;
    default:
        return false;
    }
}

void free_entry(dir_t *entry) {
    free(entry->owner);
    free(entry->group);
    free(entry->name);
    free(entry);
}

}  // namespace

dir_t *dir_list_parse(const Filebuf *listing) {
    dir_t *list = nullptr;
    dir_t *last = nullptr;
    // An absent or empty listing gives a null list.
    if (listing == nullptr || listing->size <= 0) return nullptr;
    time_t now = time(nullptr);
    struct tm local{};
    // The current local year is read once and used for every entry whose date lacks a year.
    localtime_r(&now, &local);

    std::string text(listing->data, static_cast<size_t>(listing->size));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "total" summary lines are skipped. A line that cannot be parsed is logged and skipped,
        // and the rest of the listing still parses.
        if (line.empty() || strncasecmp(line.c_str(), "total", 5) == 0) continue;
        if (!parse_line(line, local.tm_year, &list, &last))
            putlog(LOG_ERROR, "FTP: unparsable ftp dir entry: %s", line.c_str());
    }
    return list;
}

dir_t *dir_list_add(dir_t *list, dir_t **last, int is_dir, unsigned mode, const char *owner,
                    const char *group, unsigned size, const struct tm *t,
                    const char *name) {
    // list and *last must be null together (a new list) or non-null together.
    VK_ASSERT(last != nullptr && (list == nullptr) == (*last == nullptr));
    auto *entry = static_cast<dir_t *>(xmalloc(sizeof(dir_t)));
    memset(entry, 0, sizeof(*entry));
    entry->is_dir = is_dir;
    entry->mode = mode;
    entry->owner = xstrdup(owner);
    entry->group = xstrdup(group);
    entry->size = size;
    entry->tm = *t;
    struct tm copy = *t;
    // tm_isdst -1 lets mktime decide daylight saving itself when it turns the local date into
    // mtime.
    copy.tm_isdst = -1;
    entry->mtime = mktime(&copy);
    size_t len = strlen(name);
    // Directory names always end in "/": "pub" is stored as "pub/", and an empty name as "/".
    if (is_dir && (len == 0 || name[len - 1] != '/')) {
        entry->name = static_cast<char *>(xmalloc(len + 2));
        memcpy(entry->name, name, len);
        entry->name[len] = '/';
        entry->name[len + 1] = '\0';
    } else {
        entry->name = xstrdup(name);
    }
    entry->prev = *last;
    if (*last != nullptr) (*last)->next = entry;
    *last = entry;
    // The entry is appended at the tail, and the returned head is the new entry only when the list
    // was empty.
    return list != nullptr ? list : entry;
}

int dir_list_cut(Filebuf *listing, unsigned limit) {
    // 0 means nothing was cut, because the listing is absent, empty or already within limit.
    if (listing == nullptr || listing->size <= 0 || (unsigned)listing->size <= limit) return 0;
    const void *end = memrchr(listing->data, '\n', limit);
    // The cut falls just after the last newline within the first limit bytes, so no partial line
    // remains. With limit 50 and a newline at offset 39, 40 bytes are kept; with no newline, none
    // are.
    int keep = end != nullptr ? (int)(static_cast<const char *>(end) - listing->data) + 1 : 0;
    VK_ASSERT(listing->Resize(keep) == 1);
    return 1;
}

dir_t *dir_list_sort(dir_t *list, int descending, int key) {
    // Only keys 1 (name), 2 (size) and 3 (mtime) sort; any other key returns the list unchanged.
    if (list == nullptr || key < 1 || key > 3) return list;
    std::vector<dir_t *> entries;
    for (dir_t *e = list; e != nullptr; e = e->next) entries.push_back(e);
    // stable_sort keeps entries with equal keys in their listing order.
    std::stable_sort(entries.begin(), entries.end(), [&](const dir_t *a, const dir_t *b) {
        return goes_before(a, b, descending, key);
    });
    // After sorting, prev and next are rewritten from the vector, and the first element becomes
    // the head.
    for (size_t i = 0; i < entries.size(); i++) {
        entries[i]->prev = i > 0 ? entries[i - 1] : nullptr;
        entries[i]->next = i + 1 < entries.size() ? entries[i + 1] : nullptr;
    }
    return entries.front();
}

dir_t *dir_list_filter(dir_t *list, const char *pattern) {
    if (list == nullptr || pattern == nullptr) return list;
    regex_t *re = reg_compile(pattern, 1);
    // A pattern that does not compile leaves the list unchanged.
    if (re == nullptr) return list;
    dir_t *first = list;
    dir_t *e = list;
    while (e != nullptr) {
        // next is saved before the entry may be freed.
        dir_t *next = e->next;
        // Each entry for which reg_exec returns non-zero is unlinked and freed, and the head moves
        // forward when the first entry goes.
        if (reg_exec(re, e->name) != 0) {
            if (e->prev != nullptr) e->prev->next = e->next;
            if (e->next != nullptr) e->next->prev = e->prev;
            if (e == first) first = e->next;
            free_entry(e);
        }
        e = next;
    }
    reg_free(re);
    return first;
}

void dir_list_free(dir_t *list) {
    // Every entry is freed together with its owner, group and name.
    while (list != nullptr) {
        dir_t *next = list->next;
        free_entry(list);
        list = next;
    }
}
