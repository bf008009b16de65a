#include "interface.h"

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "proto_http.h"
#include "templates.h"

int interface_send_response(CONNECTION_T *conn, Filebuf *page) {
    HEADER *header = header_new();
    header->type = HEADER_RESPONSE;
    header->code = 200;
    header->flags |= HEADER_HAS_LENGTH;
    header->content_length = page->size;
    header_set(&header->content_type, "text/html");
    header_set(&header->cache_control, "no-cache");

    conn->log.status = 200;
    conn->log.size = page->size;
    conn->log.mime = "text/html";

    // The serialiser and the sections it asks judge the response in place.
    HEADER *previous = conn->response;
    conn->response = header;
    int sent = header_send(header, conn, 0, 2);
    conn->response = previous;
    http_header_free(header);
    return sent != 0 ? http_send_body(conn, page) : 0;
}

int interface_stylesheet(CONNECTION_T *conn, Filebuf *page) {
    if (template_section == nullptr) return 0;
    return template_section->insert(conn, page, "interface.css");
}

bool interface_request(CONNECTION_T *) { return false; }

void interface_handle_request(CONNECTION_T *) {}
