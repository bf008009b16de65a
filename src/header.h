#pragma once
// Stand-in for the HTTP header record: it declares the record types and the
// function that frees a request or response header, so that the connection
// record can hold and release them.  Parsing, the record's fields and every
// other operation come with the header unit itself.
struct HEADER;
struct HTTP_HEADER;

// Frees a header record with everything it holds; null is ignored.  Until
// the record exists nothing can make one, so only null can arrive here.
void http_header_free(HEADER *header);
