#pragma once
// Parsed FTP directory listings: the entries of LIST output in a doubly
// linked list, sorted and filtered for the listing page.
#include <ctime>

class Filebuf;

// One listing entry.  owner, group and name are heap texts owned by the
// entry; a directory's name ends with "/".
struct dir_t {
    dir_t *next;
    dir_t *prev;
    int is_dir;          // 1 for a directory
    unsigned mode;       // permission bits of the mode text
    char *owner;
    char *group;
    unsigned size;       // UINT_MAX for that size or any larger one
    struct tm tm;        // the date as the listing states it
    time_t mtime;        // that date read as local time
    char *name;
};

// Parses LIST output, one entry per line; "total" lines are skipped and a
// line that does not fit is logged and skipped.  Returns the first entry or
// null; free with dir_list_free.
dir_t *dir_list_parse(const Filebuf *listing);

// Appends a new entry (copies of the texts; mtime from t with daylight
// saving left to the system; a directory's name gets a trailing "/") at the
// end of list and returns the list's first entry.  *last is the list's last
// entry (null for an empty list), kept by the caller so that no append
// walks the list; it becomes the new entry.
dir_t *dir_list_add(dir_t *list, dir_t **last, int is_dir, unsigned mode, const char *owner,
                    const char *group, unsigned size, const struct tm *t,
                    const char *name);

// A listing of more than limit bytes keeps its whole lines within the first
// limit bytes (a line cut short would read as another entry).  1 when it
// was cut, 0 when it was left alone.
int dir_list_cut(Filebuf *listing, unsigned limit);

// Stable sort: key 1 name (case-insensitive), 2 type and size (ascending:
// directories first, then smaller; descending: files first, then larger),
// 3 date.  Any other key leaves the list as it is.  Returns the first entry.
dir_t *dir_list_sort(dir_t *list, int descending, int key);

// Keeps the entries whose name matches pattern (case-insensitive regular
// expression), freeing the others; a pattern that does not compile keeps
// them all.  Returns the (possibly new) first entry.
dir_t *dir_list_filter(dir_t *list, const char *pattern);

// Frees every entry of list (null is fine).
void dir_list_free(dir_t *list);
