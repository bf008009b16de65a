// A plug-in that loads: a section of its own read from good.xml, a filter
// callback, and callbacks that rewrite the raw request and response header
// texts (a header line named "X-Raw: before" becomes "X-Raw: after").
#include <cstring>
#include <string>

#include "filebuf.h"
#include "log.h"
#include "processors.h"
#include "section.h"

namespace {
class GoodSection : public Section {
public:
    GoodSection() : Section("goodmod", 0) { require_global(0, {FIELD_INT}); }
    void update() override { putlog(LOG_MODULE, "goodmod: level %d", globals[0].value); }
};

int good_buffcheck(CONNECTION_T *, Filebuf *) { return 0; }

// The text in the buffer, with or without its terminator, is replaced by the
// rewritten text and a terminator.
int good_raw(CONNECTION_T *, Filebuf *buffer) {
    if (buffer == nullptr || buffer->data == nullptr) return 0;
    std::string text(buffer->data, strnlen(buffer->data, (size_t)buffer->size));
    size_t at = text.find("X-Raw: before");
    if (at == std::string::npos) return 0;
    text.replace(at, 13, "X-Raw: after");
    if (buffer->Resize(0) != 1) return 0;
    (void)!buffer->Add(text.c_str(), (int)text.size() + 1);
    return 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) bool good_load() {
    new GoodSection();
    processors.Add(good_buffcheck, STAGE_BUFFER_DECIDE);
    processors.Add(good_raw, STAGE_RAW_REQUEST);
    // A callback is registered once: the response has its own entry point.
    processors.Add(+[](CONNECTION_T *c, Filebuf *b) { return good_raw(c, b); }, STAGE_RAW_RESPONSE);
    return true;
}
