#pragma once
// The internal HTTP fetch: one GET request that the proxy makes for itself
// (a configuration given as a URL, a slave's synchronisation from its
// master) with its own request machinery, on a connection record that has
// no client.  It goes straight to the URL's host, reuses and refills the
// server pool, and sends Basic credentials when the URL carries them.
#include <cstdint>
#include <list>

struct HEADER;
struct HTTP_HEADER;
struct URL;
class Filebuf;

// A fetched response: the caller owns it and frees it with
// httpresponse_free.
struct HTTPRESPONSE {
    HEADER *header = nullptr;  // the parsed response header; owned
    Filebuf *body = nullptr;   // the whole body, de-chunked; owned, never null
};

// Fetches url with a GET request carrying a copy of headers, or, for null,
// the single line "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows
// 98; Win 9x 4.90)".  Any response that arrived whole is returned, whatever
// its status (redirects are not followed); null when no connection could
// be made, no response header could be read or parsed within 60 seconds,
// or the body was cut short.  With max_body of 0 or more, a body longer
// than that is no response either: a declared length beyond it is not read,
// any other body is read no further, and *too_large (when given) is set;
// the connection is then not kept.  Logs only what the connection step
// logs.  Any thread; blocks on the network; hold no section or pool lock.
[[nodiscard]] HTTPRESPONSE *http_fetch(URL *url, std::list<HTTP_HEADER> *headers, int64_t max_body = -1,
                                       bool *too_large = nullptr);

// Frees the header, the body and the record; null is ignored.
void httpresponse_free(HTTPRESPONSE *response);
