#pragma once
// URL commands: labels "xx--name[options]." in front of the host name (or
// the first path segment of a path-only request) that ask the proxy for
// something on one request, and the bypass letters of the "bypass" command.
// Everything here works on one connection's data on its worker thread.
struct CONNECTION_T;

// One command taken from a label.  Entries and the array are malloc blocks
// (a zeroed entry is valid).
struct url_command_t {
    char *name = nullptr;     // heap; letters as written
    char *options = nullptr;  // heap text between the brackets, or null
};

// The command list of a connection is a null-terminated array of entries,
// null when there are none.

// Takes the leading labels out of text, in place, and returns them as a new
// list in label order; null when text starts with no complete label.  A
// label that no dot ends stops the parsing and stays in the text; a "["
// without a "]" gives a command without options.
[[nodiscard]] url_command_t **url_command_parse(char *text);

// url_command_extract results.
enum UrlCommandExtract : int {
    URL_COMMAND_ANSWERED = 0,   // the client got a redirect carrying the Referer's commands
    URL_COMMAND_GO_ON = 1,
    URL_COMMAND_REFUSED = -1,   // the request is malformed: a host with other than
                                // host-name characters once its labels are out, or a
                                // command holding control bytes; nothing was sent
};
// Fills conn->commands from the request (after freeing those of an earlier
// pass): from the Host value of a path-only request, else from its first
// path segment, or from the host of any other request (the URL is then
// rebuilt).  A Referer that carries commands is rewritten without them; its
// commands are dropped when the request has its own, taken over by a
// request that is not a GET or has no host, and otherwise sent back as a
// 302 to the same URL with the commands in front of the host (dropped
// instead when they hold a byte that cannot stand there).  Blocks while
// a redirect is written.  Returns a UrlCommandExtract value.
[[nodiscard]] int url_command_extract(CONNECTION_T *conn);
// First command of that name, ignoring case; null when none or list is null.
url_command_t *url_command_find(url_command_t **list, const char *name);
// New heap text of the labels of list: "xx--name[options]." or
// "xx--name.", in list order; empty for a null or empty list.
[[nodiscard]] char *url_command_create(url_command_t **list);
// New heap text: link as an absolute URL that carries conn's commands,
// using the request's scheme, host, port and path; at most 4095
// characters, else a copy of link unchanged.
[[nodiscard]] char *url_command_add(CONNECTION_T *conn, const char *link);
// Logs each command at the URL-commands mask.
void url_command_log(url_command_t **list);
// Frees names, options, entries and the array; null is ignored.
void url_command_free(url_command_t **list);
// Applies the "bypass" command to conn->bypass when the client has
// RIGHT_BYPASS: no options set every bypass bit; otherwise letters set
// ("+", the start) or clear ("-") their bits.
void bypass_check(CONNECTION_T *conn);

// Longest link url_command_add builds.
constexpr int URL_COMMAND_LINK_MAX = 4095;
