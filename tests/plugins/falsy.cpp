// A plug-in whose load function builds its section and registers a hook,
// then reports failure: the hook must stay callable, so the library must
// stay loaded, and the section must get no configuration.
#include "log.h"
#include "processors.h"
#include "section.h"

namespace {
class FalsySection : public Section {
public:
    FalsySection() : Section("falsymod", 0) {}
    void update() override { putlog(LOG_MODULE, "falsymod: updated"); }
};

int falsy_hook(void *, void *) { return 5; }
}  // namespace

extern "C" __attribute__((visibility("default"))) int falsy_hook_address(hook_callback_t *out) {
    *out = falsy_hook;
    return 0;
}

extern "C" __attribute__((visibility("default"))) bool falsy_load() {
    new FalsySection();
    hooks.Add(falsy_hook, HOOK_AFTER_FILTER);
    return false;
}
