#include "access.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "atom.h"
#include "base64.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "pam.h"
#include "password_cache.h"
#include "process.h"
#include "processors.h"
#include "profiles.h"
#include "regexp.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

AccessSection *access_section = nullptr;

namespace {

// Longest Basic credentials text taken: everything up to this length
// decodes into ACCESS_DECODE_SIZE - 1 bytes, so a value that fails to
// decode has failed on its text, never on the room left.
constexpr size_t BASIC_TEXT_MAX = (ACCESS_DECODE_SIZE - 1) / 3 * 4;

void *compile_user(const std::string &name) {
    return name.empty() ? nullptr : reg_compile(name.c_str(), 1);
}

std::vector<AccessListener> parse_listeners(const StringList &interfaces) {
    std::vector<AccessListener> out;
    for (const std::string &entry : interfaces) {
        size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;  // no port: never matches
        AccessListener l;
        l.address = entry.substr(0, colon);
        l.port = atoi(entry.c_str() + colon + 1);
        out.push_back(std::move(l));
    }
    return out;
}

const char *forwarded_for(const CONNECTION_T *conn) {
    return conn->request != nullptr ? conn->request->x_forwarded_for : nullptr;
}

// Whether some address of an X-Forwarded-For list lies in ranges.  Entries
// that are no IPv4 address (names, IPv6, "unknown") lie in none.
bool forwarded_in(const IpRangeList &ranges, const char *value) {
    if (value == nullptr) return false;
    std::string list = value;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        size_t first = list.find_first_not_of(" \t", at);
        if (first != std::string::npos && first < comma) {
            size_t last = list.find_last_not_of(" \t", comma - 1);
            if (ranges.has(list.substr(first, last - first + 1).c_str())) return true;
        }
        at = comma + 1;
    }
    return false;
}

// The identity of the request: name and the address the client claims
// (X-Forwarded-For), else the connecting one.
void identity_set(CONNECTION_T *conn, const char *name) {
    const char *address = forwarded_for(conn);
    if (address == nullptr) address = conn->client_ip != nullptr ? conn->client_ip : "";
    // name@address, cut at ACCESS_IDENTITY_MAX bytes.
    char text[ACCESS_IDENTITY_MAX + 1];
    size_t n = 0;
    for (const char *part : {name, "@", address}) {
        const size_t len = strnlen(part, ACCESS_IDENTITY_MAX - n);
        memcpy(text + n, part, len);
        n += len;
    }
    text[n] = '\0';
    // A request sets its identity several times, mostly to the same text.
    if (conn->user != nullptr && strcmp(conn->user, text) == 0) return;
    free(conn->user);
    conn->user = xstrdup(text);
}

// A user name goes into log lines, the access log and the statistics: a
// control character in it could forge lines there.
bool has_control(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

// Replaces the connection's response by a fresh one of status code.
HEADER *response_new(CONNECTION_T *conn, int code) {
    HEADER *h = header_new();
    h->type = HEADER_RESPONSE;
    h->version = 2;
    h->code = code;
    http_header_free(conn->response);
    conn->response = h;
    return h;
}

// The Basic challenge: an empty page whatever body the request had.  The
// connection is kept for the answer only when the request left it open: a
// client that asked to close answers on a new one.
void challenge(CONNECTION_T *conn, int code) {
    std::string realm = general_section != nullptr ? general_section->hostname_copy() : "";
    std::string value = "Basic realm=\"" + realm + "\"";
    HEADER *h = response_new(conn, code);
    h->flags |= HEADER_HAS_LENGTH;
    h->content_length = 0;
    header_set(code == 401 ? &h->www_authenticate : &h->proxy_authenticate, value.c_str());
    if (conn->body != nullptr) conn->body->Swap(nullptr);
    // A CONNECT closes its connection only because it becomes a tunnel; a
    // challenged one does not, so the client may answer on it unless it
    // asked to close.
    if (conn->request != nullptr && conn->request->type == HEADER_CONNECT)
        conn->keepalive_client = keepalive_request_keeps(conn->request);
    putlog(LOG_SECURITY, "authentication required: %d challenge sent to %s", code,
           conn->client_ip != nullptr ? conn->client_ip : "");
}

// The refusal page "noaccess", with the template's status or 200.
void refusal_page(CONNECTION_T *conn) {
    int code = -1;
    std::unique_ptr<Filebuf> page;
    if (template_section != nullptr) page = template_section->get(conn, "noaccess", &code);
    HEADER *h = response_new(conn, code == -1 ? 200 : code);
    if (conn->body == nullptr) conn->body = std::make_unique<Filebuf>().release();
    if (page != nullptr) {
        if (page->type != nullptr) header_set(&h->content_type, page->type);
        conn->body->Swap(page.get());
    } else {
        conn->body->Swap(nullptr);
    }
}

const char *const PAM_TEXTS[] = {
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient "
    "credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
    "authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has "
    "been reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
    "returned if the machine security policies require that the password should be changed "
    "beccause the password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
    "credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control "
    "flag is required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available "
    "yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication "
    "stack. Before calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};
constexpr int PAM_TEXT_COUNT = sizeof PAM_TEXTS / sizeof PAM_TEXTS[0];

// Whether PAM (or its cached outcome) accepts user and password.  Every
// refusal is logged without the password.  Runs without the section lock.
bool pam_verify(const CONNECTION_T *conn, const char *user, const char *password) {
    const char *ip = conn->client_ip != nullptr ? conn->client_ip : "";
    size_t ul = strlen(user), pl = strlen(password);
    if (ul == 0 || pl == 0 || ul > ACCESS_PAM_CREDENTIAL_MAX || pl > ACCESS_PAM_CREDENTIAL_MAX) {
        putlog(LOG_WARNING, "security: authentication failed either username or password is "
                            "more than 128 characters");
        return false;
    }
    char key[1024];
    snprintf(key, sizeof key, "%s:%s", user, password);
    int cached = authflag ? 0 : check_password_cache(key);
    if (cached == PASSWORD_CACHE_REFUSED) {
        putlog(LOG_WARNING, "security: authentication failed for %s@%s by cache", user, ip);
        return false;
    }
    if (cached == PASSWORD_CACHE_ACCEPTED) return true;
    int result = auth_pam(user, password);
    if (result != 0) {
        AccessSection::display_pam_msg(result, key);
        putlog(LOG_SECURITY, "PAM authentication failed for %s@%s", user, ip);
        return false;
    }
    putlog(LOG_SECURITY, "PAM authentication succeeded for %s", user);
    update_password_cache(key, PASSWORD_CACHE_ACCEPTED);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

Access::Access() {
    userstats = userstats_init();
}

Access::Access(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[ACCESS_ENABLED].value;
    comment = f[ACCESS_COMMENT].text;
    log_profiles = f[ACCESS_LOG_PROFILES].value;
    labels = f[ACCESS_LABELS].strings;
    interfaces = f[ACCESS_INTERFACES].strings;
    ranges = f[ACCESS_RANGES].ranges;
    pam = f[ACCESS_PAM].value;
    username = f[ACCESS_USERNAME].text;
    password = f[ACCESS_PASSWORD].text;
    rights = f[ACCESS_RIGHTS].value;
    bypass = (uint32_t)f[ACCESS_BYPASS].value;
    interface_user = f[ACCESS_INTERFACE_USER].text;
    interface_password = f[ACCESS_INTERFACE_PASSWORD].text;
    profiles = f[ACCESS_PROFILES].strings;
    user_re = compile_user(username);
    userstats = userstats_init();
    listeners = parse_listeners(interfaces);
}

Access::Access(const Access &o)
    : enabled(o.enabled), comment(o.comment), log_profiles(o.log_profiles), labels(o.labels),
      interfaces(o.interfaces), ranges(o.ranges), pam(o.pam), username(o.username),
      password(o.password), rights(o.rights), bypass(o.bypass), interface_user(o.interface_user),
      interface_password(o.interface_password), profiles(o.profiles),
      user_re(compile_user(o.username)), listeners(o.listeners) {
    MutexGuard g(atomlock, LK_LEAF);
    userstats = static_cast<Stats *>(o.userstats->New());
}

Access::~Access() {
    if (user_re != nullptr) reg_free(static_cast<regex_t *>(user_re));
    userstats_release(userstats);
}

bool Access::listener_matches(const char *local_ip, int local_port) const {
    if (interfaces.empty()) return true;
    for (const AccessListener &l : listeners) {
        if (l.port != local_port) continue;
        if (l.address == "*" || (local_ip != nullptr && l.address == local_ip)) return true;
    }
    return false;
}

bool Access::user_matches(const char *user) const {
    if (user == nullptr) return true;  // no credentials: nothing to compare
    if (pam == 1) return user_re == nullptr || reg_exec(static_cast<regex_t *>(user_re), user) == 0;
    return username == user;
}

bool Access::name_checked(const char *user, const char *given_password) const {
    if (pam == 1) return true;  // reached only once PAM accepted the password
    if (user == nullptr || username.empty() || username != user) return false;
    return password.empty() ||
           (pam == 0 && given_password != nullptr && password == given_password);
}

bool Access::needs_credentials() const {
    return pam == 1 || (!username.empty() && !password.empty());
}

// ---------------------------------------------------------------------------
// The section

AccessSection::AccessSection() : Section("access", 0) {
    require_global(ACCESS_POLICY, {FIELD_INT});
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    const std::initializer_list<int> list = {FIELD_STRING_LIST};
    const std::initializer_list<int> mask = {FIELD_INT, FIELD_STRING_SELECT_MANY};
    for (size_t sub : {ACCESS_ALLOW, ACCESS_DENY}) {
        require_item(sub, ACCESS_ENABLED, flag);
        require_item(sub, ACCESS_COMMENT, text);
        require_item(sub, ACCESS_LOG_PROFILES, flag);
        require_item(sub, ACCESS_LABELS, list);
        require_item(sub, ACCESS_INTERFACES, list);
        require_item(sub, ACCESS_RANGES, {FIELD_IP_RANGE_LIST});
        require_item(sub, ACCESS_PAM, flag);
        require_item(sub, ACCESS_USERNAME, text);
        require_item(sub, ACCESS_PASSWORD, text);
        require_item(sub, ACCESS_RIGHTS, mask);
        require_item(sub, ACCESS_BYPASS, mask);
        require_item(sub, ACCESS_INTERFACE_USER, text);
        require_item(sub, ACCESS_INTERFACE_PASSWORD, text);
        require_item(sub, ACCESS_PROFILES, list);
    }
    policy = &globals[ACCESS_POLICY].value;
    processors.Add(access_auth, STAGE_AUTHENTICATE);
}

AccessSection::~AccessSection() {
    allow.clear();
    deny.clear();
}

StringList AccessSection::item_pattern_errors(const Item &item) const {
    const Access rule(item);
    StringList out;
    // The user name is a pattern only where PAM checks the password.
    if (rule.pam == 1)
        pattern_message(out, item.fields, ACCESS_USERNAME, rule.user_re != nullptr, PATTERN_MATCH_OPTIONS);
    return out;
}

void AccessSection::update() {
    std::list<Access> fresh_allow, fresh_deny;
    for (const Item &item : subsections[ACCESS_ALLOW].items) fresh_allow.emplace_back(item);
    for (const Item &item : subsections[ACCESS_DENY].items) fresh_deny.emplace_back(item);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
}

int AccessSection::policy_get() const { return atomic_read(policy); }

const Access *AccessSection::first_match(const std::list<Access> &list, const CONNECTION_T *conn,
                                         const char *user, const char *password,
                                         bool deny_list) const {
    // Read once for every entry's ranges.
    const IpAddress client(conn->client_ip != nullptr ? conn->client_ip : "");
    for (const Access &a : list) {
        if (a.enabled == 0) continue;
        if (!a.listener_matches(conn->local_ip, conn->local_port)) continue;
        // A client may claim any X-Forwarded-For: it can put itself into a
        // deny entry's ranges, never into an allow entry's.
        if (!a.ranges.has(client) && !(deny_list && forwarded_in(a.ranges, forwarded_for(conn))))
            continue;
        if (user != nullptr) {
            if (a.pam == 1) {
                if (!a.user_matches(user)) continue;
            } else if (a.username.empty()) {
                // An anonymous allow entry is not for clients that name a
                // user; a deny entry without one covers every client.
                if (!deny_list) continue;
            } else {
                if (!a.user_matches(user)) continue;
                // Whether the password is right is for the allow entry to
                // decide: wrong credentials must not take a client out of
                // the deny list.
                if (!deny_list && a.pam == 0 && !a.password.empty() && a.password != password)
                    continue;
            }
        }
        return &a;
    }
    return nullptr;
}

const Access *AccessSection::check(const CONNECTION_T *conn, const char *user,
                                   const char *password) const {
    if (*policy != 0) {
        const Access *a = first_match(allow, conn, user, password, false);
        if (a == nullptr || first_match(deny, conn, user, password, true) != nullptr)
            return nullptr;
        return a;
    }
    if (first_match(deny, conn, user, password, true) == nullptr) return &default_entry;
    return first_match(allow, conn, user, password, false);
}

void AccessSection::setup(CONNECTION_T *conn, const Access *entry) const {
    if (entry->needs_credentials()) conn->auth_flags |= CONN_AUTH_REQUIRED;
    identity_set(conn, "anonymous");
    for (const std::string &name : entry->profiles) {
        if (name.empty() || conn->profiles.has(name)) continue;
        conn->profiles.push_back(name);
        if (entry->log_profiles == 1) StringList::show_p("Added", name);
    }
    conn->bypass |= entry->bypass;
    conn->rights = entry->rights;
    conn->login_user = entry->interface_user;
    conn->login_password = entry->interface_password;
    {
        MutexGuard g(atomlock, LK_LEAF);
        entry->userstats->New();
    }
    Stats *old = conn->userstats;
    conn->userstats = entry->userstats;
    userstats_release(old);
}

void AccessSection::admit_locked(CONNECTION_T *conn, const Access *entry) const {
    setup(conn, entry);
    bypass_check(conn);
    if (profile_section != nullptr) profile_section->profiles_update(conn);
    conn->auth_flags &= ~CONN_AUTH_REQUIRED;
    // The client's password was checked here: it is not a parent's to see.
    if (entry->needs_credentials()) conn->flags |= CONN_CREDENTIALS_CHECKED;
}

void AccessSection::refuse_credentials_locked(CONNECTION_T *conn, const char *user) {
    // On a proxy request the browser may be answering another proxy's
    // challenge: the client gets what it would get without credentials,
    // a challenge when that entry asks for them.
    if (conn->request != nullptr && conn->request->proxy_authorization != nullptr) {
        const Access *entry = check(conn, nullptr, nullptr);
        if (entry != nullptr) setup(conn, entry);
    } else {
        conn->auth_flags |= CONN_AUTH_REQUIRED;
    }
    identity_set(conn, "anonymous");
    putlog(LOG_WARNING, "security: authentication failed for %s@%s", user,
           conn->client_ip != nullptr ? conn->client_ip : "");
}

void AccessSection::credentials_refused(CONNECTION_T *conn, const char *user) {
    SectionReadGuard g(*this);
    refuse_credentials_locked(conn, user);
}

void AccessSection::check_and_setup(CONNECTION_T *conn, const char *user, const char *password) {
    {
        SectionReadGuard g(*this);
        const Access *entry = check(conn, user, password);
        if (entry == nullptr) {
            refuse_credentials_locked(conn, user);
            return;
        }
        if (entry->pam != 1) {
            LOG_DEBUGF("security: authentication succeeded for %s", user);
            admit_locked(conn, entry);
            // A name that the admitting entry never compared (the default
            // entry takes any) is only a claim: logs and statistics must not
            // carry it as who the client is.
            identity_set(conn, entry->name_checked(user, password) ? user : "anonymous");
            return;
        }
    }
    // PAM may take long: it runs without the section lock, and the entry is
    // looked up again afterwards (the configuration may have changed).
    if (!pam_verify(conn, user, password)) {
        conn->auth_flags |= CONN_AUTH_REQUIRED;
        identity_set(conn, "anonymous");
        return;
    }
    SectionReadGuard g(*this);
    const Access *entry = check(conn, user, password);
    if (entry == nullptr) {
        refuse_credentials_locked(conn, user);
        return;
    }
    admit_locked(conn, entry);
    identity_set(conn, user);
}

int AccessSection::check_and_setup(CONNECTION_T *conn) {
    {
        SectionReadGuard g(*this);
        const Access *entry = check(conn, nullptr, nullptr);
        if (entry != nullptr) {
            setup(conn, entry);
            return 1;
        }
    }
    putlog(LOG_SECURITY, "access policy has refused connection from %s on port %d",
           conn->client_ip != nullptr ? conn->client_ip : "", conn->local_port);
    return 0;
}

void AccessSection::display_pam_msg(int code, const char *key) {
    char text[2048] = "";
    if (code >= 1 && code <= PAM_TEXT_COUNT) {
        snprintf(text, sizeof text, PAM_TEXTS[code - 1], code);
        switch (code) {
        case 6: case 7: case 10: case 11: case 12:
            update_password_cache(key, PASSWORD_CACHE_REFUSED);
            break;
        default: break;
        }
    }
    putlog(LOG_ERROR, "security: system: %s", text);
}

// ---------------------------------------------------------------------------
// Stage 7

int access_auth(CONNECTION_T *conn, Filebuf *) {
    if (access_section == nullptr || conn->request == nullptr) return 0;
    const HEADER *request = conn->request;
    bool relative = request->type == HEADER_RELATIVE;
    int code = relative ? 401 : 407;
    const char *credentials = relative ? request->authorization : request->proxy_authorization;
    // Until credentials are verified the request is nobody in particular.
    identity_set(conn, "anonymous");

    if (credentials == nullptr) {
        if (access_section->check_and_setup(conn) == 0) {
            refusal_page(conn);
            return 1;
        }
        statincr_ipaddresses(conn);
        if ((conn->auth_flags & CONN_AUTH_REQUIRED) == 0) return 0;
        challenge(conn, code);
        return 1;
    }

    const char *blank = strchr(credentials, ' ');
    if (blank != nullptr) {
        const char *text = blank + 1;
        if (strlen(text) > BASIC_TEXT_MAX) {
            access_section->credentials_refused(conn, "-");
        } else {
            // Zero-filled, so whatever decodes (all of it, or the groups
            // before a fault) ends in a terminator within the buffer.
            std::vector<char> plain(ACCESS_DECODE_SIZE, '\0');
            (void)from64tobits(plain.data(), plain.size() - 1, text);
            char **pieces = string_break(plain.data(), ':');
            if (array_length(pieces) == 2) {
                char user[ACCESS_CREDENTIAL_MAX + 1], password[ACCESS_CREDENTIAL_MAX + 1];
                s_strncpy(user, pieces[0], sizeof user);
                s_strncpy(password, pieces[1], sizeof password);
                if (has_control(user)) access_section->credentials_refused(conn, "-");
                else access_section->check_and_setup(conn, user, password);
            }
            array_free(pieces);
        }
    }
    if ((conn->auth_flags & CONN_AUTH_REQUIRED) == 0) return 0;
    challenge(conn, code);
    return 1;
}
