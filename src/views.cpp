#include "views.h"

int show_profiles(CONNECTION_T *) { return 0; }
int show_variables(CONNECTION_T *) { return 0; }
int show_headers(CONNECTION_T *) { return 0; }
int show_filebuf(CONNECTION_T *, Filebuf *) { return 0; }
int show_htmltree(CONNECTION_T *) { return 0; }
int show_proxytest(CONNECTION_T *) { return 0; }
int cache_show(CONNECTION_T *) { return 0; }
int limits_show(CONNECTION_T *) { return 0; }
int score_show(CONNECTION_T *, int) { return 0; }

#include <cstdlib>
#include <ctime>
#include <memory>

#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "main.h"
#include "mem.h"
#include "misc.h"

int show_dirlist(CONNECTION_T *conn, dir_t *entries) {
    const HEADER *req = conn->request;
    std::string path = req->path != nullptr ? req->path : "/";
    size_t query = path.find('?');
    if (query != std::string::npos) path.resize(query);
    std::unique_ptr<char, XFree> title_path(string_to_html(path.c_str(), 0, 0));
    const char *host = req->host != nullptr ? req->host : "";
    auto page = std::make_unique<Filebuf>();
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page->Addf("<html><head><title>Directory listing for ftp://%s:%d%s</title></head><body>\n",
               host, req->port, title_path.get());
    interface_stylesheet(conn, page.get());
    page->Addf("<table width=\"100%%\"><tr><td align=\"center\">\n");
    std::unique_ptr<char, XFree> crumbs(path_to_url(path.c_str()));
    page->Addf("<table class=\"ftphead\"><tr><td>%s</td></tr></table>\n", crumbs.get());
    page->Addf("<table class=\"list\"><tr class=\"dialoghead\"><td></td>");
    static const char *const fields[] = {"name", "size", "date"};
    for (const char *f : fields)
        page->Addf("<td>%s <a href=\"?order=descending&amp;field=%s\"><img src=\"http://%s/template/uparrow\" alt=\"up\"></a>"
                   "<a href=\"?order=ascending&amp;field=%s\"><img src=\"http://%s/template/downarrow\" alt=\"down\"></a></td>",
                   f, f, INTERFACE_HOST, f, INTERFACE_HOST);
    page->Addf("</tr>\n<form method=\"GET\" action=\"%s\">\n", title_path.get());
    bool odd = false;
    for (const dir_t *e = entries; e != nullptr; e = e->next, odd = !odd) {
        std::unique_ptr<char, XFree> name(string_to_html(e->name, 0, 0));
        char date[64];
        strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &e->tm);
        std::unique_ptr<char, XFree> size(e->is_dir ? xstrdup("DIR") : filesize(e->size));
        page->Addf("<tr class=\"%s\"><td><input type=\"checkbox\" name=\"filename\" value=\"%s\"></td>"
                   "<td><a href=\"%s\">%s</a></td><td>%s</td><td>%s</td></tr>\n",
                   odd ? "listodd" : "listeven", name.get(), name.get(), name.get(), size.get(), date);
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
