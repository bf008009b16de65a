#pragma once
// URL commands: for now only the command record and its free function, so
// that the connection record can hold and release its command list.  The
// parser, the commands themselves and the bypass check come with this unit
// later.

// One command taken from the labels in front of the host name.
// Entries and the array are malloc blocks (a zeroed entry is valid).
struct url_command_t {
    char *name = nullptr;     // heap
    char *options = nullptr;  // heap text between the brackets, or null
};

// Frees names, options, entries and the null-terminated array; null is
// ignored.
void url_command_free(url_command_t **list);
