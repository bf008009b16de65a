#pragma once
// The configuration framework: typed fields read from the section file,
// sections with their global fields and lists of items, their locks, and
// their load from and save into the configuration document.  Every
// configuration section, plug-ins' too, derives from Section.
#include <pthread.h>
#include <tinyxml.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lock.h"

#include "convert.h"
#include "misc.h"
#include "regexp.h"
#include "xml.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// Field type codes, as the section file names them by keyword ("INT" ...).
// Code 9 is not used.
enum FieldType {
    FIELD_INT = 0,
    FIELD_UINT = 1,
    FIELD_BOOL = 2,
    FIELD_STRING = 3,
    FIELD_STRING_SELECT_ONE = 4,
    FIELD_STRING_SELECT_MANY = 5,
    FIELD_STRING_LIST = 6,
    FIELD_IP_RANGE_LIST = 7,
    FIELD_PORT_RANGE_LIST = 8,
    FIELD_STRING_RANGE = 10,
    FIELD_INT_RANGE = 11,
    FIELD_FILE_SIZE = 12,
    FIELD_MULTILINE_STRING = 13,
    FIELD_LONG_FILE_SIZE = 14,
    FIELD_DOUBLE = 15,
};

// A vector holds at most this many fields (the editor's form names carry
// at most three digits).
constexpr int FIELD_MAX = 1000;

// One option of a select list.
struct StringSelect {
    std::string name;     // the value stored when the option is chosen
    std::string comment;  // label
    std::string desc;     // help text
    bool selected = false;

    StringSelect() = default;
    StringSelect(std::string name, std::string comment, std::string desc, bool selected);
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    // Clears every option's selected flag.
    void reset();
    // Position of the first option whose name equals name ignoring case;
    // ConfigError when none does.
    int case_indexof(const std::string &name) const;
};

// One typed configuration value with its definition.  Sections read the
// value slot of their type by position, under their own lock.
struct Field {
    bool enabled = true;   // a disabled field keeps its default: saved, never loaded
    std::string name;      // element name in both documents
    int type = FIELD_STRING;
    std::string comment;   // label
    std::string desc;      // help text
    int size = 20;         // width of the editor's text control
    int min = 0;           // INT_RANGE bounds
    int max = 0;
    bool optional = false; // has an on/off switch ("active")
    bool active = false;
    int value = 0;         // INT, BOOL, select-one index, select-many mask, first of a range
    int value2 = 0;        // second of a range
    unsigned int uvalue = 0;  // UINT, FILE_SIZE
    uint64_t lvalue = 0;      // LONG_FILE_SIZE
    std::string text;      // the value as text, as written into the document
    StringList strings;    // STRING_LIST entries; chosen names of a select-many
    IpRangeList ranges;
    PortRangeList ports;
    StringSelectVector options;   // select types (STRING_RANGE: first value)
    StringSelectVector options2;  // STRING_RANGE: second value
    double dvalue = 0;

    Field() = default;
    // A field of a non-select type holding default_text.  A default that
    // does not convert (INT, UINT, INT_RANGE, FILE_SIZE, LONG_FILE_SIZE)
    // throws ConfigError.
    Field(bool enabled, std::string name, std::string comment, std::string desc,
          std::string default_text, int type, bool optional);
    // A field of a select type over copies of options (their default
    // selection kept); text empty, numbers 0.
    Field(bool enabled, std::string name, std::string comment, std::string desc,
          StringSelectVector &options, int type, bool optional);

    // Type code of an upper-case keyword; an unknown keyword is a broken
    // section file (fatal).
    static int type_get(const std::string &keyword);
    // Keyword of a type code; "" for none.
    static const char *type_name(int type);
    // What the value must be, for the flawed-value report and the editor.
    std::string nature() const;
    // Option names joined by ",".
    std::string possible_values() const;

    // Loads the field from the element under the cursor.  An optional
    // field whose element is missing, or whose "active" attribute is
    // neither true nor false, throws ConfigError (text already replaced).
    // A value that does not fit its type ends the process (error_log).
    void load(const XmlElement &cursor);
    // As load, but a value that does not fit returns false instead, with
    // nothing reported; warn false keeps size clamping quiet (for checks
    // that convert the same text again later).  Throws as load does.
    bool load_value(const XmlElement &cursor, bool warn = true);
    // Logs the flawed-XML-file line for this field at the cursor.
    void flawed_report(const XmlElement &cursor) const;
    // flawed_report, then the fatal idiom; does not return.
    [[noreturn]] void error_log(const XmlElement &cursor) const;
    // Appends the field as a child element of parent ("active" on optional
    // fields, one text child even when empty).
    void save(TiXmlElement *parent) const;

    // The editor's views.  Texts that come from the configuration are
    // HTML-escaped; labels and help texts come from the section file.
    // Read-only row of a list of entries: nothing for a disabled field, an
    // inactive optional one or a non-optional one with an empty text;
    // otherwise the row (class by odd) and odd flips.  linelength breaks
    // long runs of the text (the general section's line length, read by
    // the caller before it took any section lock; 0 for none).
    void display(Filebuf *page, bool &odd, int linelength) const;
    // As above with the general section's line length (takes its read
    // lock: the caller holds no lock of the general section).
    void display(Filebuf *page, bool &odd) const;
    // Edit row of a form: label with help, the "active" switch of an
    // optional field and the control of the type, its parameters named "F"
    // and position.  Nothing for a disabled field (odd then stays).
    void dialog_display(Filebuf *page, CGIMap &args, int position, bool &odd) const;
    // Reads the field back from the form's arguments (parameter "F" and
    // position).  A disabled field reads nothing; an optional field whose
    // switch did not come back "on" is switched off and keeps its value.
    // A value that comes back as the form showed it keeps the stored bytes
    // (text that is not UTF-8 is shown as Latin-1 characters; a text area
    // sends CR LF).  A password field keeps its value when its control
    // comes back empty, and is emptied by the box "F" position "_clear".
    // Throws ConfigError for a value that does not fit; the text may then
    // hold the new value already, so callers read into a copy.
    void read(CGIMap &args, int position);
    // Whether the field holds a password: a STRING whose name ends in
    // "password".  Pages and dialogs never show its value, and the
    // configuration search does not look into it; the export holds it.
    bool secret() const;
};

class FieldVector : public std::vector<Field> {
public:
    FieldVector() = default;
    FieldVector(const TiXmlElement &parent, std::map<std::string, StringSelectVector> &select_lists);
    // Replaces the fields by those defined by the child elements of parent
    // (positions "n" 0, 1, 2 in order).  A broken definition ends the
    // process: the program does not start with a section it cannot build.
    void parse(const TiXmlElement &parent, std::map<std::string, StringSelectVector> &select_lists);
    // Appends every field, disabled ones too, in order, to parent.
    void save(TiXmlElement *parent) const;

    // Read-only rows of every field, row classes alternating from even.
    void display(Filebuf *page, int linelength) const;
    void display(Filebuf *page) const;
    // Edit rows of every field; positions count every field, disabled
    // ones too, since they name the form's parameters.
    void dialog_display(Filebuf *page, CGIMap &args) const;
    // Reads every field from the form; one message per field that did not
    // fit (its comment, " must be " and its nature), in field order; the
    // other fields are still read.  Empty when everything fitted.
    StringList read(CGIMap &args);
};

struct Subsection;

// One configured entry of a subsection.
struct Item {
    int id = 0;              // unique for the life of the process
    std::string section;
    std::string subsection;
    FieldVector fields;      // same positions as the subsection's template

    // Next identifier, advanced atomically.
    static int count;

    // Copies the subsection's template; with a cursor, loads each field
    // from it (an optional field that is missing or has a bad "active"
    // keeps the template's flag and value).  A value that does not fit
    // ends the process.
    Item(const Subsection &subsection, const XmlElement *element);
    // A copy with an identifier of its own.
    Item(const Item &other);
    Item &operator=(const Item &other) = default;
    int id_get() const { return id; }

    // FieldVector::read of the fields.
    StringList read(CGIMap &args);
    // The entry as a table body: head row, read-only field rows and the
    // Edit, Delete and Clone buttons; with moves non-zero also Up, Down,
    // Top and Bottom.  With moves non-zero the buttons are forms posted to
    // "config" with token (the interface's form token); with moves 0 (an
    // entry shown under another site's host name) they are links to the
    // interface that change nothing: Edit opens the dialog, Delete and
    // Clone a page that asks first.  The caller holds its section's lock;
    // this overload reads the general section's line length (so the caller
    // must not hold the general section's lock: the other overload takes
    // the value instead).
    void display(Filebuf *page, int moves) const;
    void display(Filebuf *page, int moves, int linelength, const std::string &token = "") const;
    // Whether some field (disabled ones too) has a name the name pattern
    // matches and a text the value pattern matches; a null pattern holds
    // for every field.  An item without fields never matches.
    bool match(const regex_t *name_pattern, const regex_t *value_pattern) const;
};

// One named list of items of a section.
struct Subsection {
    bool enabled = true;
    std::string section;
    std::string name;        // element name of each item in the document
    std::string comment;
    std::string desc;
    std::list<Item> items;   // administrator's order
    FieldVector item_template;

    Subsection(bool enabled, std::string section, std::string name, std::string comment,
               std::string desc, const FieldVector &item_template);
};

// Base of every configuration section.  Built once at start-up (or while
// its plug-in loads) from the current section document, registered by name,
// and never destroyed.
class Section {
public:
    SharedLock rwlock;                // lock mode 0: read by every request
    mutable pthread_mutex_t mutex;    // lock mode 1, and the mutex of condition waits
    int lock_mode = 0;
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector globals;              // never resized: subclasses keep pointers into it
    std::vector<Subsection> subsections;

    // Every section by name.  Filled at start-up and plug-in loading only,
    // read without a lock afterwards.
    static std::map<std::string, Section *> &map;

    // Registers the section (replacing one of the same name) and reads its
    // definition from sectionxml; a broken definition is fatal.
    Section(std::string name, int lock_mode);
    // Rebuilds the subclass's run-time rules; called with the write lock held.
    virtual void update() = 0;
    virtual ~Section();
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    // The lock of the section's mode; each returns the pthread result.
    int read_lock() const;
    int write_lock() const;
    int unlock() const;
    // Mutex-mode sections only (fatal in mode 0).
    int mutex_lock() const;
    int cond_wait(pthread_cond_t *cond) const;
    int cond_timedwait(pthread_cond_t *cond, const timespec *deadline) const;

    // One value of the section's own fields, read under the read lock.
    int atomic_read(const int *p) const;
    unsigned atomic_read(const unsigned *p) const;
    long atomic_read(const long *p) const;
    unsigned long atomic_read(const unsigned long *p) const;
    std::string name_get() const;
    std::string comment_get() const;

    // Loads the section from doc (caller holds documentlock; the write lock
    // is taken here).  mode non-zero replaces every subsection's items, 0
    // appends.  A document without the section throws ConfigError before
    // anything changes.  An optional global field that is missing or has a
    // bad "active" attribute keeps its section-file default (logged) and
    // the load goes on.  A value that does not fit ends the process: check
    // the document with fits() first.
    void load(TiXmlDocument *doc, int mode);
    // Whether every value the section would load from doc fits its field;
    // logs the flawed-XML-file line of the first that does not.  A
    // document without the section fits.  Changes nothing.
    bool fits(TiXmlDocument *doc) const;
    // Writes the present values into doc (caller holds documentlock),
    // replacing the section's element, creating it (and the root element)
    // when missing.
    void save(TiXmlDocument *doc) const;

    // Look-ups; the caller holds the section's lock.
    Subsection *subsection_get(const std::string &name);
    // Position of the first item with the identifier, and whether there is one.
    std::pair<std::list<Item>::iterator, bool> item_iterator_get(int id);
    Item *item_get(int id);

    // Start-up checks of the section file against what the subclass reads:
    // a missing position or a type outside types ends the start with a
    // message naming the section and the position.
    void require_global(size_t position, std::initializer_list<int> types) const;
    void require_item(size_t subsection, size_t position, std::initializer_list<int> types) const;

    // The section editor of the web interface; every link and form
    // addresses the relative page "config", and every form carries conn's
    // form token (interface_form_token; conn may be null).
    // The section page: description, the form of the global fields (only
    // without a search) with messages above it, then every enabled
    // subsection with its "Add" link and its entries, filtered by the
    // patterns "matchname" and "matchvalue".  Takes the read lock (and the
    // general section's read lock before it, for the line length).
    void interface(Filebuf *page, CGIMap &args, CONNECTION_T *conn, const StringList &messages);
    // The dialog adding ("id" empty) or editing one entry of the subsection
    // "subsection"; with messages, the messages above the form, which then
    // holds what the arguments carry (the values that were rejected).
    // Nothing for a missing or disabled subsection; an "id" that names no
    // entry gets "Entry ID doesn't exist" and no form.  Takes the read lock.
    void interface_dialog(Filebuf *page, CGIMap &args, CONNECTION_T *conn,
                          const StringList &messages);
    // Applies "action" (global, add, edit, delete, clone, shift by
    // "direction"; an entry action without "id" only answers "Entry ID
    // doesn't exist", another action without "id" does nothing) under the
    // write lock, on
    // copies that replace the section's values only when the whole form
    // fitted, then runs update().  After releasing the write lock it stamps
    // documentsynctime under documentlock, so the caller must hold neither
    // documentlock nor any section lock.  Returns the messages: the form's
    // values that did not fit, or "Entry ID doesn't exist"; empty on
    // success.
    StringList interface_action(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
    // The patterns of an entry that do not compile as the section's rules
    // compile them: the section builds its rule from the fields exactly as
    // update() does and looks at what compiled.  One message per pattern
    // (pattern_message), in field order; empty when all compiled.  The
    // section file has no pattern type, so the default knows of none.
    // Builds rules, which logs each pattern that does not compile; reads
    // only its arguments, so no lock is needed for copies.
    virtual StringList item_pattern_errors(const Item &item) const;
    // The entries of the running configuration whose patterns do not
    // compile, one line each naming the section, the
    // list, the entry's comment and the messages.  Copies under the read
    // lock and builds the rules after it.
    StringList broken_patterns() const;
    // The page that asks before an entry action ("confirm": "delete" or
    // "clone") reached from a link: the entry and a form that posts the
    // action with conn's form token, or "Entry ID doesn't exist".  Changes
    // nothing.  Takes the read lock (and the general section's before it).
    void interface_confirm(Filebuf *page, CGIMap &args, CONNECTION_T *conn);

private:
    FieldVector defaults_;  // the globals as the section file defines them
};

// PCRE options of a rule's pattern compiled for matching (reg_compile with
// REG_PATTERN_CASELESS goes through PCRE's POSIX interface, which adds
// these).
constexpr int PATTERN_MATCH_OPTIONS = PCRE_CASELESS | PCRE_NO_AUTO_CAPTURE;

// The notice that lists the entries whose patterns do not compile
// (broken_patterns), as one table.
void section_broken_notice(Filebuf *page, const StringList &lines);
// The message for the field at position of fields when its rule found no
// compiled pattern in a non-empty text: the field's label, the pattern, and
// PCRE's message and offset for the text under pcre_options.  Appended to
// out; nothing when compiled is true or the text is empty.
void pattern_message(StringList &out, const FieldVector &fields, size_t position, bool compiled,
                     int pcre_options);

// Scoped section locks (either mode).
class SectionReadGuard {
public:
    explicit SectionReadGuard(const Section &s) : s_(&s) { s_->read_lock(); }
    ~SectionReadGuard() { s_->unlock(); }
    SectionReadGuard(const SectionReadGuard &) = delete;
    SectionReadGuard &operator=(const SectionReadGuard &) = delete;
private:
    const Section *s_;
};

class SectionWriteGuard {
public:
    explicit SectionWriteGuard(const Section &s) : s_(&s) { s_->write_lock(); }
    ~SectionWriteGuard() { s_->unlock(); }
    SectionWriteGuard(const SectionWriteGuard &) = delete;
    SectionWriteGuard &operator=(const SectionWriteGuard &) = delete;
private:
    const Section *s_;
};

// The mutex of a section that waits on conditions (lock mode 1) for a scope;
// cond_wait and cond_timedwait may be called under it.
class SectionMutexGuard {
public:
    explicit SectionMutexGuard(const Section &s) : s_(&s) { s_->mutex_lock(); }
    ~SectionMutexGuard() { s_->unlock(); }
    SectionMutexGuard(const SectionMutexGuard &) = delete;
    SectionMutexGuard &operator=(const SectionMutexGuard &) = delete;
private:
    const Section *s_;
};

// The current section document: the program's section file, or a plug-in's
// while that plug-in loads.
extern TiXmlDocument *sectionxml;

// Parses the section file into a new sectionxml.  false when it cannot be
// read or parsed, with the parser's description (possibly empty) in error;
// sectionxml is then unchanged.
bool section_file_load(const char *path, std::string &error);
