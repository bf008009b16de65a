/*
 * Builds configuration sections from a schema document (sectionxml). Each Section reads its own
 * element there for a comment, a description, named option lists, a global field list, item
 * templates and subsections, then loads, checks and saves a configuration document's values
 * against that schema. A Field holds one value as its text plus a converted form chosen by its
 * type. FieldVector keeps fields in schema order, and that order is also the numbering of the F<i>
 * form controls. Entries (Items) are copies of a subsection's template with a process-wide id,
 * held in a std::list per subsection. The second half draws the web editor's pages from the same
 * fields and applies posted forms under the section's write lock, then stamps documentsynctime
 * under documentlock only after that lock is released.
 */
#include "section.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "filebuf.h"
#include "general.h"
#include "interface.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "sync.h"

// The schema every Section constructor reads. It must be loaded before any Section is built, or
// the constructor stops with a fatal error; section_file_load replaces it.
TiXmlDocument *sectionxml = nullptr;
// Each Item, whether built or copied, takes the next value from here. Deleting an entry does not
// give its id back.
int Item::count = 0;
// Never destroyed: workers may still read it while the process exits.
std::map<std::string, Section *> &Section::map = *new std::map<std::string, Section *>;

// A broken section file: say where, then the fatal idiom, which names the
// function that found it.
#define SECTION_FILE_REQUIRE(cond, ...)              \
    do {                                             \
        if (!(cond)) {                               \
            putlog(LOG_ERROR, __VA_ARGS__);          \
            VK_FATAL();                              \
        }                                            \
    } while (0)

namespace {

// Ties a field type constant to the keyword the schema uses in a type element, and to the phrase
// that error and form messages use to say what a value must be.
struct TypeName {
    int type;
    const char *keyword;
    const char *nature;
};

// The single table behind keyword lookup (type_get), name lookup (type_name) and descriptions
// (nature). The INT_RANGE phrase is a printf format that is filled with the field's min and max.
// Each select phrase ends in a colon and is followed by the option names, so a select field with
// options a and b reads "a string among these values : a,b".
const TypeName kTypes[] = {
    {FIELD_INT, "INT", "an integer"},
    {FIELD_UINT, "UINT", "a positive integer"},
    {FIELD_BOOL, "BOOL", "true or false"},
    {FIELD_STRING, "STRING", "a string"},
    {FIELD_STRING_SELECT_ONE, "STRING_SELECT_ONE", "a string among these values : "},
    {FIELD_STRING_SELECT_MANY, "STRING_SELECT_MANY", "a list of strings among these values : "},
    {FIELD_STRING_LIST, "STRING_LIST", "a string list"},
    {FIELD_IP_RANGE_LIST, "IP_RANGE_LIST", "an IP range list (see manual)"},
    {FIELD_PORT_RANGE_LIST, "PORT_RANGE_LIST", "a port range list (see manual)"},
    {FIELD_STRING_RANGE, "STRING_RANGE", "a couple of strings among these values : "},
    {FIELD_INT_RANGE, "INT_RANGE", "a couple of integers between %d and %d inclusive"},
    {FIELD_FILE_SIZE, "FILE_SIZE", "a file size (for example 120, 10K, 1M)"},
    {FIELD_MULTILINE_STRING, "MULTILINE_STRING", "a multi-line string"},
    {FIELD_LONG_FILE_SIZE, "LONG_FILE_SIZE", "a file size (for example 120, 10K, 1M)"},
    {FIELD_DOUBLE, "DOUBLE", "a floating point number"},
};

// Linear search. It returns null for a type missing from the table, which type_name and nature
// turn into an empty string.
const TypeName *type_entry(int type) {
    for (const TypeName &t : kTypes)
        if (t.type == type) return &t;
    return nullptr;
}

// The types whose values come from a named option list in the schema rather than from a default
// text. FieldVector::parse builds them with the options constructor.
bool is_select(int type) {
    return type == FIELD_STRING_SELECT_ONE || type == FIELD_STRING_SELECT_MANY ||
           type == FIELD_STRING_RANGE;
}

// Text of an element of the section file: its first child, when that is text.
const char *text_of(const TiXmlElement *e) { return e != nullptr ? e->GetText() : nullptr; }

// Row for messages, or 0 when the element is absent.
int row_of(const TiXmlElement *e) { return e != nullptr ? e->Row() : 0; }

// "true" in any case.
bool is_true(const char *text) { return text != nullptr && strcasecmp(text, "true") == 0; }

}  // namespace

// ---- select options ----

StringSelect::StringSelect(std::string n, std::string c, std::string d, bool s)
    : name(std::move(n)), comment(std::move(c)), desc(std::move(d)), selected(s) {}

// Clears every flag but keeps names, comments and descriptions. Callers use it before marking a
// new choice, so that only the chosen options stay flagged.
void StringSelectVector::reset() {
    for (StringSelect &s : *this) s.selected = false;
}

// Case-insensitive, unlike option_index below: "LOW" finds the option named low. A name that no
// option has throws ConfigError instead of returning a sentinel; load_value turns that into a
// false result and range_selected into a fall-back.
int StringSelectVector::case_indexof(const std::string &n) const {
    for (size_t i = 0; i < size(); i++)
        if (strcasecmp((*this)[i].name.c_str(), n.c_str()) == 0) return (int)i;
    throw ConfigError();
}

// ---- fields ----

Field::Field(bool en, std::string n, std::string c, std::string d, std::string default_text, int t,
             bool opt)
    : enabled(en), name(std::move(n)), type(t), comment(std::move(c)), desc(std::move(d)),
      optional(opt), text(std::move(default_text)) {
    // The default text is converted once here, so a field has a usable value before any
    // configuration is loaded. A default that does not convert throws out of the constructor, and
    // FieldVector::parse makes that fatal. BOOL accepts "true" in any case here, which is wider
    // than load_value accepts. String-like types get a control width of 80. An INT_RANGE default
    // sets the bounds, so a default of "0,100" makes every later pair lie within 0 to 100.
    switch (type) {
    case FIELD_INT: value = string_to_int(text); break;
    case FIELD_UINT: uvalue = string_to_uint(text); break;
    case FIELD_BOOL: value = is_true(text.c_str()) ? 1 : 0; break;
    case FIELD_STRING:
    case FIELD_STRING_LIST:
    case FIELD_IP_RANGE_LIST:
    case FIELD_PORT_RANGE_LIST: size = 80; break;
    case FIELD_INT_RANGE: {
        Couple c2(text);
        min = string_to_int(c2.first());
        max = string_to_int(c2.second());
        break;
    }
    case FIELD_FILE_SIZE: uvalue = string_to_filesize(text); break;
    case FIELD_LONG_FILE_SIZE: lvalue = string_to_longfilesize(text); break;
    default: break;
    }
}

// Select fields. Both option lists start as copies of the same named list, so each half of a
// STRING_RANGE picks from the same choices. Size is 0 because these fields draw no text box. The
// text stays empty until load_value or read sets it.
Field::Field(bool en, std::string n, std::string c, std::string d, StringSelectVector &opts, int t,
             bool opt)
    : enabled(en), name(std::move(n)), type(t), comment(std::move(c)), desc(std::move(d)), size(0),
      optional(opt), options(opts), options2(opts) {}

// Matching is exact, so "int" is not "INT". A keyword the table lacks is logged and then ends in
// VK_FATAL.
int Field::type_get(const std::string &keyword) {
    for (const TypeName &t : kTypes)
        if (keyword == t.keyword) return t.type;
    putlog(LOG_ERROR, "section file: unknown field type %s", keyword.c_str());
    VK_FATAL();
}

const char *Field::type_name(int t) {
    const TypeName *e = type_entry(t);
    return e != nullptr ? e->keyword : "";
}

// Option names joined by commas in list order, as messages show them.
std::string Field::possible_values() const {
    std::string out;
    for (size_t i = 0; i < options.size(); i++) {
        if (i > 0) out += ",";
        out += options[i].name;
    }
    return out;
}

// Text for messages. An INT_RANGE with min 1 and max 10 gives "a couple of integers between 1 and
// 10 inclusive"; a select type appends its option names.
std::string Field::nature() const {
    const TypeName *e = type_entry(type);
    if (e == nullptr) return "";
    if (type == FIELD_INT_RANGE) {
        char buf[100];
        snprintf(buf, sizeof buf, e->nature, min, max);
        return buf;
    }
    if (is_select(type)) return std::string(e->nature) + possible_values();
    return e->nature;
}

// Reads this field's element from cursor into text, then into the converted value. It returns
// false when the text does not fit the type; load makes that fatal and fits reports it. A
// switched-off field reads nothing and succeeds. An optional field whose active flag is off keeps
// the new text but skips conversion, so its converted value stays as it was. Only the conversion
// is inside the try, so an exception from reading the text or the switch reaches the caller.
bool Field::load_value(const XmlElement &cursor, bool warn) {
    if (!enabled) return true;
    text = cursor.string_read(name);
    if (optional) {
        active = cursor.check_active(name);
        if (!active) return true;
    }
    try {
        switch (type) {
        case FIELD_INT: value = string_to_int(text); break;
        case FIELD_UINT: uvalue = string_to_uint(text); break;
        // Stricter than the constructor: only these four spellings are accepted, so "True" in a
        // configuration is refused.
        case FIELD_BOOL:
            if (text == "true" || text == "TRUE") value = 1;
            else if (text == "false" || text == "FALSE") value = 0;
            else return false;
            break;
        case FIELD_STRING:
        case FIELD_MULTILINE_STRING: break;
        // Scanned from the end, so when several options share the name, every match is flagged and
        // value ends on the first one. No match clears all flags, leaves value unchanged and still
        // succeeds.
        case FIELD_STRING_SELECT_ONE:
            for (size_t i = options.size(); i-- > 0;) {
                options[i].selected = options[i].name == text;
                if (options[i].selected) value = (int)i;
            }
            break;
        // Each option named in the comma-separated text is flagged and sets bit i mod 32 of value.
        // For example, text "a,c" over options a, b, c gives 1|4 = 5. Names that no option has are
        // kept in strings but set no bit.
        case FIELD_STRING_SELECT_MANY:
            strings = StringList(text, ',');
            value = 0;
            for (size_t i = 0; i < options.size(); i++) {
                options[i].selected = strings.has(options[i].name);
                if (options[i].selected) value |= (int)(1u << (i % 32));
            }
            break;
        case FIELD_STRING_LIST: strings = StringList(text, ','); break;
        case FIELD_IP_RANGE_LIST: ranges = IpRangeList(text); break;
        case FIELD_PORT_RANGE_LIST: ports = PortRangeList(text); break;
        // Both halves are looked up before any flag is reset. A half that names no option
        // therefore throws ConfigError, returned as false, with the old selection still intact.
        // Lookups ignore case, so "Low,HIGH" selects low and high.
        case FIELD_STRING_RANGE: {
            Couple c(text);
            int first = options.case_indexof(c.first());
            int second = options2.case_indexof(c.second());
            value = first;
            value2 = second;
            options.reset();
            options2.reset();
            options[first].selected = true;
            options2[second].selected = true;
            break;
        }
        // Both ends must lie within the bounds the default set. With bounds 0 and 100, "5,200"
        // fails and leaves value and value2 as they were.
        case FIELD_INT_RANGE: {
            Couple c(text);
            int a = string_to_int(c.first());
            int b = string_to_int(c.second());
            if (a < min || a > max || b < min || b > max) return false;
            value = a;
            value2 = b;
            break;
        }
        // Only the two size conversions receive warn; fits passes false.
        case FIELD_FILE_SIZE: uvalue = string_to_filesize(text, warn); break;
        case FIELD_LONG_FILE_SIZE: lvalue = string_to_longfilesize(text, warn); break;
        case FIELD_DOUBLE: dvalue = string_to_double(text); break;
        default: break;
        }
    } catch (const ConfigError &) {
        return false;
    }
    return true;
}

// A loaded value that does not fit is fatal, after a message naming the section, element, field
// and expected nature.
void Field::load(const XmlElement &cursor) {
    if (!load_value(cursor)) error_log(cursor);
}

void Field::flawed_report(const XmlElement &cursor) const {
    putlog(LOG_ERROR, "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           cursor.section.c_str(), cursor.element.c_str(), name.c_str(), nature().c_str(),
           text.c_str());
}

void Field::error_log(const XmlElement &cursor) const {
    flawed_report(cursor);
    VK_FATAL();
}

// Writes the field as an element named after it, with its text as content and, for optional
// fields, an active attribute, so load_value can read it back. An inactive optional field keeps
// its text here too.
void Field::save(TiXmlElement *parent) const {
    TiXmlElement *e = new TiXmlElement(name.c_str());
    if (optional) e->SetAttribute("active", active ? "true" : "false");
    // Linking can only fail for a node that is a document; these never are.
    VK_ASSERT(e->LinkEndChild(new TiXmlText(text.c_str())) != nullptr);
    VK_ASSERT(parent->LinkEndChild(e) != nullptr);
}

// Same as calling parse on an empty vector.
FieldVector::FieldVector(const TiXmlElement &parent,
                         std::map<std::string, StringSelectVector> &select_lists) {
    parse(parent, select_lists);
}

// Builds the field list from parent's child elements in document order. Every child must carry n
// equal to its position, so the third child needs n="2"; an n that is missing or not a number
// becomes -1 and fails. That position later becomes the form index i of F<i>. Every check failure
// in this method is fatal.
void FieldVector::parse(const TiXmlElement &parent,
                        std::map<std::string, StringSelectVector> &select_lists) {
    clear();
    int position = 0;
    for (const TiXmlElement *d = parent.FirstChildElement(); d != nullptr;
         d = d->NextSiblingElement(), position++) {
        const char *field = d->Value();
        int row = d->Row();
        const char *n = d->Attribute("n");
        int number = -1;
        if (n != nullptr) {
            try {
                number = string_to_int(n);
            } catch (const ConfigError &) {
            }
        }
        // FIELD_MAX bounds how many fields one list may have.
        SECTION_FILE_REQUIRE(number == position && position < FIELD_MAX,
                             "section file, line %d: field %s must have n=\"%d\"", row, field,
                             position);
        const TiXmlElement *comment = d->FirstChildElement("comment");
        const TiXmlElement *value = d->FirstChildElement("value");
        const TiXmlElement *type = d->FirstChildElement("type");
        const TiXmlElement *optional = d->FirstChildElement("optional");
        const TiXmlElement *desc = d->FirstChildElement("desc");
        const TiXmlElement *enabled = d->FirstChildElement("enabled");
        // comment, value, type and desc must all exist, and comment and type must have text. value
        // and desc may be empty elements; they are read as empty strings below.
        SECTION_FILE_REQUIRE(text_of(comment) != nullptr && value != nullptr &&
                                 text_of(type) != nullptr && desc != nullptr,
                             "section file, line %d: field %s needs comment, value, type and desc",
                             row, field);
        SECTION_FILE_REQUIRE(optional == nullptr || text_of(optional) != nullptr,
                             "section file, line %d: field %s has an empty optional", row, field);
        SECTION_FILE_REQUIRE(enabled == nullptr || text_of(enabled) != nullptr,
                             "section file, line %d: field %s has an empty enabled", row, field);
        std::string default_text = text_of(value) != nullptr ? text_of(value) : "";
        std::string help = text_of(desc) != nullptr ? text_of(desc) : "";
        // An unknown type keyword is fatal before any field is built.
        int t = Field::type_get(text_of(type));
        // When absent, optional defaults to off and enabled to on. When present, only text equal
        // to true in any case switches them on.
        bool opt = optional != nullptr && is_true(text_of(optional));
        bool en = enabled == nullptr || is_true(text_of(enabled));
        // For select types, the value element names an option list from this section's select
        // block rather than giving a default. A name with no matching list produces a field with
        // no options, and that is accepted here.
        if (is_select(t)) {
            StringSelectVector none;
            auto it = select_lists.find(default_text);
            push_back(Field(en, field, text_of(comment), help,
                            it != select_lists.end() ? it->second : none, t, opt));
            continue;
        }
        // A default that does not convert makes the constructor throw. That is turned into a fatal
        // message naming the line, default, field and type.
        bool built = true;
        try {
            push_back(Field(en, field, text_of(comment), help, default_text, t, opt));
        } catch (const ConfigError &) {
            built = false;
        }
        SECTION_FILE_REQUIRE(built, "section file, line %d: default %s of field %s is not %s", row,
                             default_text.c_str(), field, Field::type_name(t));
    }
}

// Fields are written in list order, the order parse demands when reading.
void FieldVector::save(TiXmlElement *parent) const {
    for (const Field &f : *this) f.save(parent);
}

// ---- items and subsections ----

Item::Item(const Subsection &sub, const XmlElement *element)
    : id(__atomic_fetch_add(&count, 1, __ATOMIC_RELAXED)), section(sub.section),
      subsection(sub.name), fields(sub.item_template) {
    // A null element makes an entry from the template's defaults, as the editor's add action does.
    // Otherwise each field loads from the element, and a value that does not fit is fatal through
    // Field::load.
    if (element == nullptr) return;
    for (size_t i = 0; i < fields.size(); i++) {
        try {
            fields[i].load(*element);
        } catch (const ConfigError &) {
            // An optional field the entry lacks, or whose switch is
            // unreadable: the template's flag and value stand, since the
            // switch is read before anything but the text changes.
        }
    }
}

// A copy takes a new id, never the source's. Clone, the top and bottom shifts, swap_entries and
// broken_patterns' copies all end up with ids distinct from the original's.
Item::Item(const Item &other)
    : id(__atomic_fetch_add(&count, 1, __ATOMIC_RELAXED)), section(other.section),
      subsection(other.subsection), fields(other.fields) {}

// Starts with no items. Items are later built as copies of item_template.
Subsection::Subsection(bool en, std::string s, std::string n, std::string c, std::string d,
                       const FieldVector &t)
    : enabled(en), section(std::move(s)), name(std::move(n)), comment(std::move(c)),
      desc(std::move(d)), item_template(t) {}

// ---- sections ----

Section::Section(std::string n, int mode) : lock_mode(mode), name(std::move(n)) {
    // Registered by name before anything is checked. A second section with the same name replaces
    // the first in the map.
    map[name] = this;
    // lock_mode 1 uses a mutex, which the condition waits below need; any other mode uses the
    // reader/writer lock. The destructor and every lock method follow the same choice.
    if (lock_mode == 1) mutex_init_adaptive(&mutex);
    LOG_DEBUGF("Validating Section: %s", name.c_str());

    const char *sn = name.c_str();
    // Every schema check in the constructor is fatal. A section cannot exist without its element,
    // comment and desc.
    SECTION_FILE_REQUIRE(sectionxml != nullptr, "section file: none loaded for section %s", sn);
    const TiXmlElement *root = sectionxml->FirstChildElement("section");
    SECTION_FILE_REQUIRE(root != nullptr, "section file: no root element section");
    const TiXmlElement *own = root->FirstChildElement(sn);
    SECTION_FILE_REQUIRE(own != nullptr, "section file: no section %s", sn);
    const char *c = text_of(own->FirstChildElement("comment"));
    const char *d = text_of(own->FirstChildElement("desc"));
    SECTION_FILE_REQUIRE(c != nullptr && d != nullptr,
                         "section file, line %d: section %s needs comment and desc", own->Row(), sn);
    comment = c;
    desc = d;

    // Option lists are read first because the global fields and the templates take their options
    // from them by list name. Each option is named by its element name. Its comment defaults to
    // that name, and a value element that reads true marks it selected.
    std::map<std::string, StringSelectVector> select_lists;
    if (const TiXmlElement *select = own->FirstChildElement("select")) {
        for (const TiXmlElement *list = select->FirstChildElement(); list != nullptr;
             list = list->NextSiblingElement()) {
            StringSelectVector options;
            for (const TiXmlElement *o = list->FirstChildElement(); o != nullptr;
                 o = o->NextSiblingElement()) {
                const TiXmlElement *oc = o->FirstChildElement("comment");
                const TiXmlElement *ov = o->FirstChildElement("value");
                // An option may omit comment or value, but if either is present it must have text.
                SECTION_FILE_REQUIRE((oc == nullptr || text_of(oc) != nullptr) &&
                                         (ov == nullptr || text_of(ov) != nullptr),
                                     "section file, line %d: option %s has an empty comment or value",
                                     o->Row(), o->Value());
                const char *od = text_of(o->FirstChildElement("desc"));
                options.emplace_back(o->Value(), oc != nullptr ? text_of(oc) : o->Value(),
                                     od != nullptr ? od : "", ov != nullptr && is_true(text_of(ov)));
            }
            select_lists[list->Value()] = options;
        }
    }

    // Every section needs a global block, even an empty one.
    const TiXmlElement *global = own->FirstChildElement("global");
    SECTION_FILE_REQUIRE(global != nullptr, "section file, line %d: section %s has no global",
                         own->Row(), sn);
    globals.parse(*global, select_lists);
    // defaults_ keeps the schema defaults apart from loaded values. load restores a field from it,
    // and fits tests against it.
    defaults_ = globals;

    // Templates are keyed by element name; a subsection's template text names one of them.
    std::map<std::string, FieldVector> templates;
    if (const TiXmlElement *tpl = own->FirstChildElement("template")) {
        for (const TiXmlElement *t = tpl->FirstChildElement(); t != nullptr; t = t->NextSiblingElement())
            templates[t->Value()] = FieldVector(*t, select_lists);
    }

    if (const TiXmlElement *subs = own->FirstChildElement("subsection")) {
        for (const TiXmlElement *s = subs->FirstChildElement(); s != nullptr; s = s->NextSiblingElement()) {
            const char *sc = text_of(s->FirstChildElement("comment"));
            const char *st = text_of(s->FirstChildElement("template"));
            const char *sd = text_of(s->FirstChildElement("desc"));
            const TiXmlElement *se = s->FirstChildElement("enabled");
            // A subsection that names a template which does not exist gets an empty field list,
            // not an error.
            SECTION_FILE_REQUIRE(sc != nullptr && st != nullptr && sd != nullptr &&
                                     (se == nullptr || text_of(se) != nullptr),
                                 "section file, line %d: subsection %s needs comment, template and desc",
                                 row_of(s), s->Value());
            auto it = templates.find(st);
            subsections.emplace_back(se == nullptr || is_true(text_of(se)), name, s->Value(), sc, sd,
                                     it != templates.end() ? it->second : FieldVector());
        }
    }
}

// Destroys the mutex only in the mode that created it.
Section::~Section() {
    if (lock_mode == 1) pthread_mutex_destroy(&mutex);
}

// Records the acquisition for lock tracking before blocking. It then takes the mutex in mode 1,
// where shared and exclusive are the same, or the reader side otherwise. Returns the lock call's
// result.
int Section::read_lock() const {
    lock_note_acquire(LK_SECTION, __FILE__, __LINE__);
    return lock_mode == 1 ? pthread_mutex_lock(&mutex) : rwlock.read_lock();
}

// In mode 1 this is the same as read_lock; otherwise it takes the writer side.
int Section::write_lock() const {
    lock_note_acquire(LK_SECTION, __FILE__, __LINE__);
    return lock_mode == 1 ? pthread_mutex_lock(&mutex) : rwlock.write_lock();
}

// Releases first, then drops the tracking note, the reverse of the acquire order.
int Section::unlock() const {
    int r = lock_mode == 1 ? pthread_mutex_unlock(&mutex) : rwlock.unlock();
    lock_note_release(LK_SECTION);
    return r;
}

int Section::mutex_lock() const {
    // Only the cache and prefetch sections wait on conditions; a mode-0
    // caller has the wrong section.
    VK_ASSERT(lock_mode == 1);
    lock_note_acquire(LK_SECTION, __FILE__, __LINE__);
    return pthread_mutex_lock(&mutex);
}

// The caller must hold the mutex through mutex_lock. The wait releases it and retakes it before
// returning.
int Section::cond_wait(pthread_cond_t *cond) const {
    VK_ASSERT(lock_mode == 1);
    return pthread_cond_wait(cond, &mutex);
}

// deadline is absolute, as pthread_cond_timedwait requires, and a time-out comes back as ETIMEDOUT
// in the return value.
int Section::cond_timedwait(pthread_cond_t *cond, const timespec *deadline) const {
    VK_ASSERT(lock_mode == 1);
    return pthread_cond_timedwait(cond, &mutex, deadline);
}

// Each overload reads one value under the shared lock, so the read never lands in the middle of a
// writer's update.
int Section::atomic_read(const int *p) const {
    SectionReadGuard g(*this);
    return *p;
}

unsigned Section::atomic_read(const unsigned *p) const {
    SectionReadGuard g(*this);
    return *p;
}

long Section::atomic_read(const long *p) const {
    SectionReadGuard g(*this);
    return *p;
}

unsigned long Section::atomic_read(const unsigned long *p) const {
    SectionReadGuard g(*this);
    return *p;
}

// Returns a copy made under the lock, so the text stays valid after the guard ends.
std::string Section::name_get() const {
    SectionReadGuard g(*this);
    return name;
}

std::string Section::comment_get() const {
    SectionReadGuard g(*this);
    return comment;
}

// Loads this section's values from doc under the write lock. Globals load one by one: a field
// whose element is missing or unreadable falls back to its schema default with a warning, while a
// present value that does not fit is fatal. For each subsection, mode 0 appends the entries found
// to those already held, and any other mode replaces them. update runs last, still under the lock,
// so it sees the new globals and items together.
void Section::load(TiXmlDocument *doc, int mode) {
    XmlElement cursor(doc, name);
    SectionWriteGuard g(*this);
    for (size_t i = 0; i < globals.size(); i++) {
        try {
            globals[i].load(cursor);
        } catch (const ConfigError &) {
            // A configuration written before this field existed must not
            // cost the section its other fields and items.
            globals[i] = defaults_[i];
            putlog(LOG_WARNING,
                   "section %s: field %s is missing or its active attribute is neither true nor "
                   "false, keeping its default",
                   name.c_str(), globals[i].name.c_str());
        }
    }
    for (Subsection &sub : subsections) {
        XmlElement items(doc, name, sub.name);
        if (mode != 0) sub.items.clear();
        for (; items.full(); items.next()) sub.items.emplace_back(sub, &items);
    }
    update();
}

// Checks, without changing anything, whether doc would load without a fatal error. Each field is
// loaded into a scratch copy of its default with warnings off. A document without this section
// fits. The first value that does not fit is reported and makes the result false. A missing field
// or an unreadable active flag is skipped, since load would keep the default there.
bool Section::fits(TiXmlDocument *doc) const {
    try {
        section_select(doc, name.c_str());
    } catch (const ConfigError &) {
        return true;
    }
    XmlElement cursor(doc, name);
    // The read lock covers defaults_ and the subsection templates while the scratch copies are
    // made.
    SectionReadGuard g(*this);
    for (const Field &d : defaults_) {
        Field f = d;
        try {
            if (!f.load_value(cursor, false)) {
                f.flawed_report(cursor);
                return false;
            }
        } catch (const ConfigError &) {
        }
    }
    for (const Subsection &sub : subsections) {
        for (XmlElement items(doc, name, sub.name); items.full(); items.next()) {
            for (const Field &d : sub.item_template) {
                Field f = d;
                try {
                    if (!f.load_value(items, false)) {
                        f.flawed_report(items);
                        return false;
                    }
                } catch (const ConfigError &) {
                }
            }
        }
    }
    return true;
}

// Rewrites this section's element in doc. The velkaro root is created if absent; the section
// element is found or appended, then emptied. It is then filled with the globals followed by one
// element per entry, named after its subsection, in list order, which is the layout load reads
// back.
void Section::save(TiXmlDocument *doc) const {
    SectionReadGuard g(*this);
    TiXmlElement *root = doc->FirstChildElement("velkaro");
    if (root == nullptr) {
        root = new TiXmlElement("velkaro");
        VK_ASSERT(doc->LinkEndChild(root) != nullptr);
    }
    TiXmlElement *own = nullptr;
    try {
        own = section_select(doc, name.c_str());
    } catch (const ConfigError &) {
        own = new TiXmlElement(name.c_str());
        VK_ASSERT(root->LinkEndChild(own) != nullptr);
    }
    own->Clear();
    globals.save(own);
    for (const Subsection &sub : subsections) {
        for (const Item &item : sub.items) {
            TiXmlElement *e = new TiXmlElement(sub.name.c_str());
            item.fields.save(e);
            VK_ASSERT(own->LinkEndChild(e) != nullptr);
        }
    }
}

// Exact name match; null when no subsection has it.
Subsection *Section::subsection_get(const std::string &n) {
    for (Subsection &s : subsections)
        if (s.name == n) return &s;
    return nullptr;
}

// Searches every subsection in order. The flag is false, and the iterator must not be used, when
// no entry has id.
std::pair<std::list<Item>::iterator, bool> Section::item_iterator_get(int id) {
    for (Subsection &s : subsections)
        for (auto it = s.items.begin(); it != s.items.end(); ++it)
            if (it->id == id) return {it, true};
    return {std::list<Item>::iterator(), false};
}

// Returns a pointer into the list that stays valid while the entry remains in it. The callers here
// hold the section lock.
Item *Section::item_get(int id) {
    auto found = item_iterator_get(id);
    return found.second ? &*found.first : nullptr;
}

namespace {
// Type names joined by " or ", for example "INT or UINT", for the messages below.
std::string type_list(std::initializer_list<int> types) {
    std::string out;
    for (int t : types) {
        if (!out.empty()) out += " or ";
        out += Field::type_name(t);
    }
    return out;
}

bool type_in(int type, std::initializer_list<int> types) {
    for (int t : types)
        if (t == type) return true;
    return false;
}
}  // namespace

// Lets a section check at start-up that its schema gives it, at position, a global field of one of
// the accepted types, for example require_global(2, {FIELD_INT, FIELD_UINT}). Anything else is
// fatal, so later code can index globals[position] without checking.
void Section::require_global(size_t position, std::initializer_list<int> types) const {
    SECTION_FILE_REQUIRE(position < globals.size() && type_in(globals[position].type, types),
                         "section file: section %s needs global field %zu of type %s", name.c_str(),
                         position, type_list(types).c_str());
}

// The same check for the template of the subsection at index sub.
void Section::require_item(size_t sub, size_t position, std::initializer_list<int> types) const {
    SECTION_FILE_REQUIRE(sub < subsections.size(), "section file: section %s needs subsection %zu",
                         name.c_str(), sub + 1);
    const FieldVector &t = subsections[sub].item_template;
    SECTION_FILE_REQUIRE(position < t.size() && type_in(t[position].type, types),
                         "section file: section %s, subsection %s needs field %zu of type %s",
                         name.c_str(), subsections[sub].name.c_str(), position,
                         type_list(types).c_str());
}

// Parses path into a new document. On failure, error receives the parser's description and the
// current schema stays in place; only on success is the old one deleted.
bool section_file_load(const char *path, std::string &error) {
    TiXmlDocument *doc = new TiXmlDocument;
    if (!xml_load_file(doc, path)) {
        error = doc->ErrorDesc() != nullptr ? doc->ErrorDesc() : "";
        delete doc;
        return false;
    }
    // The previous document is no longer read: sections copy what they need.
    delete sectionxml;
    sectionxml = doc;
    return true;
}

// ---- the editor's views and form reading ----

namespace {

// string_to_html as a string; its allocation failure is fatal inside.

// A text placed in the tooltip call of an event attribute: quotes and
// markup escaped and a backslash before the characters that would end or
// break the script string.
std::string tip(const std::string &text) {
    return string_html(text, STRING_HTML_NEWLINES | STRING_HTML_REGEX);
}

// Alternating row style; callers flip odd after each row they draw.
const char *row_class(bool odd) { return odd ? "entryfieldodd" : "entryfieldeven"; }

// A missing argument reads as empty, so an unchecked checkbox, which the browser does not send,
// never equals "on".
std::string arg(CGIMap &args, const std::string &name) {
    auto it = args.find(name);
    return it != args.end() ? it->second : std::string();
}

// The position of the first option whose name is text exactly, or -1.
int option_index(const StringSelectVector &options, const std::string &text) {
    for (size_t i = 0; i < options.size(); i++)
        if (options[i].name == text) return (int)i;
    return -1;
}

// One half of a STRING_RANGE read back: the option named text, else the
// one held so far, so the text always names options and the saved
// configuration loads again.  Returns the name the text gets.
std::string range_half(StringSelectVector &options, int &number, const std::string &text) {
    // Example: with options low and high, number 1 and text "bogus", chosen becomes 1 and this
    // half reads "high". If neither text nor number is usable, all flags are cleared, the raw text
    // is returned and number is left unchanged.
    int chosen = option_index(options, text);
    if (chosen < 0 && number >= 0 && (size_t)number < options.size()) chosen = number;
    options.reset();
    if (chosen < 0) return text;
    options[chosen].selected = true;
    number = chosen;
    return options[chosen].name;
}

// The text as a UTF-8 page can show it: a byte that starts no UTF-8
// character (Latin-1 text of an older file) becomes the character it
// stands for in Latin-1.
std::string shown(const std::string &text) {
    // Text that is valid UTF-8 as a whole comes back unchanged. Otherwise, valid sequences are
    // copied and every other byte becomes two bytes; for example, 0xE9 becomes 0xC3 0xA9.
    if (string_is_utf8(text.data(), text.size())) return text;
    std::string out;
    for (size_t at = 0; at < text.size();) {
        int len = string_utf8_char(text.data() + at, text.size() - at);
        if (len > 0) {
            out.append(text, at, (size_t)len);
            at += (size_t)len;
            continue;
        }
        const unsigned char c = (unsigned char)text[at++];
        out += (char)(0xC0 | c >> 6);
        out += (char)(0x80 | (c & 0x3F));
    }
    return out;
}

// Drops a CR only where an LF follows it, so CR LF becomes LF while a lone CR stays. Used to
// compare a textarea's submission with the stored text.
std::string without_cr(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// Selected position of each option list of a STRING_RANGE: from the text,
// which saving writes (and which a switched-off field keeps unconverted),
// else from the options' flags.
int range_selected(const StringSelectVector &options, const std::string &name) {
    // The name given by the text wins even when the flags say otherwise. A result of -1 leaves the
    // drop-down with no option marked selected.
    try {
        return options.case_indexof(name);
    } catch (const ConfigError &) {
    }
    for (size_t i = 0; i < options.size(); i++)
        if (options[i].selected) return (int)i;
    return -1;
}

// Option values are the escaped names; the visible label is the comment as the schema gives it.
void option_list(Filebuf *page, const StringSelectVector &options, int selected) {
    for (size_t i = 0; i < options.size(); i++)
        filebuf_put(page, string_printf("<option value=\"%s\" %s>%s\n", string_html(options[i].name).c_str(),
                       (int)i == selected ? "selected" : "", options[i].comment.c_str()));
}

// The value is HTML-escaped, so names and tokens of any content stay inside the attribute.
std::string hidden(const char *name, const std::string &value) {
    return string_printf("<input type=\"hidden\" name=\"%s\" value=\"%s\">", name, string_html(value).c_str());
}

std::string token_field(const std::string &token) { return hidden("token", token); }

// A query value: percent-encoded, then escaped for the attribute.
std::string query_value(const std::string &text) {
    // A failed encoding is fatal, reported as an allocation of the text's size plus one.
    std::unique_ptr<char, XFree> out(url_encode(text.c_str(), text.size()));
    if (out == nullptr) VK_FATAL_ALLOC(text.size() + 1);
    return string_html(out.get());
}

using Pattern = std::unique_ptr<regex_t, void (*)(regex_t *)>;

// An empty filter gives a null pattern, which Item::match treats as no filter. The deleter skips
// null.
Pattern pattern_of(const std::string &text) {
    return Pattern(text.empty() ? nullptr : reg_compile(text.c_str(), 1),
                   [](regex_t *re) { if (re != nullptr) reg_free(re); });
}

// Messages are escaped; gap is written as given, before the list.
void message_list(Filebuf *page, const StringList &messages, const char *gap) {
    filebuf_put(page, string_printf("<tr><td colspan=\"2\"><span style=\"color: rgb(102, 0, 0);\">%s<br><ul>\n", gap));
    for (const std::string &m : messages) filebuf_put(page, string_printf("<li>%s</li>\n", string_html(m).c_str()));
    filebuf_put(page, "</ul></span></td></tr>\n");
}

}  // namespace

// A STRING field whose name ends in password, in any case (for example ProxyPassword). Its value
// is masked in displays, left out of forms and skipped by searches.
bool Field::secret() const {
    static const char kSuffix[] = "password";
    const size_t n = sizeof kSuffix - 1;
    return type == FIELD_STRING && name.size() >= n &&
           strcasecmp(name.c_str() + name.size() - n, kSuffix) == 0;
}

// Nothing is drawn for a switched-off field, an inactive optional one, or a non-optional one with
// empty text. odd flips only when a row is drawn, so the stripes keep alternating. A secret shows
// eight stars or nothing, so its length is not revealed.
void Field::display(Filebuf *page, bool &odd, int linelength) const {
    if (!enabled) return;
    if (optional ? !active : text.empty()) return;
    const std::string value = secret() ? (text.empty() ? "" : "********") : string_html(shown(text), STRING_HTML_NEWLINES, linelength);
    filebuf_put(page, string_printf("<tr class=\"%s\"><td width=\"20%%\">%s</td><td>%s</td></tr>\n", row_class(odd),
                   comment.c_str(), value.c_str()));
    odd = !odd;
}

void Field::display(Filebuf *page, bool &odd) const { display(page, odd, general_linelength_get()); }

// Draws row i of an edit form. The control names F<i>, F<i>_active, F<i>_2, F<i>_<option> and
// F<i>_clear are the ones Field::read looks for with the same i, so i must be the field's position
// in its vector. Labels carry tooltip handlers showing the comment and desc.
void Field::dialog_display(Filebuf *page, CGIMap &, int i, bool &odd) const {
    if (!enabled) return;
    filebuf_put(page, string_printf("<tr class=\"%s\"><td width=\"20%%\" onMouseOver=\"EnterContent('%s', '%s'); "
                   "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">%s</td><td>",
                   row_class(odd), tip(comment).c_str(), tip(desc).c_str(), comment.c_str()));
    odd = !odd;
    if (optional)
        filebuf_put(page, string_printf("<input type=\"checkbox\" name=\"F%d_active\" %s>active &nbsp;&nbsp;&nbsp;", i,
                       active ? "checked" : ""));
    // Types without a case of their own here, such as INT, UINT, the lists, the sizes and DOUBLE,
    // fall through to the text box in default.
    switch (type) {
    case FIELD_BOOL: {
        // The loader reads "true" and "TRUE" (and a default any case): each
        // must show as Yes, or saving the form unchanged would flip it.
        bool yes = strcasecmp(text.c_str(), "true") == 0;
        filebuf_put(page, string_printf("Yes: <input type=\"radio\" name=\"F%d\" value=\"true\" %s> ", i, yes ? "checked" : ""));
        filebuf_put(page, string_printf("No: <input type=\"radio\" name=\"F%d\" value=\"false\" %s> ", i, yes ? "" : "checked"));
        break;
    }
    // One radio button per option, all named F<i>, each with the option name as its value; read
    // matches that value exactly.
    case FIELD_STRING_SELECT_ONE:
        for (const StringSelect &o : options)
            filebuf_put(page, string_printf("<font onMouseOver=\"EnterContent('%s', '%s'); Activate();\" "
                           "onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">%s: </font>"
                           "<input type=\"radio\" name=\"F%d\" value=\"%s\" %s> ",
                           tip(o.comment).c_str(), tip(o.desc).c_str(), o.comment.c_str(), i,
                           string_html(o.name).c_str(), o.selected ? "checked" : ""));
        break;
    // One checkbox per option, named F<i>_<option name>; a checked box is sent as on.
    case FIELD_STRING_SELECT_MANY:
        filebuf_put(page, "<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n");
        for (const StringSelect &o : options)
            filebuf_put(page, string_printf("<tr><td onMouseOver=\"EnterContent('%s', '%s'); Activate();\" "
                           "onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">%s</td><td>"
                           "<input type=\"checkbox\" name=\"F%d_%s\" %s></td></tr>\n",
                           tip(o.comment).c_str(), tip(o.desc).c_str(), o.comment.c_str(), i,
                           string_html(o.name).c_str(), o.selected ? "checked" : ""));
        filebuf_put(page, "</table>");
        break;
    // Two drop-downs, F<i> and F<i>_2. For text without a comma, each side is selected from its
    // flags.
    case FIELD_STRING_RANGE: {
        const size_t comma = text.find(',');
        const bool pair = comma != std::string::npos;
        filebuf_put(page, string_printf("<select name=\"F%d\">", i));
        option_list(page, options, range_selected(options, pair ? text.substr(0, comma) : ""));
        filebuf_put(page, "</select>");
        filebuf_put(page, "&nbsp;to ");
        filebuf_put(page, string_printf("<select name=\"F%d_2\">", i));
        option_list(page, options2, range_selected(options2, pair ? text.substr(comma + 1) : ""));
        filebuf_put(page, "</select>");
        break;
    }
    case FIELD_INT_RANGE: {
        // The pair as the text holds it: what saving writes, also for a
        // field switched off (never converted) or a rejected form.
        const size_t comma = text.find(',');
        // Text without a comma, such as that of a field never loaded, shows value and value2
        // instead.
        const std::string first = comma != std::string::npos ? text.substr(0, comma) : std::to_string(value);
        const std::string second = comma != std::string::npos ? text.substr(comma + 1) : std::to_string(value2);
        filebuf_put(page, string_printf("<input type=\"text\" name=\"F%d\" size=\"%d\" value=\"%s\"> to "
                       "<input type=\"input\" name=\"F%d_2\" size=\"%d\" value=\"%s\">",
                       i, size, string_html(shown(first)).c_str(), i, size, string_html(shown(second)).c_str()));
        break;
    }
    // Closes its own cell and row, which is why it returns rather than breaks.
    case FIELD_MULTILINE_STRING:
        filebuf_put(page, string_printf("<textarea name=\"F%d\" cols=\"80\" rows=\"8\" wrap=\"virtual\">%s</textarea>"
                       "</td></tr>\n",
                       i, string_html(shown(text)).c_str()));
        return;
    default:
        if (secret()) {
            // Never the value: an empty control keeps it, the box clears it.
            filebuf_put(page, string_printf("<input type=\"password\" name=\"F%d\" value=\"\" size=\"%d\" "
                           "autocomplete=\"new-password\" placeholder=\"%s\"> "
                           "<input type=\"checkbox\" name=\"F%d_clear\">clear",
                           i, size, text.empty() ? "" : "unchanged", i));
            break;
        }
        filebuf_put(page, string_printf("<input type=\"text\" name=\"F%d\" value=\"%s\" size=\"%d\">", i,
                       string_html(shown(text)).c_str(), size));
        break;
    }
    filebuf_put(page, "</td></tr>\n");
}

// Takes the posted value for field i into text and into the converted value. A switched-off field
// is left untouched, and an inactive optional field keeps its old text. Where a conversion throws
// ConfigError, text already holds the typed value, so the form can be redrawn with it;
// FieldVector::read turns the throw into a message.
void Field::read(CGIMap &args, int i) {
    std::string v = arg(args, "F" + std::to_string(i));
    if (!enabled) return;
    if (optional) {
        active = arg(args, "F" + std::to_string(i) + "_active") == "on";
        if (!active) return;
    }
    // The clear box wins over anything typed. An empty box keeps the stored secret, since the form
    // never sends it.
    if (secret()) {
        if (arg(args, "F" + std::to_string(i) + "_clear") == "on") text.clear();
        else if (!v.empty()) text = v;
        return;
    }
    // What the form showed, sent back unchanged, is the stored value: its
    // bytes stay even when they are not UTF-8.
    if (v != text) {
        const bool lines = type == FIELD_MULTILINE_STRING;
        // Example: a stored Latin-1 byte 0xE9 was shown as its two-byte UTF-8 form. If it is
        // submitted unchanged, it goes back to the single stored byte instead of being saved as
        // two.
        if (lines ? without_cr(v) == shown(text) : v == shown(text)) v = text;
    }
    switch (type) {
    case FIELD_INT:
        text = v;
        value = string_to_int(v);
        break;
    case FIELD_UINT:
        text = v;
        uvalue = string_to_uint(v);
        break;
    case FIELD_BOOL:
        // The radio buttons send exactly "true" or "false"; anything else
        // is stored as "false" so the saved configuration loads again.
        value = v == "true" ? 1 : 0;
        text = value != 0 ? "true" : "false";
        break;
    case FIELD_STRING: text = v; break;
    case FIELD_MULTILINE_STRING:
        strings.clear();
        text = v;
        break;
    // An unknown value is stored as text, with no option flagged and value unchanged.
    case FIELD_STRING_SELECT_ONE: {
        text = v;
        options.reset();
        int chosen = option_index(options, v);
        if (chosen >= 0) {
            options[chosen].selected = true;
            value = chosen;
        }
        break;
    }
    // Only checked boxes count, and text is rebuilt in option order. Checking c and a saves "a,c"
    // with value 1|4 = 5.
    case FIELD_STRING_SELECT_MANY: {
        text.clear();
        value = 0;
        options.reset();
        strings.clear();
        for (size_t k = 0; k < options.size(); k++) {
            if (arg(args, "F" + std::to_string(i) + "_" + options[k].name) != "on") continue;
            options[k].selected = true;
            value |= (int)(1u << (k % 32));
            strings.push_back(options[k].name);
            if (!text.empty()) text += ",";
            text += options[k].name;
        }
        break;
    }
    case FIELD_STRING_LIST:
        text = v;
        strings = StringList(v, ',');
        break;
    // Starts from a fresh list before parsing, so the previous text's ranges do not linger.
    case FIELD_IP_RANGE_LIST:
        text = v;
        ranges = IpRangeList();
        ranges.parse(v);
        break;
    case FIELD_PORT_RANGE_LIST:
        text = v;
        ports = PortRangeList();
        ports.parse(v);
        break;
    // Each half falls back to the option held so far; see range_half.
    case FIELD_STRING_RANGE: {
        std::string second = arg(args, "F" + std::to_string(i) + "_2");
        text = range_half(options, value, v);
        text += ",";
        text += range_half(options2, value2, second);
        break;
    }
    case FIELD_INT_RANGE: {
        // Both halves go into the text first: a rejected form is drawn
        // again from it.
        std::string second = arg(args, "F" + std::to_string(i) + "_2");
        // Example with bounds 0 and 100: "5" and "200" store text "5,200" and set value to 5, then
        // throw before value2 changes.
        text = v + "," + second;
        int a = string_to_int(v);
        if (a < min || a > max) throw ConfigError();
        value = a;
        int b = string_to_int(second);
        if (b < min || b > max) throw ConfigError();
        value2 = b;
        break;
    }
    case FIELD_FILE_SIZE:
        text = v;
        uvalue = string_to_filesize(v);
        break;
    case FIELD_LONG_FILE_SIZE:
        text = v;
        lvalue = string_to_longfilesize(v);
        break;
    case FIELD_DOUBLE:
        text = v;
        dvalue = string_to_double(v);
        break;
    default: break;
    }
}

// One stripe counter for the whole list, so rows alternate even across fields that draw nothing.
void FieldVector::display(Filebuf *page, int linelength) const {
    bool odd = false;
    for (const Field &f : *this) f.display(page, odd, linelength);
}

void FieldVector::display(Filebuf *page) const { display(page, general_linelength_get()); }

void FieldVector::dialog_display(Filebuf *page, CGIMap &args) const {
    bool odd = false;
    for (size_t i = 0; i < size(); i++) (*this)[i].dialog_display(page, args, (int)i, odd);
}

// Every field is read even after one fails, so each bad field gets its own message "<comment> must
// be <nature>". An empty result means every field took its value.
StringList FieldVector::read(CGIMap &args) {
    StringList messages;
    for (size_t i = 0; i < size(); i++) {
        Field &f = (*this)[i];
        try {
            f.read(args, (int)i);
        } catch (const ConfigError &) {
            messages.push_back(f.comment + " must be " + f.nature());
        }
    }
    return messages;
}

StringList Item::read(CGIMap &args) { return fields.read(args); }

// Draws with the general line length.
void Item::display(Filebuf *page, int moves) const { display(page, moves, general_linelength_get()); }

namespace {

// One button of an entry: a small form posting the entry's names, the
// token and the button's own arguments.
void entry_button(Filebuf *page, const Item &item, const std::string &token, const std::string &arguments,
                  const char *label) {
    // Each button is its own form, so one POST carries exactly one action along with the entry's
    // section, subsection, id and the form token.
    filebuf_put(page, "<form class=\"entryaction\" action=\"config\" method=\"POST\">" +
                          hidden("section", item.section) + hidden("subsection", item.subsection) +
                          hidden("id", std::to_string(item.id)) + token_field(token) + arguments +
                          string_printf("<input type=\"submit\" value=\"%s\"></form>", label));
}

// Up, Down, Top and Bottom all post action shift with their own direction.
void shift_button(Filebuf *page, const Item &item, const std::string &token, const char *direction,
                  const char *label) {
    entry_button(page, item, token, hidden("action", "shift") + hidden("direction", direction), label);
}

}  // namespace

// moves 0 gives plain links with no token. Any other value gives posting buttons, including the
// shift buttons.
void Item::display(Filebuf *page, int moves, int linelength, const std::string &token) const {
    filebuf_put(page, "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    fields.display(page, linelength);
    filebuf_put(page, "<tr><td colspan=\"2\" align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" "
              "border=\"0\" width=\"100%\">\n");
    if (moves == 0) {
        // Drawn under another site's host name, where any script of that
        // site could read a token: plain links to the interface, and none
        // that acts.
        const std::string base = std::string("<a href=\"http://") + INTERFACE_HOST + "/config?section=" +
                                 query_value(section) + "&amp;subsection=" + query_value(subsection) + "&amp;";
        const std::string n = std::to_string(id);
        filebuf_put(page, "<tr class=\"entrydialogfoot\"><td align=\"center\">" + base + "dialog=show&amp;id=" + n +
                              "\">Edit</a> " + base + "confirm=delete&amp;id=" + n + "\">Delete</a> " + base +
                              "confirm=clone&amp;id=" + n + "\">Clone</a> </td>\n");
        filebuf_put(page, "</table></td></tr>\n");
        return;
    }
    filebuf_put(page, "<tr class=\"entrydialogfoot\"><td align=\"center\">");
    entry_button(page, *this, token, hidden("dialog", "show"), "Edit");
    filebuf_put(page, " ");
    entry_button(page, *this, token, hidden("action", "delete"), "Delete");
    filebuf_put(page, " ");
    entry_button(page, *this, token, hidden("action", "clone"), "Clone");
    filebuf_put(page, " </td>\n<td align=\"center\">");
    shift_button(page, *this, token, "up", "Up");
    filebuf_put(page, " ");
    shift_button(page, *this, token, "down", "Down");
    filebuf_put(page, "</td>\n<td align=\"center\">");
    shift_button(page, *this, token, "top", "Top");
    filebuf_put(page, " ");
    shift_button(page, *this, token, "bottom", "Bottom");
    filebuf_put(page, "</td></tr>\n");
    filebuf_put(page, "</table></td></tr>\n");
}

// True when a single field passes both filters: its name matches name_pattern and its text matches
// value_pattern, where a null pattern lets everything through. A reg_exec result of 0 counts as a
// match. For example, name "^host$" with value "example" matches only an entry whose host field
// contains example.
bool Item::match(const regex_t *name_pattern, const regex_t *value_pattern) const {
    for (const Field &f : fields) {
        if (name_pattern != nullptr && reg_exec(name_pattern, f.name.c_str()) != 0) continue;
        // A search must not tell a password apart character by character.
        if (value_pattern != nullptr && (f.secret() || reg_exec(value_pattern, f.text.c_str()) != 0))
            continue;
        return true;
    }
    return false;
}

// Draws a section's page: its description, a notice of broken patterns, the global form, then
// every enabled subsection with its entries. The global form appears only when the section has
// globals and no search is active. matchname and matchvalue filter the entries through
// Item::match.
void Section::interface(Filebuf *page, CGIMap &args, CONNECTION_T *conn, const StringList &messages) {
    // Everything that takes another lock or logs comes before this
    // section's lock: the line length (the general section's lock) and the
    // patterns (a bad one is logged).
    const int linelength = general_linelength_get();
    const std::string token = interface_form_token(conn);
    const std::string matchname = arg(args, "matchname");
    const std::string matchvalue = arg(args, "matchvalue");
    Pattern name_re = pattern_of(matchname);
    Pattern value_re = pattern_of(matchvalue);
    // broken_patterns takes this section's read lock itself and releases it before the guard below
    // is taken.
    const StringList broken = broken_patterns();

    SectionReadGuard g(*this);
    filebuf_put(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");
    filebuf_put(page, string_printf("<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\">"
                   "<td align=\"center\">%s section</td></tr><tr><td>%s</tr></td></table> "
                   "<tr><td><br></td></tr>\n",
                   name.c_str(), desc.c_str()));
    if (!broken.empty()) {
        // Loaded from a file as they are: each counts as absent, which for
        // most rules means it matches everything.
        filebuf_put(page, "<tr><td align=\"center\">");
        section_broken_notice(page, broken);
        filebuf_put(page, "</td></tr> <tr><td><br></td></tr>\n");
    }
    if (!globals.empty() && matchname.empty() && matchvalue.empty()) {
        filebuf_put(page, "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" "
                  "cellpadding=\"0\">");
        filebuf_put(page, "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
        if (!messages.empty()) message_list(page, messages, " ");
        filebuf_put(page, "<tr></td><form action=\"config\" method=\"POST\">\n");
        filebuf_put(page, string_printf("<input type=\"hidden\" name=\"section\" value=\"%s\">\n", string_html(name).c_str()));
        filebuf_put(page, "<input type=\"hidden\" name=\"action\" value=\"global\">\n");
        filebuf_put(page, token_field(token) + "\n");
        // typed.read converts into a copy only. Its messages repeat those already passed in, so
        // they are dropped.
        if (!messages.empty() && arg(args, "action") == "global") {
            // Rejected: the form again with what was typed.
            FieldVector typed = globals;
            (void)typed.read(args);
            typed.dialog_display(page, args);
        } else {
            globals.dialog_display(page, args);
        }
        filebuf_put(page, "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\">"
                  "<input type=\"submit\" value=\"Submit\"></td></tr>\n");
        filebuf_put(page, "</form></td></tr></table></td></tr> <tr><td><br></td></tr>\n");
    }
    for (const Subsection &sub : subsections) {
        if (!sub.enabled) continue;
        filebuf_put(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");
        filebuf_put(page, "<tr><td align=\"center\"><table class=\"subsectionheader\">\n");
        filebuf_put(page, string_printf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\" "
                       "onMouseOver=\"EnterContent('%s', '%s'); Activate();\" "
                       "onMouseOut=\"deActivate();\"><b>%s</b></td></tr>\n",
                       tip(sub.comment).c_str(), tip(sub.desc).c_str(), sub.comment.c_str()));
        filebuf_put(page, string_printf("<tr><td colspan=\"2\" align=\"center\"><a href=\"config?section=%s&amp;"
                       "subsection=%s&amp;dialog=show\">Add</a></td></tr>\n",
                       name.c_str(), sub.name.c_str()));
        filebuf_put(page, "</table></td></tr> <tr><td><br></td></tr>\n");
        for (const Item &item : sub.items) {
            if (!item.match(name_re.get(), value_re.get())) continue;
            filebuf_put(page, "<tr><td align=\"center\">\n");
            filebuf_put(page, "<table class=\"entrydialog\"  cellspacing=\"0\" cellpadding=\"0\" >\n");
            item.display(page, 1, linelength, token);
            filebuf_put(page, "</table></td></tr> <tr><td><br></td></tr>\n");
        }
        filebuf_put(page, "</table>\n");
    }
    filebuf_put(page, "</table>\n");
}

// Draws the add or edit form for an entry of the subsection named in args. With no id it shows the
// template's defaults and posts action add. With an id it shows that entry's current fields and
// posts edit with the id.
void Section::interface_dialog(Filebuf *page, CGIMap &args, CONNECTION_T *conn,
                               const StringList &messages) {
    const std::string idtext = arg(args, "id");
    const int id = idtext.empty() ? -1 : atoi(idtext.c_str());
    const std::string subname = arg(args, "subsection");
    const std::string token = interface_form_token(conn);

    SectionReadGuard g(*this);
    Subsection *sub = subsection_get(subname);
    if (sub == nullptr || !sub->enabled) return;
    filebuf_put(page, "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" "
              "cellpadding=\"0\">\n");
    filebuf_put(page, "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
    const FieldVector *fields = &sub->item_template;
    if (id != -1) {
        const Item *item = item_get(id);
        fields = item != nullptr ? &item->fields : nullptr;
    }
    if (fields == nullptr) {
        // A stale identifier draws no form: it would add a new entry
        // where the administrator meant to change one.
        message_list(page, StringList{"Entry ID doesn't exist"}, "  ");
        filebuf_put(page, "</table></td></tr>\n");
        return;
    }
    if (!messages.empty()) message_list(page, messages, "  ");
    filebuf_put(page, "<form action=\"config\" method=\"POST\">\n");
    filebuf_put(page, string_printf("<input type=\"hidden\" name=\"section\" value=\"%s\">\n", string_html(name).c_str()));
    filebuf_put(page, string_printf("<input type=\"hidden\" name=\"subsection\" value=\"%s\">\n",
                   string_html(sub->name).c_str()));
    if (id == -1) {
        filebuf_put(page, "<input type=\"hidden\" name=\"action\" value=\"add\">\n");
    } else {
        filebuf_put(page, "<input type=\"hidden\" name=\"action\" value=\"edit\">\n");
        filebuf_put(page, string_printf("<input type=\"hidden\" name=\"id\" value=\"%d\">\n", id));
    }
    filebuf_put(page, token_field(token) + "\n");
    if (messages.empty()) {
        fields->dialog_display(page, args);
    } else {
        // Rejected: nothing was stored, and nothing typed is lost.
        FieldVector typed = *fields;
        (void)typed.read(args);
        typed.dialog_display(page, args);
    }
    filebuf_put(page, "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\">"
              "<input type=\"submit\" value=\"Submit\"></td></tr>\n");
    filebuf_put(page, "</form></table></td></tr>\n");
}

// Draws a confirmation for deleting or cloning entry id: its fields read-only, one button that
// posts the action with the token, and a Cancel link. Any other confirm value draws nothing. An
// unknown id, or an entry in a disabled subsection, gets the not-found message.
void Section::interface_confirm(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const int linelength = general_linelength_get();
    const std::string token = interface_form_token(conn);
    const std::string confirm = arg(args, "confirm");
    const std::string idtext = arg(args, "id");
    const int id = idtext.empty() ? -1 : atoi(idtext.c_str());
    const char *question = confirm == "delete" ? "Delete this entry?"
                           : confirm == "clone" ? "Clone this entry?"
                                                : nullptr;
    if (question == nullptr) return;

    SectionReadGuard g(*this);
    const Item *item = id == -1 ? nullptr : item_get(id);
    const Subsection *sub = item != nullptr ? subsection_get(item->subsection) : nullptr;
    filebuf_put(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
                      "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" "
                      "cellpadding=\"0\">\n");
    if (sub == nullptr || !sub->enabled) {
        message_list(page, StringList{"Entry ID doesn't exist"}, "  ");
        filebuf_put(page, "</table></td></tr></table>\n");
        return;
    }
    filebuf_put(page, string_printf("<tr class=\"entryeditdialoghead\"><td colspan=\"2\">%s</td></tr>\n", question));
    filebuf_put(page, "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    item->fields.display(page, linelength);
    filebuf_put(page, "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\">"
                      "<form class=\"entryaction\" action=\"config\" method=\"POST\">\n" +
                      hidden("section", name) + hidden("subsection", item->subsection) +
                      hidden("action", confirm) + hidden("id", std::to_string(item->id)) + token_field(token) +
                      string_printf("\n<input type=\"submit\" value=\"%s\"></form> ",
                                    confirm == "delete" ? "Delete" : "Clone") +
                      "<a href=\"config?section=" + query_value(name) + "\">Cancel</a></td></tr>\n");
    filebuf_put(page, "</table></td></tr></table>\n");
}

// Adds a message for the field at position when the caller's own compile of its pattern failed.
// Nothing is added when compiled is true, when position is beyond the list, or when the pattern is
// empty. PCRE compiles the text again only to get the error text and offset, giving "<comment>:
// the pattern "<text>" does not compile: <error> at offset <n>".
void pattern_message(StringList &out, const FieldVector &fields, size_t position, bool compiled,
                     int pcre_options) {
    if (compiled || position >= fields.size() || fields[position].text.empty()) return;
    const Field &f = fields[position];
    const char *error = nullptr;
    int offset = 0;
    pcre *code = pcre_compile(f.text.c_str(), pcre_options, &error, &offset, nullptr);
    std::string why;
    if (code != nullptr) {
        // The rule refused what PCRE alone takes: nothing more to say.
        pcre_free(code);
        why = "it does not compile";
    } else {
        why = string_printf("%s at offset %d", error != nullptr ? error : "error", offset);
    }
    out.push_back(f.comment + ": the pattern \"" + f.text + "\" does not compile: " + why);
}

// This definition reports nothing, so add and edit refuse no entry over its patterns, and
// broken_patterns finds none.
StringList Section::item_pattern_errors(const Item &) const { return StringList(); }

// Each line is escaped. The heading tells the administrator these patterns act as if absent.
void section_broken_notice(Filebuf *page, const StringList &lines) {
    filebuf_put(page, "<table class=\"bigdialog notice\">"
                      "<tr class=\"dialoghead\"><td>Patterns that do not compile count as absent</td></tr>\n");
    for (const std::string &l : lines) filebuf_put(page, "<tr><td>" + string_html(l) + "</td></tr>\n");
    filebuf_put(page, "</table>");
}

// Entries are copied under the read lock and checked after it is released, so item_pattern_errors
// can compile and log without holding it. Each line reads "<section comment>, <list comment> entry
// "<label>": <errors joined by ;>". The label is the text of a field named comment, and is empty
// when the entry has none.
StringList Section::broken_patterns() const {
    struct Copy {
        std::string list_comment;
        Item item;
    };
    std::vector<Copy> items;
    {
        SectionReadGuard g(*this);
        for (const Subsection &s : subsections)
            for (const Item &item : s.items) items.push_back({s.comment, item});
    }
    StringList out;
    auto join = [](const StringList &messages) {
        std::string text;
        for (const std::string &m : messages) text += (text.empty() ? "" : "; ") + m;
        return text;
    };
    for (const Copy &c : items) {
        const StringList errors = item_pattern_errors(c.item);
        if (errors.empty()) continue;
        std::string label;
        for (const Field &f : c.item.fields)
            if (f.name == "comment") label = f.text;
        out.push_back(comment + ", " + c.list_comment + " entry \"" + label + "\": " + join(errors));
    }
    return out;
}

namespace {

// Exchanges the contents of two entries of one list: the entry that moves
// gets a fresh identifier, the other keeps its own.
void swap_entries(std::list<Item>::iterator moving, std::list<Item>::iterator other) {
    // moved comes from Item's copy constructor, so it carries a new id.
    Item moved(*moving);
    *moving = *other;
    *other = moved;
}

}  // namespace

// Applies a posted editor action under the write lock and returns messages for the form; an empty
// list means success. global, add and edit read into a copy and store it only when every field
// fits, so a rejected form changes nothing. Other actions find the entry by id in any subsection.
// Every path that reaches the end runs update and stamps documentsynctime; the early returns skip
// both.
StringList Section::interface_action(Filebuf *, CGIMap &args, CONNECTION_T *) {
    StringList messages;
    const std::string idtext = arg(args, "id");
    const int id = idtext.empty() ? -1 : atoi(idtext.c_str());
    const std::string subname = arg(args, "subsection");
    const std::string action = arg(args, "action");
    const std::string direction = arg(args, "direction");
    {
        SectionWriteGuard g(*this);
        Subsection *sub = subsection_get(subname);
        // A named but disabled subsection allows no action at all. A missing subsection name is
        // allowed for global and for actions on an entry found by id.
        if (sub != nullptr && !sub->enabled) return messages;
        if (action.empty()) return messages;
        const bool entry_action = action == "delete" || action == "edit" || action == "clone" ||
                                  action == "shift";
        if (id == -1 && entry_action) {
            // Taken for the global form, it would empty every global field.
            messages.push_back("Entry ID doesn't exist");
            return messages;
        }
        // An unknown action without an id does nothing.
        if (id == -1 && action != "add" && action != "global") return messages;
        if (action == "global") {
            FieldVector copy = globals;
            messages = copy.read(args);
            // Field by field: subclasses keep pointers into globals.
            if (messages.empty())
                for (size_t i = 0; i < globals.size(); i++) globals[i] = copy[i];
        } else if (action == "add") {
            // A new entry needs the list it goes into.
            if (sub == nullptr) return messages;
            // A fresh entry from the template's defaults with a new id; it joins the end of the
            // list.
            Item fresh(*sub, nullptr);
            messages = fresh.read(args);
            // A pattern that does not compile would count as absent and
            // match everything: refused like any value that does not fit.
            if (messages.empty()) messages = item_pattern_errors(fresh);
            if (messages.empty()) sub->items.push_back(fresh);
        } else {
            Subsection *own = nullptr;
            std::list<Item>::iterator it;
            for (Subsection &s : subsections) {
                for (auto i = s.items.begin(); i != s.items.end() && own == nullptr; ++i) {
                    if (i->id != id) continue;
                    own = &s;
                    it = i;
                }
                if (own != nullptr) break;
            }
            if (own == nullptr) {
                messages.push_back("Entry ID doesn't exist");
                return messages;
            }
            // Entries of a list the editor does not show are not its to change.
            if (!own->enabled) return messages;
            std::list<Item> &list = own->items;
            // Erasing invalidates only it, and it is not used again.
            if (action == "delete") {
                list.erase(it);
            } else if (action == "edit") {
                // The entry keeps its id and position; only its fields are replaced.
                Item candidate(*it);
                messages = candidate.fields.read(args);
                if (messages.empty()) messages = item_pattern_errors(candidate);
                if (messages.empty()) it->fields = candidate.fields;
            } else if (action == "clone") {
                // The copy goes in front of the original and has a new id; the original keeps its
                // id.
                list.insert(it, *it);
            } else if (action == "shift") {
                // Shifting needs the subsection argument, even though the entry was found without
                // it.
                if (sub == nullptr) return messages;
                if (direction == "up") {
                    if (it != list.begin()) swap_entries(it, std::prev(it));
                } else if (direction == "down") {
                    if (std::next(it) != list.end()) swap_entries(it, std::next(it));
                } else if (direction == "top") {
                    if (it != list.begin()) {
                        // The entry reappears at the front as a copy with a new id, and the old
                        // node is removed.
                        list.push_front(*it);
                        list.erase(it);
                    }
                } else if (direction == "bottom") {
                    if (std::next(it) != list.end()) {
                        list.push_back(*it);
                        list.erase(it);
                    }
                }
            }
        }
        // Runs even when the form was rejected and nothing changed.
        update();
    }
    // Only now: the loader and the saver take section locks under
    // documentlock, so waiting for it under this section's lock could
    // deadlock.
    MutexGuard d(documentlock, LK_DOCUMENT);
    documentsynctime = time(nullptr);
    return messages;
}
