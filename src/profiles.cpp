#include "profiles.h"

int profile_find(const StringList &, const StringList &) { return 1; }
