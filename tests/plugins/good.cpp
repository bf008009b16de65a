// A plug-in that loads: a section of its own read from good.xml, and a
// filter callback.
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
}  // namespace

extern "C" __attribute__((visibility("default"))) bool good_load() {
    new GoodSection();
    processors.Add(good_buffcheck, STAGE_BUFFER_DECIDE);
    return true;
}
