#pragma once
// The registries through which sections and plug-ins hook into the request
// road: filter callbacks by stage, and a few hooks by number.  Both are
// filled on the main thread during start-up and plug-in loading and only
// read afterwards, by every worker at once, without a lock.
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Stages, in the order one request runs them: 5, 7, 1, 0, 6, 4, 2, 3.
enum ProcessorStage {
    STAGE_REQUEST_CHECK = 0,    // null buffer; 1 = blocked, page sent
    STAGE_REQUEST_MODIFY = 1,   // request body or null; 1 = local response built
    STAGE_RESPONSE_CHECK = 2,   // the body; 1 = blocked, page sent
    STAGE_RESPONSE_MODIFY = 3,  // the body
    STAGE_BUFFER_DECIDE = 4,    // null buffer; 1 = buffer the whole body
    STAGE_RAW_REQUEST = 5,      // raw request header text
    STAGE_RAW_RESPONSE = 6,     // raw response header text
    STAGE_AUTHENTICATE = 7,     // request body or null; 1 = response built or sent
    STAGE_COUNT = 8,
};

// Hook numbers.
enum HookId {
    HOOK_STARTED = 0,       // once at start-up, after the configuration is in
    HOOK_BEFORE_FILTER = 1, // buffered response, before stages 2 and 3
    HOOK_AFTER_FILTER = 2,  // buffered response, after them
};

typedef int (*processor_callback_t)(CONNECTION_T *conn, Filebuf *buffer);
typedef int (*hook_callback_t)(void *first, void *second);

struct Processor {
    int stage = 0;
    processor_callback_t callback = nullptr;
};

class Processors {
public:
    // Appends callback at stage; 0 when the callback is registered already
    // (at any stage), else 1.
    int Add(processor_callback_t callback, int stage);
    // Removes the callback's entry; 1 when there was one.
    int Remove(processor_callback_t callback);
    // Calls the stage's callbacks in registration order.  At stages 0, 1,
    // 2, 4 and 7 the first that returns 1 ends the walk; at 3, 5 and 6 all
    // run.  Returns the last result, 0 when none ran.
    int Execute(int stage, CONNECTION_T *conn, Filebuf *buffer) const;
    // Whether any callback is registered at stage.
    bool Has(int stage) const;

private:
    std::vector<Processor> entries_;
};

struct Hook {
    int id = 0;
    hook_callback_t callback = nullptr;
};

class Hooks {
public:
    // As Processors::Add and Remove.
    int Add(hook_callback_t callback, int id);
    int Remove(hook_callback_t callback);
    // Calls the callbacks of id in registration order until one returns 1;
    // returns the last result, 0 when none ran.
    int Execute(int id, void *first, void *second) const;

private:
    std::vector<Hook> entries_;
};

// The process's registries, exported to plug-ins; never destroyed.
extern Processors &processors;
extern Hooks &hooks;
