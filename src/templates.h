#pragma once
// Templates: every page the proxy itself sends to a client (errors, block
// pages, limits, the download progress page, the proxy auto-configuration
// script, the images and stylesheet of the administration interface).  The
// section "templates" may supply a page from a file or from a program, for
// the connections whose profiles match; otherwise it comes from the built-in
// table.  Pages may hold template variables between at signs ("@URL@"),
// replaced by the connection's variables.
#include <list>
#include <memory>
#include <string>

#include "misc.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

// Global field positions.
enum TemplateGlobal {
    TEMPLATE_DIRECTORY = 0,
};

// Field positions of a template (items of the only subsection).
enum TemplateField {
    TEMPLATE_ENABLED = 0,
    TEMPLATE_COMMENT = 1,
    TEMPLATE_PROFILES = 2,
    TEMPLATE_NAME = 3,
    TEMPLATE_FILE = 4,
    TEMPLATE_MIMETYPE = 5,
    TEMPLATE_CODE = 6,
    TEMPLATE_TYPE = 7,
    TEMPLATE_PARSE = 8,
    TEMPLATE_FIELDS = 9,
};

// Template.type
enum TemplateType {
    TEMPLATE_TYPE_FILE = 0,     // the page is read from a file
    TEMPLATE_TYPE_PROGRAM = 1,  // the page is what a program writes
};

// A file path built from the directory and a relative name keeps at most
// this many characters; a longer one is refused, never cut.
constexpr size_t TEMPLATE_PATH_MAX = 255;

// One configured template, built from one item.
struct Template {
    int enabled = 0;       // exactly 1: the template takes part
    std::string comment;
    StringList profiles;   // profile condition (profile_find)
    std::string name;      // compared ignoring case; empty: never used
    std::string file;      // page file, or the program's command line;
                           // empty: the built-in page of that name
    std::string mimetype;  // Content-Type of a file page; empty: none
    int code = -1;         // status sent with the page; -1: the caller's (so is
                           // any configured value outside 100..999)
    int type = TEMPLATE_TYPE_FILE;  // TemplateType; any other value gives no page
    int parse = 0;         // 1: template variables in the page are expanded

    explicit Template(const Item &item);
};

// One row of the built-in table.
struct TemplatePage {
    const char *name;      // null ends the table
    const char *body;
    const char *mimetype;
    int length;            // -1: the body's string length
    int parse;             // 1: template variables are expanded
};

// The built-in table, ended by a row whose name is null.  Built on first
// use (thread-safe), never freed.
const TemplatePage *template_pages();

class TemplateSection : public Section {
public:
    std::list<Template> templates;      // configuration order
    std::string *directory = nullptr;   // text of global field 0: where relative
                                        // file names are; empty: used unchanged

    // Builds "templates" (lock mode 0) from the section file; ends the start
    // when the file lacks a field this section reads.
    TemplateSection();
    ~TemplateSection() override;
    // Rebuilds the templates from the items; write lock held.
    void update() override;

    // The page called name (ignoring case) for conn (null: no profiles and
    // no variables): the first enabled template of that name whose profile
    // condition holds, else the built-in page.  A built-in text/html page
    // starts with the page "interface.css".  Variables are expanded when the
    // template or built-in row asks for it; in a text/html page their values
    // are HTML-escaped, since they come from requests and servers.  A
    // template file that cannot be read gives an empty page.  Returns a new
    // buffer with its MIME type set (or null: none), or null when no page
    // exists.  *code, when code is given and a configured template was
    // taken, receives that template's code.  The section's lock is held only
    // to choose the template: files are read and programs run without it.
    // May block on the disk or a program.
    [[nodiscard]] std::unique_ptr<Filebuf> get(CONNECTION_T *conn, const std::string &name,
                                               int *code);
    // Appends the bytes of the page called name to buffer.  1, or 0 when no
    // page exists.  Blocks as get does.
    int insert(CONNECTION_T *conn, Filebuf *buffer, const std::string &name);
    // Sends the page called name to conn's client as a complete response
    // (header, then the body unless the request is HEAD) with the template's
    // own code, else status; fills the access-log record (the caller writes
    // the lines).  1 when sent; 0 when CONN_NO_CLIENT is set, no page exists
    // or the client could not be written to.  The connection's response is
    // kept as it was.  Blocks while the client takes the page; hold no
    // section lock.  Exported to plug-ins.
    int send(const std::string &name, CONNECTION_T *conn, int status);
};

// The page a refusing rule names: the rule's own template when set, else
// its section's, else fallback.  Called under the section's lock; the
// result is a copy that outlives it.
std::string template_choose(const std::string &rule_template, const std::string &section_template,
                            const char *fallback);
// The end of every block: sets the variable FILTER to filter, sends the
// page called name with status (a configured template's own code wins)
// and records log_filter and log_reason as the access-log record's filter
// and reason.  The caller sets its own detail variables first.  1 when the
// page was sent, 0 when not (no templates section, or as send); either
// way the request counts as refused.  Blocks while the client takes the
// page; hold no section lock.
int template_block(CONNECTION_T *conn, const std::string &name, int status, const char *filter,
                   const char *log_filter, const std::string &log_reason);

// Turns what a template program wrote (a response header, an empty line and
// the body) into its page: the body, with the header's Content-Type, when
// there is one, as MIME type.  The header is parsed into a record of its
// own and dropped.  Null or empty output gives no page (null).
[[nodiscard]] std::unique_ptr<Filebuf> template_program_page(std::unique_ptr<Filebuf> output);

// Created by config at start-up; also used by plug-ins.
extern TemplateSection *template_section;
