/*
 * Builds the "general" section, whose globals are checked and pointed at once, and whose rules are
 * rebuilt from the first subsection on each update, each rule compiling its own MIME pattern.
 * Every per-connection getter takes the read lock, picks the first enabled rule whose profile
 * condition holds for the connection, and returns that rule's value or a fixed default. The free
 * functions answer with defaults before the section exists.
 */
#include "general.h"

#include "connection.h"
#include "mem.h"
#include "profiles.h"
#include "regexp.h"

GeneralSection *general_section = nullptr;

namespace {
// Getters asked without a connection (start-up, the interface) see no
// profiles.
const StringList &connection_profiles(const CONNECTION_T *conn) {
    // A null connection gets this empty list, so profile_find decides as for a connection that
    // holds no profiles.
    static const StringList none;
    return conn != nullptr ? conn->profiles : none;
}

void *compile_mime(const std::string &text) {
    // An empty pattern gives null, which encodemime_check reads as matching nothing;
    // item_pattern_errors reports a null result of a non-empty pattern.
    return text.empty() ? nullptr : reg_compile(text.c_str(), 1);
}
}  // namespace

General::General(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[GENERAL_ENABLED].value;
    comment = f[GENERAL_COMMENT].text;
    profiles = f[GENERAL_PROFILES].strings;
    ctimeout = f[GENERAL_CTIMEOUT].value;
    timeout = f[GENERAL_TIMEOUT].value;
    keeptimeout = f[GENERAL_KEEPTIMEOUT].value;
    maxdbuffer = f[GENERAL_MAXDBUFFER].uvalue;
    maxubuffer = f[GENERAL_MAXUBUFFER].uvalue;
    bufferwait = f[GENERAL_BUFFERWAIT].value;
    cportrange = f[GENERAL_CPORTRANGE].ports;
    encodemime = f[GENERAL_ENCODEMIME].text;
    compressout = f[GENERAL_COMPRESSOUT].value;
    compressin = f[GENERAL_COMPRESSIN].value;
    xforwardedfor = f[GENERAL_XFORWARDEDFOR].value;
    via = f[GENERAL_VIA].value;
    // Switched off, the bound follows the download buffer limit.
    maxmemory = f[GENERAL_MAXMEMORY].active ? f[GENERAL_MAXMEMORY].uvalue : 0;
    regex = compile_mime(encodemime);
}

// The copy compiles its own regex instead of sharing the pointer, because each destructor frees
// its own; a shared pointer would be freed twice.
General::General(const General &o)
    : enabled(o.enabled), comment(o.comment), profiles(o.profiles), ctimeout(o.ctimeout),
      timeout(o.timeout), keeptimeout(o.keeptimeout), maxdbuffer(o.maxdbuffer),
      maxubuffer(o.maxubuffer), bufferwait(o.bufferwait), cportrange(o.cportrange),
      encodemime(o.encodemime), compressout(o.compressout), compressin(o.compressin),
      xforwardedfor(o.xforwardedfor), via(o.via), maxmemory(o.maxmemory),
      regex(compile_mime(o.encodemime)) {}

General::~General() {
    if (regex != nullptr) reg_free(static_cast<regex_t *>(regex));
}

GeneralSection::GeneralSection() : Section("general", 0) {
    require_global(GENERAL_HOSTNAME, {FIELD_STRING});
    require_global(GENERAL_TEMP_DIRECTORY, {FIELD_STRING});
    require_global(GENERAL_LINELENGTH, {FIELD_INT});
    require_global(GENERAL_POOLSIZE, {FIELD_INT});
    require_global(GENERAL_POOLTIMEOUT, {FIELD_INT});
    // flag accepts an int or bool field, and bytes accepts a uint or a file-size field.
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> number = {FIELD_INT};
    const std::initializer_list<int> bytes = {FIELD_UINT, FIELD_FILE_SIZE};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_item(0, GENERAL_ENABLED, flag);
    require_item(0, GENERAL_COMMENT, text);
    require_item(0, GENERAL_PROFILES, {FIELD_STRING_LIST});
    require_item(0, GENERAL_CTIMEOUT, number);
    require_item(0, GENERAL_TIMEOUT, number);
    require_item(0, GENERAL_KEEPTIMEOUT, number);
    require_item(0, GENERAL_MAXDBUFFER, bytes);
    require_item(0, GENERAL_MAXUBUFFER, bytes);
    require_item(0, GENERAL_BUFFERWAIT, number);
    require_item(0, GENERAL_CPORTRANGE, {FIELD_PORT_RANGE_LIST});
    require_item(0, GENERAL_ENCODEMIME, text);
    require_item(0, GENERAL_COMPRESSOUT, flag);
    require_item(0, GENERAL_COMPRESSIN, flag);
    require_item(0, GENERAL_XFORWARDEDFOR, flag);
    require_item(0, GENERAL_VIA, flag);
    require_item(0, GENERAL_MAXMEMORY, bytes);

    hostname = &globals[GENERAL_HOSTNAME].text;
    temp_directory = &globals[GENERAL_TEMP_DIRECTORY].text;
    linelength = &globals[GENERAL_LINELENGTH].value;
    poolsize = &globals[GENERAL_POOLSIZE].value;
    pooltimeout = &globals[GENERAL_POOLTIMEOUT].value;
}

GeneralSection::~GeneralSection() { rules.clear(); }

StringList GeneralSection::item_pattern_errors(const Item &item) const {
    // A throwaway rule exists only to compile the pattern; its regex is freed when it leaves
    // scope.
    const General rule(item);
    StringList out;
    pattern_message(out, item.fields, GENERAL_ENCODEMIME, rule.regex != nullptr, PATTERN_MATCH_OPTIONS);
    return out;
}

void GeneralSection::update() {
    // The new list is built completely before the swap, and the old rules and their regexes are
    // freed when fresh goes out of scope.
    std::list<General> fresh;
    // std::list keeps element addresses, so a pointer returned by find stays valid until the next
    // update.
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    rules.swap(fresh);
}

int GeneralSection::linelength_get() const { return atomic_read(linelength); }
int GeneralSection::poolsize_get() const { return atomic_read(poolsize); }
int GeneralSection::pooltimeout_get() const { return atomic_read(pooltimeout); }

const General *GeneralSection::find(CONNECTION_T *conn) const {
    // The first match wins, so configuration order decides; disabled rules never take part.
    for (const General &g : rules)
        if (g.enabled != 0 && profile_find(connection_profiles(conn), g.profiles)) return &g;
    return nullptr;
}

// Each per-connection getter: the deciding rule's member, or the default.
#define GENERAL_GETTER(type, getter, member, fallback)  \
    type GeneralSection::getter(CONNECTION_T *conn) const { \
        SectionReadGuard g(*this);                      \
        const General *r = find(conn);                  \
        return r != nullptr ? r->member : (fallback);   \
    }

// Each getter copies the member while holding the lock, so the value stays usable after release;
// without a rule, timeout_get gives 60.
GENERAL_GETTER(int, ctimeout_get, ctimeout, GENERAL_TIMEOUT_DEFAULT)
GENERAL_GETTER(int, timeout_get, timeout, GENERAL_TIMEOUT_DEFAULT)
GENERAL_GETTER(int, keeptimeout_get, keeptimeout, GENERAL_TIMEOUT_DEFAULT)
GENERAL_GETTER(unsigned, maxdbuffer_get, maxdbuffer, 0u)
GENERAL_GETTER(unsigned, maxubuffer_get, maxubuffer, 0u)
GENERAL_GETTER(int, bufferwait_get, bufferwait, 0)
GENERAL_GETTER(int, compressout_get, compressout, 0)
GENERAL_GETTER(int, compressin_get, compressin, 0)
GENERAL_GETTER(int, xforwardedfor_get, xforwardedfor, 0)
GENERAL_GETTER(int, via_get, via, 0)

int64_t GeneralSection::maxmemory_get(CONNECTION_T *conn) const {
    SectionReadGuard g(*this);
    const General *r = find(conn);
    int64_t bound = 0;
    if (r != nullptr)
        bound = r->maxmemory != 0 ? (int64_t)r->maxmemory : 16 * (int64_t)r->maxdbuffer;
    return bound > GENERAL_MAXMEMORY_FLOOR ? bound : GENERAL_MAXMEMORY_FLOOR;
}

bool GeneralSection::cportrange_check(CONNECTION_T *conn, int port) const {
    SectionReadGuard g(*this);
    const General *r = find(conn);
    // Without a rule, every port is allowed; with one, only ports inside its ranges are.
    return r == nullptr || r->cportrange.has(port);
}

bool GeneralSection::encodemime_check(CONNECTION_T *conn, const char *mime) const {
    SectionReadGuard g(*this);
    const General *r = find(conn);
    // A null mime never matches; reg_exec returning 0 counts as a match.
    return r != nullptr && r->regex != nullptr && mime != nullptr && reg_exec(static_cast<regex_t *>(r->regex), mime) == 0;
}

std::string GeneralSection::hostname_copy() const {
    SectionReadGuard g(*this);
    // The text is copied under the lock because a reload may replace it.
    return *hostname;
}

int general_timeout_get(CONNECTION_T *conn, GeneralTimeout which) {
    const GeneralSection *g = general_section;
    if (g == nullptr) return GENERAL_TIMEOUT_DEFAULT;
    switch (which) {
    case GENERAL_TIMEOUT_IO: return g->timeout_get(conn);
    case GENERAL_TIMEOUT_CONNECT: return g->ctimeout_get(conn);
    case GENERAL_TIMEOUT_KEEPALIVE: return g->keeptimeout_get(conn);
    case GENERAL_TIMEOUT_REQUEST:
        // conn is dereferenced here, so this case needs a non-null connection; requests 0 means
        // the connection's first request, which waits by timeout.
        return conn->requests == 0 ? g->timeout_get(conn) : g->keeptimeout_get(conn);
    }
    // Every enumerator is handled above; another value is a caller's bug.
    VK_FATAL();
}

int general_linelength_get() {
    // Returns 0, meaning no line breaks, before the section exists.
    return general_section != nullptr ? general_section->linelength_get() : 0;
}
