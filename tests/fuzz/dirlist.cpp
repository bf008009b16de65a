// FTP directory listings as servers send them: parsed, sorted by each key
// both ways, and filtered.
//
// Properties:
//  - each entry has its texts, a name of at most 255 bytes (a directory's
//    with its '/') holding no line end, and a date that is a real date;
//  - the list is well linked, forwards and backwards;
//  - sorting keeps every entry, links the list again and orders it by its
//    key; a stable sort keeps the order of equal entries;
//  - filtering keeps exactly the entries whose name matches.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dirlist.h"
#include "filebuf.h"
#include "fuzz_support.h"
#include "regexp.h"

namespace {

std::vector<const dir_t *> walk(const dir_t *list) {
    std::vector<const dir_t *> out;
    const dir_t *prev = nullptr;
    for (const dir_t *e = list; e != nullptr && out.size() < 1000000; e = e->next) {
        FUZZ_CHECK(e->prev == prev, "prev does not point back");
        out.push_back(e);
        prev = e;
    }
    return out;
}

void check_entry(const dir_t *e, const std::string &in) {
    FUZZ_CHECK(e->owner != nullptr && e->group != nullptr && e->name != nullptr,
               "an entry without its texts");
    size_t len = strlen(e->name);
    FUZZ_CHECK(len <= 256, "a name of " + std::to_string(len) + " bytes");
    FUZZ_CHECK(strpbrk(e->name, "\r\n") == nullptr,
               "a name with a line end: " + fuzz_show(e->name));
    FUZZ_CHECK(!e->is_dir || (len > 0 && e->name[len - 1] == '/'),
               "a directory without its '/': " + fuzz_show(e->name));
    FUZZ_CHECK(e->tm.tm_mon >= 0 && e->tm.tm_mon <= 11 && e->tm.tm_mday >= 1 &&
                   e->tm.tm_mday <= 31 && e->tm.tm_wday >= 0 && e->tm.tm_wday <= 6,
               "a date out of range from " + fuzz_show(in));
}

// a goes before b by the key, or they are equal under it (0) ...
int order(const dir_t *a, const dir_t *b, int key) {
    switch (key) {
        case 1: {
            int c = strcasecmp(a->name, b->name);
            return c < 0 ? -1 : c > 0;
        }
        case 2:
            if (a->is_dir != b->is_dir) return a->is_dir ? -1 : 1;
            return a->size < b->size ? -1 : a->size > b->size;
        default:
            return a->mtime < b->mtime ? -1 : a->mtime > b->mtime;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    const std::string in(reinterpret_cast<const char *>(data), size);
    Filebuf fb;
    if (size > 0) FUZZ_CHECK(fb.Add(data, static_cast<int>(size)), "Filebuf::Add");
    dir_t *list = dir_list_parse(&fb);
    std::vector<const dir_t *> parsed = walk(list);
    for (const dir_t *e : parsed) check_entry(e, in);

    for (int key = 1; key <= 3; key++) {
        for (int descending = 0; descending <= 1; descending++) {
            std::vector<const dir_t *> before = walk(list);
            list = dir_list_sort(list, descending, key);
            std::vector<const dir_t *> after = walk(list);
            FUZZ_CHECK(after.size() == before.size(), "sorting lost entries");
            for (size_t i = 1; i < after.size(); i++) {
                int o = order(after[i - 1], after[i], key);
                if (key == 2 && after[i - 1]->is_dir != after[i]->is_dir) {
                    // Descending by type and size puts files first.
                    FUZZ_CHECK(descending ? o > 0 : o < 0, "directories and files out of order");
                    continue;
                }
                FUZZ_CHECK(descending ? o >= 0 : o <= 0,
                           "sorted by key " + std::to_string(key) + " out of order");
                if (o == 0) {
                    // Stable: equal entries keep their order from before.
                    size_t x = 0, y = 0;
                    for (size_t k = 0; k < before.size(); k++) {
                        if (before[k] == after[i - 1]) x = k;
                        if (before[k] == after[i]) y = k;
                    }
                    FUZZ_CHECK(x < y, "the sort is not stable");
                }
            }
        }
    }

    static const char *const kPatterns[] = {"^a", "\\.txt$", "[", "/$"};
    const char *pattern = kPatterns[size % 4];
    regex_t *re = reg_compile(pattern, 1);
    std::vector<const dir_t *> before = walk(list);
    std::vector<const dir_t *> kept_expected;
    for (const dir_t *e : before)
        if (re == nullptr || reg_exec(re, e->name) == 0) kept_expected.push_back(e);
    list = dir_list_filter(list, pattern);
    FUZZ_CHECK(walk(list) == kept_expected,
               "filtering by " + std::string(pattern) + " kept other entries");
    if (re != nullptr) reg_free(re);
    dir_list_free(list);
    return 0;
}
