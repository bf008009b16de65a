// A plug-in whose load function registers a hook and then reports failure:
// the hook must stay callable, so the library must stay loaded.
#include "processors.h"

namespace {
int falsy_hook(void *, void *) { return 5; }
}  // namespace

extern "C" __attribute__((visibility("default"))) int falsy_hook_address(hook_callback_t *out) {
    *out = falsy_hook;
    return 0;
}

extern "C" __attribute__((visibility("default"))) bool falsy_load() {
    hooks.Add(falsy_hook, HOOK_AFTER_FILTER);
    return false;
}
