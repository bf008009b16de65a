/*
 * Prefetches links found in HTML pages. setup_callbacks registers prefetch_callback on the
 * connection's HTMLStream for each tag named by a rule that applies; as the page streams, the
 * callback turns the first matching attribute into a URL and hands it to queue_add, which checks
 * queue size, cache, duplicates and the per-host limit under the section mutex and signals the
 * condition variable. Worker threads started by init_threads wait on that condition, pop entries
 * from the head and run protocol_prefetch, which builds a GET on a connection without a client,
 * sends it through forwarding and the HTTP or FTP handler, and releases every part of the
 * connection. The rules, rebuilt by update, and the queue are read and changed only under the
 * section mutex.
 */
#include "prefetch.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cache.h"
#include "connection.h"
#include "forward.h"
#include "header.h"
#include "hstream.h"
#include "log.h"
#include "lock.h"
#include "main.h"
#include "mem.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "protocol.h"
#include "serverpool.h"
#include "socket.h"
#include "threads.h"
#include "url.h"

PrefetchSection *prefetch_section = nullptr;

namespace {

constexpr const char *PREFETCH_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// Deleter for strings released with free(), such as url_create's result, so a unique_ptr can hold
// them across early returns.
struct CharFree {
    void operator()(char *p) const { free(p); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Rules

Prefetch::Prefetch(const Item &item) {
    const FieldVector &f = item.fields;
    // The indices are the ones declared by require_item in the section constructor, which also
    // fixes the field types accepted for each.
    enabled = f[PREFETCH_ENABLED].value;
    comment = f[PREFETCH_COMMENT].text;
    profiles = f[PREFETCH_PROFILES].strings;
    tag = f[PREFETCH_TAG].text;
    attribute = f[PREFETCH_ATTRIBUTE].text;
    pattern = f[PREFETCH_PATTERN].text;
    max_size = f[PREFETCH_MAX_SIZE].uvalue;
    max_depth = f[PREFETCH_MAX_DEPTH].value;
    // A pattern that does not compile leaves pattern_re null, which item_pattern_errors reports;
    // in prefetch_callback a null pattern_re means links are not filtered at all.
    if (!pattern.empty()) pattern_re = reg_compile(pattern.c_str(), 1);
}

// The copy compiles its own expression rather than taking o's pointer, because each destructor
// frees its own pattern_re and a shared one would be freed twice.
Prefetch::Prefetch(const Prefetch &o)
    : enabled(o.enabled), comment(o.comment), profiles(o.profiles), tag(o.tag),
      attribute(o.attribute), pattern(o.pattern), max_size(o.max_size), max_depth(o.max_depth) {
    if (!pattern.empty()) pattern_re = reg_compile(pattern.c_str(), 1);
}

Prefetch::~Prefetch() {
    if (pattern_re != nullptr) reg_free(pattern_re);
}

// ---------------------------------------------------------------------------
// Queue entries

void prefetch_queue_free(PREFETCH_QUEUE *entry) {
    if (entry == nullptr) return;
    url_free(entry->url);
    // An entry owns its URL and its optional header list, which is null when no headers were
    // queued.
    delete entry->headers;
    delete entry;
}

// ---------------------------------------------------------------------------
// Section

PrefetchSection::PrefetchSection() : Section("prefetch", 1) {
    // The enabled flags accept either an integer or a boolean field.
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(PREFETCH_GLOBAL_ENABLED, flag);
    require_global(PREFETCH_THREADS, {FIELD_INT});
    require_global(PREFETCH_QUEUESIZE, {FIELD_INT});
    require_global(PREFETCH_HOSTLIMIT, {FIELD_INT});
    require_item(0, PREFETCH_ENABLED, flag);
    require_item(0, PREFETCH_COMMENT, text);
    require_item(0, PREFETCH_PROFILES, {FIELD_STRING_LIST});
    require_item(0, PREFETCH_TAG, text);
    require_item(0, PREFETCH_ATTRIBUTE, text);
    require_item(0, PREFETCH_PATTERN, text);
    require_item(0, PREFETCH_MAX_SIZE, {FIELD_FILE_SIZE, FIELD_UINT});
    require_item(0, PREFETCH_MAX_DEPTH, {FIELD_INT});
    // These point into the globals, so later reads see the current values; every read below
    // happens under the section mutex.
    enabled = &globals[PREFETCH_GLOBAL_ENABLED].value;
    threads = &globals[PREFETCH_THREADS].value;
    queuesize = &globals[PREFETCH_QUEUESIZE].value;
    hostlimit = &globals[PREFETCH_HOSTLIMIT].value;
    // cond pairs with the section mutex: workers wait on it in prefetch_thread and queue_add
    // signals it.
    int rc = pthread_cond_init(&cond, nullptr);
    if (rc != 0) VK_FATAL();
    update();
}

PrefetchSection::~PrefetchSection() {
    // Entries still waiting own their URL and headers, so each is released through
    // prefetch_queue_free.
    while (queue != nullptr) {
        PREFETCH_QUEUE *next = queue->next;
        prefetch_queue_free(queue);
        queue = next;
    }
    pthread_cond_destroy(&cond);
    // The global is cleared only when it names this object, so destroying another section leaves
    // the live one in place.
    if (prefetch_section == this) prefetch_section = nullptr;
}

StringList PrefetchSection::item_pattern_errors(const Item &item) const {
    // A throwaway rule compiles the pattern exactly as a live rule would, so the check matches
    // what prefetch_callback will use.
    const Prefetch rule(item);
    StringList out;
    pattern_message(out, item.fields, PREFETCH_PATTERN, rule.pattern_re != nullptr, PATTERN_MATCH_OPTIONS);
    return out;
}

void PrefetchSection::update() {
    std::list<Prefetch> fresh;
    // The new list is built in full before the swap; the old rules, and their compiled patterns,
    // are destroyed when fresh leaves scope.
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    rules.swap(fresh);
}

void PrefetchSection::init_threads() {
    int n;
    {
        // The thread count is read under the mutex, and the threads are created after it is
        // released.
        SectionMutexGuard g(*this);
        n = *threads;
    }
    for (int i = 0; i < n; i++) thread_create(prefetch_thread_start, this);
}

void *prefetch_thread_start(void *arg) {
    prefetch_thread(static_cast<PrefetchSection *>(arg));
    return nullptr;
}

void prefetch_thread(PrefetchSection *section) {
    for (;;) {
        PREFETCH_QUEUE *entry = nullptr;
        {
            SectionMutexGuard g(*section);
            // An if rather than a loop: after a spurious wakeup, or when another worker took the
            // entry, queue is null, entry stays null and the continue below waits again.
            if (section->queue == nullptr) section->cond_wait(&section->cond);
            entry = section->queue;
            if (entry != nullptr) {
                section->queue = entry->next;
                // The tail must follow the head to null, since queue_add appends through
                // queue_tail and would otherwise link to a freed entry.
                if (section->queue == nullptr) section->queue_tail = nullptr;
                entry->next = nullptr;
                section->queue_count--;
            }
        }
        if (entry == nullptr) continue;
        // The fetch runs under the client id recorded when the link was queued, so its work is
        // attributed to that client.
        thread_set_clientid(entry->clientid);
        (void)protocol_prefetch(entry);
        // protocol_prefetch does not release the entry; the worker does, whatever the fetch
        // returned.
        prefetch_queue_free(entry);
    }
}

namespace {

// Marks or clears the calling thread's slot for a prefetch fetch.
void slot_mark(const char *url_text) {
    // A thread without a slot in the thread table is not shown there at all.
    int slot = thread_find_or_none();
    if (slot < 0) return;
    MutexGuard g(threadlistlock);
    THREAD_T &t = threads[slot];
    // The previous state's strings are freed first, so marking a slot twice leaks nothing.
    free(t.ip);
    free(t.url);
    free(t.method);
    t.ip = t.url = t.method = nullptr;
    t.conn = nullptr;
    if (url_text != nullptr) {
        t.state = THREAD_PREFETCH;
        t.ip = xstrdup("0.0.0.0");
        t.url = xstrdup(url_text);
        t.method = xstrdup("PREFETCH");
        t.requests++;
    } else {
        // Clearing puts the slot back to THREAD_ASSIGNED with its strings released, ready for the
        // next entry.
        t.state = THREAD_ASSIGNED;
    }
}

}  // namespace

int protocol_prefetch(PREFETCH_QUEUE *entry) {
    // A URL without host or protocol cannot become a request, and 0 is returned before the slot is
    // marked.
    if (entry == nullptr || entry->url == nullptr || entry->url->host == nullptr ||
        entry->url->protocol == nullptr)
        return 0;
    std::unique_ptr<char, CharFree> key(url_create(entry->url));
    // From here on each return is preceded by slot_mark(nullptr), so the thread table never keeps
    // showing a finished fetch.
    slot_mark(key.get());
    // A page already in the cache is not fetched again; a key url_create could not build skips
    // this check.
    if (cache_section != nullptr && key != nullptr && cache_section->exists(key.get())) {
        slot_mark(nullptr);
        return 0;
    }

    CONNECTION_T *conn = connection_new();
    // The connection has no client socket; download_limit carries the rule's max_size, or
    // PREFETCH_UNLIMITED when the rule set none.
    conn->flags |= CONN_PREFETCH | CONN_NO_CLIENT;
    conn->prefetch_depth = entry->depth;
    conn->client_ip = xstrdup("127.0.0.1");
    conn->local_ip = xstrdup("127.0.0.1");
    conn->download_limit = entry->size;

    const URL *url = entry->url;
    HEADER *req = header_new();
    req->type = HEADER_REQUEST;
    req->version = 2;
    req->port = url->port;
    header_set(&req->method, "GET");
    header_set(&req->protocol, url->protocol);
    header_set(&req->host, url->host);
    // An empty or missing path becomes the root.
    header_set(&req->path, url->path != nullptr && url->path[0] != '\0' ? url->path : "/");
    header_set(&req->user, url->user);
    header_set(&req->password, url->password);
    (void)header_complete(req);
    // When header_complete produced the request URL, the request names itself as referer.
    if (req->url != nullptr) header_set(&req->referer, req->url);
    header_set(&req->accept_encoding, "gzip, deflate");
    // Headers queued with the entry replace the default User-Agent entirely; only when none were
    // queued is that single header added.
    if (entry->headers != nullptr)
        req->headers.insert(req->headers.end(), entry->headers->begin(), entry->headers->end());
    else
        req->headers.push_back(HTTP_HEADER{1, "User-Agent", PREFETCH_AGENT});
    conn->request = req;

    // Forwarding rules see the request exactly as a client's would be seen.
    if (forward_section != nullptr) forward_section->forward_do(conn);

    conn->log.client = "prefetch";
    conn->log.method = req->method != nullptr ? req->method : "GET";
    conn->log.url = req->url != nullptr ? req->url : "-";
    conn->log.cachecode_value = 2;

    // Only http and ftp are fetched; any other protocol, or a failed start, goes straight to the
    // release below.
    if (protocol_start(conn) >= 0) {
        if (strcasecmp(req->protocol, "http") == 0)
            protocol_http(conn);
        else if (strcasecmp(req->protocol, "ftp") == 0)
            protocol_ftp(conn);
    }
    // The cache map is closed before the connection goes, so what was written is kept in the
    // cache.
    if (conn->cachemap != nullptr && cache_section != nullptr) {
        cache_section->cache_close(conn->cachemap, true);
        conn->cachemap = nullptr;
    }
    delete conn->htmlstream;
    conn->htmlstream = nullptr;
    if (conn->server != nullptr) {
        // A server connection that can be kept alive goes back to the pool under the same key a
        // normal request would use, and the pool then owns it; otherwise it is deleted here.
        if (conn->keepalive_server == 1 && global != nullptr && global->serverpool != nullptr) {
            serverpool_key_t pool_key;
            std::string bind;
            protocol_pool_key(conn, &pool_key, &bind);
            global->serverpool->Add(conn->server, pool_key);
        } else {
            delete conn->server;
        }
        conn->server = nullptr;
    }
    // Response and request are freed and cleared before connection_free releases the connection
    // itself.
    http_header_free(conn->response);
    conn->response = nullptr;
    http_header_free(conn->request);
    conn->request = nullptr;
    connection_free(conn);
    slot_mark(nullptr);
    return 1;
}

void PrefetchSection::setup_callbacks(CONNECTION_T *conn) {
    // SSL traffic is not parsed; the 9-byte prefix match also accepts types such as "text/html;
    // charset=utf-8".
    if (conn == nullptr || conn->response == nullptr || (conn->flags & CONN_SSL) != 0) return;
    const char *type = conn->response->content_type;
    if (type == nullptr || strncasecmp(type, "text/html", 9) != 0) return;
    // The mutex is taken only once the cheap header checks pass.
    SectionMutexGuard g(*this);
    if (*enabled == 0) return;
    for (const Prefetch &rule : rules) {
        if (rule.tag.empty() || rule.attribute.empty() || !profile_find(conn->profiles, rule.profiles))
            continue;
        // The stream is created only when some rule applies, and protocol_prefetch deletes it for
        // prefetch connections.
        if (conn->htmlstream == nullptr) conn->htmlstream = new HTMLStream;
        // A tag that already has a callback keeps it.
        conn->htmlstream->Callback(rule.tag.c_str(), prefetch_callback, conn);
    }
}

// A value containing a colon anywhere is parsed as a full URL. Otherwise it is resolved against
// the page's request: with path /a/b.html, "c.png" gives /a/c.png and "/x" gives /x; a base path
// without a slash resolves "c.png" to /c.png.
URL *prefetch_link_url(const HEADER *request, const char *value) {
    if (value == nullptr) return nullptr;
    if (strchr(value, ':') != nullptr) return url_parse(value);
    // A relative link needs the page's protocol and host as its base.
    if (request == nullptr || request->protocol == nullptr || request->host == nullptr) return nullptr;
    std::string path;
    if (value[0] == '/') {
        path = value;
    } else {
        std::string base = request->path != nullptr ? request->path : "/";
        size_t slash = base.rfind('/');
        path = (slash == std::string::npos ? std::string("/") : base.substr(0, slash + 1)) + value;
    }
    // url_free releases the record with free().
    void *raw = xmalloc(sizeof(URL));
    if (raw == nullptr) VK_FATAL_ALLOC(sizeof(URL));
    URL *url = new (raw) URL;
    url->protocol = xstrdup(request->protocol);
    url->host = xstrdup(request->host);
    url->port = request->port;
    // Protocol, host and port are the page's own; url_path_fix is handed the joined path.
    url->path = url_path_fix(path.c_str());
    return url;
}

int prefetch_callback(HTMLStream *, htmlstream_node *node, void *arg) {
    auto *conn = static_cast<CONNECTION_T *>(arg);
    // The section is read from the global at each call, since the callback's argument carries only
    // the connection.
    PrefetchSection *section = prefetch_section;
    if (conn == nullptr || section == nullptr || node == nullptr || node->tag == nullptr ||
        node->tag->name == nullptr)
        return 0;
    URL *taken = nullptr;
    // A URL taken by a rule without max_size is fetched without a size limit.
    unsigned size = PREFETCH_UNLIMITED;
    {
        SectionMutexGuard g(*section);
        for (const Prefetch &rule : section->rules) {
            if (rule.enabled == 0 || !profile_find(conn->profiles, rule.profiles) ||
                rule.tag.empty() || rule.attribute.empty() ||
                strcasecmp(rule.tag.c_str(), node->tag->name) != 0)
                continue;
            // A max_depth of 0 means no limit. A page of depth d queues its links at d+1, so with
            // max_depth 2 pages of depth 0 and 1 queue links and a page of depth 2 queues none
            // under that rule.
            if (rule.max_depth != 0 && conn->prefetch_depth >= rule.max_depth) continue;
            for (htmlstream_attr *a = node->tag->attributes; a != nullptr; a = a->next) {
                if (strcasecmp(a->name, rule.attribute.c_str()) != 0) continue;
                URL *url = prefetch_link_url(conn->request, a->value);
                if (url == nullptr) continue;
                // A non-zero result from reg_exec drops the link, as does a URL that cannot be
                // turned back into text.
                if (rule.pattern_re != nullptr) {
                    std::unique_ptr<char, CharFree> text(url_create(url));
                    if (text == nullptr || reg_exec(rule.pattern_re, text.get()) != 0) {
                        url_free(url);
                        continue;
                    }
                }
                // Only the first accepted link of a tag node is queued, under the first rule that
                // accepts one; ownership of url moves to taken.
                taken = url;
                size = rule.max_size != 0 ? rule.max_size : PREFETCH_UNLIMITED;
                break;
            }
            if (taken != nullptr) break;
        }
    }
    // queue_add is called only after the section mutex is released, because it takes the cache
    // mutex before this section's and the two must never be held together.
    if (taken != nullptr) section->queue_add(taken, nullptr, size, conn->prefetch_depth + 1);
    return 0;
}

void PrefetchSection::queue_add(URL *url, const std::list<HTTP_HEADER> *headers, unsigned size,
                                int depth) {
    if (url == nullptr) return;
    std::unique_ptr<char, CharFree> key(url_create(url));
    // The cache look-up takes the cache mutex: done before this section's
    // so that the two are never held together.
    const bool cached = cache_section != nullptr && key != nullptr && cache_section->exists(key.get());
    // Lines are logged after the mutex is released.
    enum { ADDED, FULL, CACHED, QUEUED, HOSTLIMIT } outcome = ADDED;
    int limit = 0;
    {
        SectionMutexGuard g(*this);
        // A full queue is reported first, even for a URL that is cached or already queued.
        if (queue_count >= *queuesize) {
            outcome = FULL;
            limit = *queuesize;
        } else if (cached) {
            outcome = CACHED;
        } else {
            int same_host = 0;
            // One pass both finds a duplicate and counts queued entries of the same host: with
            // hostlimit 3, three queued entries for a host refuse a fourth.
            for (PREFETCH_QUEUE *e = queue; e != nullptr; e = e->next) {
                if (urlcmp(e->url, url)) {
                    outcome = QUEUED;
                    break;
                }
                if (*hostlimit != 0 && strcasecmp(e->url->host, url->host) == 0 &&
                    ++same_host >= *hostlimit) {
                    outcome = HOSTLIMIT;
                    limit = *hostlimit;
                    break;
                }
            }
        }
        if (outcome == ADDED) {
            PREFETCH_QUEUE *entry = new PREFETCH_QUEUE;
            // The calling thread's client id goes with the entry, for prefetch_thread to take
            // over.
            entry->clientid = thread_clientid_or_zero();
            entry->depth = depth;
            entry->size = size;
            entry->url = url;
            // The caller's header list is copied; the caller keeps its own.
            if (headers != nullptr) entry->headers = new std::list<HTTP_HEADER>(*headers);
            if (queue_tail != nullptr)
                queue_tail->next = entry;
            else
                queue = entry;
            queue_tail = entry;
            queue_count++;
            // One waiting worker is woken per added entry.
            pthread_cond_signal(&cond);
            // The queue now owns url; any other outcome leaves url to be released below.
            url = nullptr;
        }
    }
    url_free(url);

    // Logging happens here, outside the mutex, so no log write holds up the workers or other
    // callers.
    switch (outcome) {
        case FULL:
            putlog(LOG_ADVICE,
                   "prefetch: max quesize: %d cannot add this request into prefetch queue, consider "
                   "increasing the queuesize",
                   limit);
            break;
        case HOSTLIMIT:
            putlog(LOG_ADVICE,
                   "prefetch: max hostlimit: %d cannot add this request into prefetch queue, "
                   "consider increasing the hostlimit",
                   limit);
            break;
        case CACHED:
            LOG_DEBUGF("prefetch: url already cached");
            break;
        case ADDED:
            putlog(LOG_PREFETCH, "url added to queue");
            break;
        // A URL already waiting in the queue is dropped without a log line.
        case QUEUED:
            break;
    }
}
