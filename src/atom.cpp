#include "atom.h"

#include "mem.h"

pthread_mutex_t atomlock = PTHREAD_MUTEX_INITIALIZER;

// A holder that never released its share would leave freed memory in use.
Atom::~Atom() { VK_ASSERT(count == 0); }

Atom *Atom::New() {
    count++;
    return this;
}

bool Atom::Delete() {
    return --count == 0;
}
