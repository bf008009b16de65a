#include "ssl.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "log.h"
#include "mem.h"

pthread_mutex_t *lock_cs = nullptr;
int *lock_count = nullptr;

namespace {
pthread_once_t ctx_once = PTHREAD_ONCE_INIT;
SSL_CTX *client_ctx = nullptr;

void make_client_ctx() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        putlog(LOG_ERROR, "ssl: unable to create the client context: %s", text);
        return;
    }
    // Origin certificates are not checked: the proxy relays what the origin
    // sends and has no trust store of its own to judge it by.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Partial writes let a write that the peer cannot take at once return
    // what went out; the unsent rest lives in the socket's queue, which may
    // move when it grows.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A read that meets only a handshake record (a session ticket) must come
    // back to the caller's time-out instead of blocking for data.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Many origins close without close_notify; that is the end of a body
    // delimited by the close, not an error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    client_ctx = ctx;
}
}  // namespace

SSL_CTX *ssl_client_ctx() {
    pthread_once(&ctx_once, make_client_ctx);
    return client_ctx;
}

unsigned long SSL_pthreads_thread_id() {
    return (unsigned long)pthread_self();
}

void SSL_pthreads_locking_callback(int mode, int n, const char *file, int line) {
    (void)mode; (void)n; (void)file; (void)line;
}

void SSL_thread_setup() {
    int n = CRYPTO_num_locks();
    size_t cs_size = (size_t)n * sizeof(pthread_mutex_t);
    size_t count_size = (size_t)n * sizeof(int);
    lock_cs = (pthread_mutex_t *)xmalloc(cs_size);
    if (lock_cs == nullptr) VK_FATAL_ALLOC(cs_size);
    lock_count = (int *)xmalloc(count_size);
    if (lock_count == nullptr) VK_FATAL_ALLOC(count_size);
    for (int i = 0; i < n; i++) {
        VK_ASSERT(pthread_mutex_init(&lock_cs[i], nullptr) == 0);
        lock_count[i] = 0;
    }
    CRYPTO_set_id_callback(SSL_pthreads_thread_id);
    CRYPTO_set_locking_callback(SSL_pthreads_locking_callback);
}

void SSL_thread_cleanup() {
    if (lock_cs == nullptr) return;
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < CRYPTO_num_locks(); i++) pthread_mutex_destroy(&lock_cs[i]);
    free(lock_cs);
    free(lock_count);
    lock_cs = nullptr;
    lock_count = nullptr;
}
