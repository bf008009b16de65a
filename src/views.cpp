/*
 * Builds the diagnostic pages of the URL commands, each a complete HTML page in one shared frame.
 * A Page puts the head, the stylesheet and an outer centering table into a Filebuf and tracks
 * whether every append fit. Its send() closes the frame and passes the page to
 * interface_send_response only if nothing was spoiled. Each view checks conn->request, builds a
 * Page titled from the request, adds rows, and returns what send() returns. show_dirlist is the
 * exception: it writes straight into its own Filebuf and always sends. Small helpers format sizes
 * and GMT dates, escape preformatted rows and percent-encode directory links.
 */
#include "views.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cache.h"
#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "interface.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "protocol.h"
#include "section.h"

namespace {

// Escaped copy of text (null is empty).

// A page being built.  An append that would pass the Filebuf limit spoils
// the page, which is then not sent at all rather than sent cut.
class Page {
public:
    // The title is added as given, so callers pass text that is already escaped; title() and
    // cache_show both escape what they draw from the request. The outer table opened last here is
    // closed by send().
    Page(CONNECTION_T *conn, const std::string &title) : conn_(conn), title_(title) {
        add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
            "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
            "<title>");
        add(title);
        add("</title>\n");
        interface_stylesheet(conn, &buf_);
        add("</head><body>\n");
        add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">"
            "<tr><td align=\"center\">\n");
    }
    void add(const std::string &text) { add(text.data(), text.size()); }
    void add(const char *text) { add(text, strlen(text)); }
    void add(const char *text, size_t n) {
        // Once ok_ is false, every later append is dropped, so a spoiled page stays spoiled
        // through send().
        if (!ok_) return;
        // A length above FILEBUF_MAX is refused before the cast to int, so a huge size_t cannot
        // wrap into a small count. An Add that returns 0 also spoils the page.
        if (n > static_cast<size_t>(FILEBUF_MAX) || buf_.Add(text, static_cast<int>(n)) == 0) ok_ = false;
    }
    void addf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        char *text = nullptr;
        // vasprintf allocates the formatted text. A negative count means no buffer was allocated,
        // and that case goes to VK_FATAL_ALLOC with the format's length. Otherwise the text is
        // handed to add() and freed, whether or not add() kept it.
        int n = vasprintf(&text, format, ap);
        va_end(ap);
        if (n < 0) VK_FATAL_ALLOC(strlen(format));
        add(text, static_cast<size_t>(n));
        free(text);
    }
    // The head row of a "bigdialog" spanning span cells.
    void head(const std::string &text, int span = 1) {
        // span sets colspan; for example, head(t, 2) spans both columns of the name/value tables
        // in limits_show and cache_show.
        addf("<tr><td class=\"dialoghead\" colspan=\"%d\" align=\"center\">", span);
        add(text);
        add("</td></tr>\n");
    }
    // A row of a name and an already escaped value.
    void row(const char *name, const std::string &value) {
        add("<tr><td>");
        add(name);
        add("</td><td>");
        add(value);
        add("</td></tr>\n");
    }
    // The class of the next row of a "list": "listeven" first.
    const char *next_row_class() { return (rows_++ % 2) == 0 ? "listeven" : "listodd"; }
    // Closes the frame and sends the page; 1 when sent.
    int send() {
        // The closing tags go through add(), so a spoiled page ignores them too; whether the page
        // is sent depends on ok_ alone.
        add("</td></tr></table></body></html>\n");
        if (!ok_) {
            putlog(LOG_WARNING, "views: page \"%s\" too large, not sent", title_.c_str());
            return 0;
        }
        interface_send_response(conn_, &buf_);
        return 1;
    }

private:
    CONNECTION_T *conn_;
    std::string title_;
    Filebuf buf_;
    bool ok_ = true;
    // Counts calls to next_row_class: call 0 gives listeven, call 1 listodd, call 2 listeven
    // again.
    unsigned rows_ = 0;
};

// "<text><host><path>" of the request, escaped.
std::string title(const char *text, const CONNECTION_T *conn) {
    // conn->request must be non-null, and every caller checks this first. Host and path are
    // escaped separately and joined after the unescaped label: "Variables for " plus the escaped
    // host and path.
    return std::string(text) + string_html(conn->request->host) + string_html(conn->request->path);
}

std::string size_text(uint64_t bytes) {
    // filesize returns an allocated string. It is freed through XFree after the std::string has
    // copied it.
    std::unique_ptr<char, XFree> text(filesize(bytes));
    return text.get();
}

std::string gmt_text(time_t t) {
    struct tm tm {};
    char out[64] = "";
    // If gmtime_r fails or the formatted text does not fit in 64 bytes, the result is an empty
    // string and the row shows no date.
    if (gmtime_r(&t, &tm) == nullptr || strftime(out, sizeof out, "%a, %d %b %Y %T GMT", &tm) == 0)
        return "";
    return out;
}

// An entry's name as the link to it in the listed directory: every byte
// but the unreserved characters percent-encoded, so that no name the
// server lists reads as a scheme ("javascript:"), a query, a fragment or a
// path that leaves the directory.  A directory keeps its trailing "/".
std::string entry_link(const std::string &name) {
    // "docs/" becomes percent_encode("docs") followed by a raw "/", so the link still names a
    // subdirectory. "a b" is encoded whole, with no trailing slash.
    const bool dir = !name.empty() && name.back() == '/';
    return dir ? percent_encode(name.substr(0, name.size() - 1)) + '/' : percent_encode(name);
}

// Raw header text in a preformatted cell.
void pre_row(Page &page, const char *text) {
    page.add("<tr><td><pre>");
    page.add(string_html(text));
    page.add("</pre></td></tr>\n");
}

// One row per node of a sibling chain, each followed by its children one
// level deeper.  The stream bounds the nesting, so the recursion is bounded.
void show_htmltree_node(Page &page, const htmlstream_node *node, int depth) {
    // Each node takes the next row class before its children are written, so the listeven/listodd
    // alternation follows document order across all levels.
    for (; node != nullptr; node = node->next) {
        page.addf("<tr class=\"%s\"><td><table border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"
                  "<tr><td width=\"%d\"></td><td>",
                  page.next_row_class(), 36 * depth);
        // A node with neither a tag nor text still gets its row, which is left empty.
        if (node->tag != nullptr) {
            // Names and values come from the server: escaped like the rest.
            page.add(string_html(node->tag->name));
            page.add(" ");
            for (const htmlstream_attr *a = node->tag->attributes; a != nullptr; a = a->next) {
                page.add(string_html(a->name));
                page.add("=\"");
                page.add(string_html(a->value));
                page.add("\" ");
            }
        } else if (node->text != nullptr) {
            page.add("\"");
            page.add(string_html(node->text, STRING_HTML_NEWLINES | STRING_HTML_BLANKS));
            page.add("\"");
        }
        page.add("</td></tr></table></td></tr>\n");
        // Children are written directly under their parent's row, one level deeper, before the
        // next sibling.
        show_htmltree_node(page, node->children, depth + 1);
    }
}

}  // namespace

int limits_show(CONNECTION_T *conn) {
    // Every view returns 0 with nothing sent when there is no request, because the title reads the
    // request's host and path.
    if (conn->request == nullptr) return 0;
    const std::string t = title("Transfer limits for ", conn);
    Page page(conn, t);
    page.add("<table class=\"bigdialog\">\n");
    page.head(t, 2);
    page.row("Download limit", size_text(conn->download_limit));
    page.row("Upload limit", size_text(conn->upload_limit));
    page.add("</table>\n");
    return page.send();
}

int show_profiles(CONNECTION_T *conn) {
    if (conn->request == nullptr) return 0;
    Page page(conn, title("Active profiles for ", conn));
    page.add("<table class=\"list\">\n");
    // One row per profile, in the order of conn->profiles.
    for (const std::string &name : conn->profiles) {
        page.addf("<tr class=\"%s\"><td>", page.next_row_class());
        page.add(string_html(name.c_str()));
        page.add("</td></tr>\n");
    }
    page.add("</table>\n");
    return page.send();
}

int show_variables(CONNECTION_T *conn) {
    if (conn->request == nullptr) return 0;
    Page page(conn, title("Variables for ", conn));
    page.add("<table class=\"list\">\n<tr class=\"listhead\"><td>Name</td><td>Value</td></tr>\n");
    for (const auto &variable : conn->variables) {
        page.addf("<tr class=\"%s\"><td>", page.next_row_class());
        // The newline and blank flags keep whitespace visible in names and values.
        page.add(string_html(variable.first.c_str(), STRING_HTML_NEWLINES | STRING_HTML_BLANKS));
        page.add("</td><td>");
        page.add(string_html(variable.second.c_str(), STRING_HTML_NEWLINES | STRING_HTML_BLANKS));
        page.add("</td></tr>\n");
    }
    page.add("</table>\n");
    return page.send();
}

int show_headers(CONNECTION_T *conn) {
    if (conn->request == nullptr) return 0;
    Page page(conn, title("HTTP headers to/from ", conn));
    page.add("<table class=\"bigdialog\">\n");
    page.head("Client header");
    pre_row(page, conn->request->raw);
    page.head("Server header");
    // With no response yet, null goes to pre_row and the server-header row holds only what
    // string_html gives for it.
    pre_row(page, conn->response != nullptr ? conn->response->raw : nullptr);
    page.add("</table>\n");
    return page.send();
}

int show_filebuf(CONNECTION_T *conn, Filebuf *body) {
    if (conn->request == nullptr) return 0;
    Page page(conn, title("Raw contents of ", conn));
    page.add("<pre>");
    // Escaped piece by piece between NUL bytes, so a binary body is shown
    // whole (without its NULs) and the caller's buffer is never touched.
    if (body != nullptr && body->data != nullptr) {
        const char *p = body->data;
        const char *end = body->data + body->size;
        while (p < end) {
            // memchr searches only the bytes still left. Each piece is copied into a std::string
            // so string_html gets a NUL-terminated text. For "ab\0cd", the pieces "ab" and "cd"
            // show as "abcd". A NUL as the last byte moves p to end and ends the loop.
            const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
            const char *stop = nul != nullptr ? nul : end;
            page.add(string_html(std::string(p, static_cast<size_t>(stop - p)).c_str()));
            p = nul != nullptr ? nul + 1 : end;
        }
    }
    page.add("</pre>\n");
    return page.send();
}

int score_show(CONNECTION_T *conn, int score) {
    if (conn->request == nullptr) return 0;
    const std::string t = title("Keyword score for ", conn);
    Page page(conn, t);
    page.add("<table class=\"bigdialog\">\n");
    page.head(t);
    // The score is printed as a signed decimal in one centered cell.
    page.addf("<tr><td align=\"center\">%d</td></tr>\n</table>\n", score);
    return page.send();
}

int show_htmltree(CONNECTION_T *conn) {
    if (conn->request == nullptr) return 0;
    Page page(conn, title("HTML tree for ", conn));
    page.add("<table class=\"list\">\n");
    // Without an HTML stream, the list is sent empty.
    if (conn->htmlstream != nullptr) show_htmltree_node(page, conn->htmlstream->root, 0);
    page.add("</table>\n");
    return page.send();
}

int show_proxytest(CONNECTION_T *conn) {
    if (conn->request == nullptr) return 0;
    // Taken first: the test rewrites the request's host and path.
    Page page(conn, title("Proxy test for ", conn));
    page.add("<table class=\"centerdialog\">\n");
    // Built once and shown in both the success row and the failure row.
    const std::string parent = string_html(conn->proxy_host) + ":" + std::to_string(conn->proxy_port);
    bool tested = false;
    if (conn->forward_type != FORWARD_HTTP_PROXY) {
        page.add("<tr><td align=\"center\">Not forwarding through HTTP proxy</td></tr>\n");
    } else if (proxy_test(conn) == 1 && conn->response != nullptr) {
        tested = true;
        page.add("<tr><td class=\"dialoghead\" align=\"center\">Headers received from ");
        page.add(parent);
        page.add("</td></tr>\n");
        pre_row(page, conn->response->raw);
    } else {
        page.add("<tr><td align=\"center\">");
        page.add(parent);
        page.add(" failed to connect back</td></tr>\n");
    }
    page.add("</table>\n");
    const int sent = page.send();
    // The response text was already copied into the page in escaped form, so it is freed after
    // sending and conn->response is left null. When the test failed, the response is not touched.
    if (tested) {
        http_header_free(conn->response);
        conn->response = nullptr;
    }
    return sent;
}

int cache_show(CONNECTION_T *conn) {
    const HEADER *req = conn->request;
    if (req == nullptr) return 0;
    const std::string t = "Cache information for " + string_html(req->protocol) + "://" +
                          string_html(req->host) + ":" + std::to_string(req->port) + string_html(req->path);
    Page page(conn, t);
    page.add("<table class=\"bigdialog\">\n");
    page.head(t, 2);
    // CACHE_OFFLINE: objects kept against the server's wishes are shown too.
    CACHEMAP *object = cache_section != nullptr && req->url != nullptr
                           ? cache_section->cache_open(nullptr, req->url, nullptr, CACHE_OFFLINE)
                           : nullptr;
    // Another user's variant is not this user's to see, as a hit would not be.
    if (object != nullptr && !cache_variant_matches(conn, object)) {
        // A variant that does not match this connection is closed and shown as "Nothing found".
        cache_section->cache_close(object, false);
        object = nullptr;
    }
    if (object == nullptr) {
        page.add("<tr><td colspan=\"2\" align=\"center\">Nothing found</td></tr>\n");
    } else {
        // The guard holds the cache section's read lock while the object's fields are read. It
        // ends with this block, before the object is closed and the page is sent.
        SectionReadGuard g(*cache_section);
        // An object with no store gets no Path row.
        if (object->store != nullptr) page.row("Path", string_html(object->store->directory.c_str()));
        page.row("Size", std::to_string(object->size) + " bytes");
        page.row("Retrieved", gmt_text(object->mtime));
        // A zero time counts as absent, and its row is skipped.
        if (object->last_modified != 0) page.row("Last modified", gmt_text(object->last_modified));
        if (object->expires != 0) page.row("Expires", gmt_text(object->expires));
        if (object->lm_expiry != 0) page.row("Fresh until", gmt_text(object->lm_expiry));
        page.row("Minimum age", std::to_string(object->min_lm_age));
        page.row("Maximum age", std::to_string(object->max_age));
        page.row("Validate age", std::to_string(object->max_age_without_expiry));
        page.row("Last-Modified time factor", std::to_string(object->lm_factor));
        page.row("MD5 sum", string_html(object->md5));
        std::unique_ptr<char, XFree> flags(cache_section->flag_string(object));
        page.row("Flags", string_html(flags.get()));
        page.head("Header", 2);
        page.add("<tr><td colspan=\"2\"><pre>");
        // The parsed header's raw text is preferred. Failing that, the first object->start bytes
        // at object->addr are shown as the header; if both are absent, the cell is left empty.
        if (object->header != nullptr && object->header->raw != nullptr)
            page.add(string_html(object->header->raw));
        else if (object->addr != nullptr)
            page.add(string_html(std::string(object->addr, object->start).c_str()));
        page.add("</pre></td></tr>\n");
    }
    page.add("</table>\n");
    // The object is closed after its rows are written and before send().
    if (object != nullptr) cache_section->cache_close(object, false);
    return page.send();
}

int show_dirlist(CONNECTION_T *conn, dir_t *entries) {
    const HEADER *req = conn->request;
    // The path defaults to "/", and any query is cut off: "/pub/?order=ascending" becomes "/pub/"
    // for the title, the breadcrumbs and the form action.
    std::string path = req->path != nullptr ? req->path : "/";
    size_t query = path.find('?');
    if (query != std::string::npos) path.resize(query);
    const std::string title_path = string_html(path);
    const char *host = req->host != nullptr ? req->host : "";
    // The page is written straight into a Filebuf with Addf, not through Page, so no size check
    // can spoil it and it is always sent.
    auto page = std::make_unique<Filebuf>();
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page->Addf("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
               "<title>Directory listing for ftp://%s:%d%s</title>\n",
               host, req->port, title_path.c_str());
    interface_stylesheet(conn, page.get());
    page->Addf("</head><body>\n");
    page->Addf("<table width=\"100%%\"><tr><td align=\"center\">\n");
    // path_to_url builds the breadcrumb HTML from the path without its query; the result is freed
    // through XFree.
    std::unique_ptr<char, XFree> crumbs(path_to_url(path.c_str()));
    page->Addf("<table class=\"ftphead\"><tr><td>%s</td></tr></table>\n", crumbs.get());
    page->Addf("<table class=\"list\"><tr class=\"dialoghead\"><td></td>");
    static const char *const fields[] = {"name", "size", "date"};
    // For each sortable field, the up arrow links to descending order and the down arrow to
    // ascending order. The images are served from INTERFACE_HOST.
    for (const char *f : fields)
        page->Addf("<td>%s <a href=\"?order=descending&amp;field=%s\"><img src=\"http://%s/template/uparrow\" alt=\"up\"></a>"
                   "<a href=\"?order=ascending&amp;field=%s\"><img src=\"http://%s/template/downarrow\" alt=\"down\"></a></td>",
                   f, f, INTERFACE_HOST, f, INTERFACE_HOST);
    // The form sends its checkboxes, action and argument back to the listed directory's own path
    // with GET.
    page->Addf("</tr>\n<form method=\"GET\" action=\"%s\">\n", title_path.c_str());
    bool odd = false;
    // odd flips after each entry, so the first row is listeven.
    for (const dir_t *e = entries; e != nullptr; e = e->next, odd = !odd) {
        // The escaped name fills both the checkbox value and the link text; the href uses
        // entry_link instead, so a name cannot leave the directory.
        const std::string name = string_html(e->name);
        char date[64];
        strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &e->tm);
        // Directories show "DIR" instead of a size. Both texts are heap strings freed through
        // XFree.
        std::unique_ptr<char, XFree> size(e->is_dir ? xstrdup("DIR") : filesize(e->size));
        page->Addf("<tr class=\"%s\"><td><input type=\"checkbox\" name=\"filename\" value=\"%s\"></td>"
                   "<td><a href=\"%s\">%s</a></td><td>%s</td><td>%s</td></tr>\n",
                   odd ? "listodd" : "listeven", name.c_str(), entry_link(e->name).c_str(), name.c_str(),
                   size.get(), date);
    }
    page->Addf("<tr class=\"dialogfoot\"><td colspan=\"4\">"
               "Delete:<input type=\"radio\" name=\"action\" value=\"delete\"> "
               "Rename:<input type=\"radio\" name=\"action\" value=\"rename\"> "
               "Mkdir:<input type=\"radio\" name=\"action\" value=\"mkdir\"> "
               "Rmdir:<input type=\"radio\" name=\"action\" value=\"rmdir\"> "
               "Regexp match:<input type=\"radio\" name=\"action\" value=\"rematch\"> "
               "Raw command:<input type=\"radio\" name=\"action\" value=\"raw\"> "
               "Argument:<input type=\"text\" name=\"argument\" size=\"80\"> "
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n</form></table>\n");
    page->Addf("</td></tr></table></body></html>\n");
    interface_send_response(conn, page.get());
    return 1;
}
