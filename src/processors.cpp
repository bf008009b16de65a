/*
 * Keeps each registry as one flat vector of entries, each pairing a number (stage or hook id) with
 * a function pointer. Add refuses a pointer already present under any number, and Remove erases
 * only the first entry it finds. Execute walks the whole vector and skips entries of other
 * numbers, so its cost grows with every registration, not just the stage's. Add and Remove change
 * the vector, so they must not run while an Execute walks it.
 */
#include "processors.h"

// Never destroyed: workers may still walk them while the process exits.
Processors &processors = *new Processors;
Hooks &hooks = *new Hooks;

namespace {
// Stages whose first positive answer settles the matter for the request.
bool stops_at_first(int stage) {
    // Stages 3, 5 and 6 are not listed, so Execute runs all their callbacks whatever they return.
    return stage == STAGE_REQUEST_CHECK || stage == STAGE_REQUEST_MODIFY ||
           stage == STAGE_RESPONSE_CHECK || stage == STAGE_BUFFER_DECIDE ||
           stage == STAGE_AUTHENTICATE;
}
}  // namespace

int Processors::Add(processor_callback_t callback, int stage) {
    for (const Processor &p : entries_)
        if (p.callback == callback) return 0;
    entries_.push_back(Processor{stage, callback});
    return 1;
}

int Processors::Remove(processor_callback_t callback) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->callback == callback) {
            entries_.erase(it);
            return 1;
        }
    }
    return 0;
}

int Processors::Execute(int stage, CONNECTION_T *conn, Filebuf *buffer) const {
    int result = 0;
    for (const Processor &p : entries_) {
        if (p.stage != stage) continue;
        // Each call overwrites result: at a non-stopping stage, callbacks answering 1 and then 0
        // make Execute return 0.
        result = p.callback(conn, buffer);
        if (result == 1 && stops_at_first(stage)) break;
    }
    return result;
}

bool Processors::Has(int stage) const {
    for (const Processor &p : entries_)
        if (p.stage == stage) return true;
    return false;
}

int Hooks::Add(hook_callback_t callback, int id) {
    for (const Hook &h : entries_)
        if (h.callback == callback) return 0;
    entries_.push_back(Hook{id, callback});
    return 1;
}

int Hooks::Remove(hook_callback_t callback) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->callback == callback) {
            entries_.erase(it);
            return 1;
        }
    }
    return 0;
}

int Hooks::Execute(int id, void *first, void *second) const {
    int result = 0;
    for (const Hook &h : entries_) {
        if (h.id != id) continue;
        result = h.callback(first, second);
        // Unlike Processors::Execute, every hook id stops at the first 1.
        if (result == 1) break;
    }
    return result;
}
