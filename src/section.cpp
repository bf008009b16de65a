#include "section.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "filebuf.h"
#include "general.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"

TiXmlDocument *sectionxml = nullptr;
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

struct TypeName {
    int type;
    const char *keyword;
    const char *nature;
};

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

const TypeName *type_entry(int type) {
    for (const TypeName &t : kTypes)
        if (t.type == type) return &t;
    return nullptr;
}

bool is_select(int type) {
    return type == FIELD_STRING_SELECT_ONE || type == FIELD_STRING_SELECT_MANY ||
           type == FIELD_STRING_RANGE;
}

// Text of an element of the section file: its first child, when that is text.
const char *text_of(const TiXmlElement *e) { return e != nullptr ? e->GetText() : nullptr; }

int row_of(const TiXmlElement *e) { return e != nullptr ? e->Row() : 0; }

// "true" in any case.
bool is_true(const char *text) { return text != nullptr && strcasecmp(text, "true") == 0; }

}  // namespace

// ---- select options ----

StringSelect::StringSelect(std::string n, std::string c, std::string d, bool s)
    : name(std::move(n)), comment(std::move(c)), desc(std::move(d)), selected(s) {}

void StringSelectVector::reset() {
    for (StringSelect &s : *this) s.selected = false;
}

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

Field::Field(bool en, std::string n, std::string c, std::string d, StringSelectVector &opts, int t,
             bool opt)
    : enabled(en), name(std::move(n)), type(t), comment(std::move(c)), desc(std::move(d)), size(0),
      optional(opt), options(opts), options2(opts) {}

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

std::string Field::possible_values() const {
    std::string out;
    for (size_t i = 0; i < options.size(); i++) {
        if (i > 0) out += ",";
        out += options[i].name;
    }
    return out;
}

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
        case FIELD_BOOL:
            if (text == "true" || text == "TRUE") value = 1;
            else if (text == "false" || text == "FALSE") value = 0;
            else return false;
            break;
        case FIELD_STRING:
        case FIELD_MULTILINE_STRING: break;
        case FIELD_STRING_SELECT_ONE:
            for (size_t i = options.size(); i-- > 0;) {
                options[i].selected = options[i].name == text;
                if (options[i].selected) value = (int)i;
            }
            break;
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
        case FIELD_INT_RANGE: {
            Couple c(text);
            int a = string_to_int(c.first());
            int b = string_to_int(c.second());
            if (a < min || a > max || b < min || b > max) return false;
            value = a;
            value2 = b;
            break;
        }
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

void Field::save(TiXmlElement *parent) const {
    TiXmlElement *e = new TiXmlElement(name.c_str());
    if (optional) e->SetAttribute("active", active ? "true" : "false");
    // Linking can only fail for a node that is a document; these never are.
    VK_ASSERT(e->LinkEndChild(new TiXmlText(text.c_str())) != nullptr);
    VK_ASSERT(parent->LinkEndChild(e) != nullptr);
}

FieldVector::FieldVector(const TiXmlElement &parent,
                         std::map<std::string, StringSelectVector> &select_lists) {
    parse(parent, select_lists);
}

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
        SECTION_FILE_REQUIRE(number == position && position < FIELD_MAX,
                             "section file, line %d: field %s must have n=\"%d\"", row, field,
                             position);
        const TiXmlElement *comment = d->FirstChildElement("comment");
        const TiXmlElement *value = d->FirstChildElement("value");
        const TiXmlElement *type = d->FirstChildElement("type");
        const TiXmlElement *optional = d->FirstChildElement("optional");
        const TiXmlElement *desc = d->FirstChildElement("desc");
        const TiXmlElement *enabled = d->FirstChildElement("enabled");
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
        int t = Field::type_get(text_of(type));
        bool opt = optional != nullptr && is_true(text_of(optional));
        bool en = enabled == nullptr || is_true(text_of(enabled));
        if (is_select(t)) {
            StringSelectVector none;
            auto it = select_lists.find(default_text);
            push_back(Field(en, field, text_of(comment), help,
                            it != select_lists.end() ? it->second : none, t, opt));
            continue;
        }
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

void FieldVector::save(TiXmlElement *parent) const {
    for (const Field &f : *this) f.save(parent);
}

// ---- items and subsections ----

Item::Item(const Subsection &sub, const XmlElement *element)
    : id(__atomic_fetch_add(&count, 1, __ATOMIC_RELAXED)), section(sub.section),
      subsection(sub.name), fields(sub.item_template) {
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

Item::Item(const Item &other)
    : id(__atomic_fetch_add(&count, 1, __ATOMIC_RELAXED)), section(other.section),
      subsection(other.subsection), fields(other.fields) {}

Subsection::Subsection(bool en, std::string s, std::string n, std::string c, std::string d,
                       const FieldVector &t)
    : enabled(en), section(std::move(s)), name(std::move(n)), comment(std::move(c)),
      desc(std::move(d)), item_template(t) {}

// ---- sections ----

Section::Section(std::string n, int mode) : lock_mode(mode), name(std::move(n)) {
    map[name] = this;
    if (lock_mode == 1) VK_ASSERT(pthread_mutex_init(&mutex, nullptr) == 0);
    else VK_ASSERT(pthread_rwlock_init(&rwlock, nullptr) == 0);
    LOG_DEBUGF("Validating Section: %s", name.c_str());

    const char *sn = name.c_str();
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

    std::map<std::string, StringSelectVector> select_lists;
    if (const TiXmlElement *select = own->FirstChildElement("select")) {
        for (const TiXmlElement *list = select->FirstChildElement(); list != nullptr;
             list = list->NextSiblingElement()) {
            StringSelectVector options;
            for (const TiXmlElement *o = list->FirstChildElement(); o != nullptr;
                 o = o->NextSiblingElement()) {
                const TiXmlElement *oc = o->FirstChildElement("comment");
                const TiXmlElement *ov = o->FirstChildElement("value");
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

    const TiXmlElement *global = own->FirstChildElement("global");
    SECTION_FILE_REQUIRE(global != nullptr, "section file, line %d: section %s has no global",
                         own->Row(), sn);
    globals.parse(*global, select_lists);
    defaults_ = globals;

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

Section::~Section() {
    if (lock_mode == 1) pthread_mutex_destroy(&mutex);
    else pthread_rwlock_destroy(&rwlock);
}

int Section::read_lock() const {
    lock_note_acquire(LK_SECTION, __FILE__, __LINE__);
    return lock_mode == 1 ? pthread_mutex_lock(&mutex) : pthread_rwlock_rdlock(&rwlock);
}

int Section::write_lock() const {
    lock_note_acquire(LK_SECTION, __FILE__, __LINE__);
    return lock_mode == 1 ? pthread_mutex_lock(&mutex) : pthread_rwlock_wrlock(&rwlock);
}

int Section::unlock() const {
    int r = lock_mode == 1 ? pthread_mutex_unlock(&mutex) : pthread_rwlock_unlock(&rwlock);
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

int Section::cond_wait(pthread_cond_t *cond) const {
    VK_ASSERT(lock_mode == 1);
    return pthread_cond_wait(cond, &mutex);
}

int Section::cond_timedwait(pthread_cond_t *cond, const timespec *deadline) const {
    VK_ASSERT(lock_mode == 1);
    return pthread_cond_timedwait(cond, &mutex, deadline);
}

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

std::string Section::name_get() const {
    SectionReadGuard g(*this);
    return name;
}

std::string Section::comment_get() const {
    SectionReadGuard g(*this);
    return comment;
}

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

bool Section::fits(TiXmlDocument *doc) const {
    try {
        section_select(doc, name.c_str());
    } catch (const ConfigError &) {
        return true;
    }
    XmlElement cursor(doc, name);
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

Subsection *Section::subsection_get(const std::string &n) {
    for (Subsection &s : subsections)
        if (s.name == n) return &s;
    return nullptr;
}

std::pair<std::list<Item>::iterator, bool> Section::item_iterator_get(int id) {
    for (Subsection &s : subsections)
        for (auto it = s.items.begin(); it != s.items.end(); ++it)
            if (it->id == id) return {it, true};
    return {std::list<Item>::iterator(), false};
}

Item *Section::item_get(int id) {
    auto found = item_iterator_get(id);
    return found.second ? &*found.first : nullptr;
}

namespace {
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

void Section::require_global(size_t position, std::initializer_list<int> types) const {
    SECTION_FILE_REQUIRE(position < globals.size() && type_in(globals[position].type, types),
                         "section file: section %s needs global field %zu of type %s", name.c_str(),
                         position, type_list(types).c_str());
}

void Section::require_item(size_t sub, size_t position, std::initializer_list<int> types) const {
    SECTION_FILE_REQUIRE(sub < subsections.size(), "section file: section %s needs subsection %zu",
                         name.c_str(), sub + 1);
    const FieldVector &t = subsections[sub].item_template;
    SECTION_FILE_REQUIRE(position < t.size() && type_in(t[position].type, types),
                         "section file: section %s, subsection %s needs field %zu of type %s",
                         name.c_str(), subsections[sub].name.c_str(), position,
                         type_list(types).c_str());
}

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

// ---- read-only display of fields and items ----

void Field::display(Filebuf *page, bool &odd) const {
    if (!enabled) return;
    if (optional ? !active : text.empty()) return;
    const int linelength = general_section != nullptr ? general_section->linelength_get() : 0;
    std::unique_ptr<char, XFree> shown(string_to_html(text.c_str(), 1, linelength));
    // Escaping only fails when memory does.
    VK_ASSERT(shown != nullptr);
    page->Addf("<tr class=\"%s\"><td width=\"20%%\">", odd ? "entryfieldodd" : "entryfieldeven");
    // Texts may pass Addf's bound, so they are appended whole.
    if (!page->Add(comment.data(), (int)comment.size()) || !page->Add("</td><td>", 9) ||
        !page->Add(shown.get(), (int)strlen(shown.get())))
        return;
    page->Addf("</td></tr>\n");
    odd = !odd;
}

void FieldVector::display(Filebuf *page) const {
    bool odd = false;
    for (const Field &f : *this) f.display(page, odd);
}

void Item::display(Filebuf *page, int moves) const {
    const char *s = section.c_str();
    const char *sub = subsection.c_str();
    page->Addf("<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    fields.display(page);
    page->Addf("<tr><td colspan=\"2\" align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" "
               "border=\"0\" width=\"100%%\">\n");
    page->Addf("<tr class=\"entrydialogfoot\"><td align=\"center\">"
               "<a href=\"config?section=%s&amp;subsection=%s&amp;dialog=show&amp;id=%d\">Edit</a> "
               "<a href=\"config?section=%s&amp;subsection=%s&amp;action=delete&amp;id=%d\">Delete</a> "
               "<a href=\"config?section=%s&amp;subsection=%s&amp;action=clone&amp;id=%d\">Clone</a> "
               "</td>\n",
               s, sub, id, s, sub, id, s, sub, id);
    if (moves != 0) {
        page->Addf("<td align=\"center\">"
                   "<a href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%d&amp;"
                   "direction=up\">Up</a> "
                   "<a href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%d&amp;"
                   "direction=down\">Down</a></td>\n",
                   s, sub, id, s, sub, id);
        page->Addf("<td align=\"center\">"
                   "<a href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%d&amp;"
                   "direction=top\">Top</a> "
                   "<a href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%d&amp;"
                   "direction=bottom\">Bottom</a></td></tr>\n",
                   s, sub, id, s, sub, id);
    }
    page->Addf("</table></td></tr>\n");
}
