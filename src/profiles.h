#pragma once
// Profiles: the test of a rule's profile condition against the profiles a
// connection holds.
//
// Stand-in: the profiles section and its rules arrive later.  Until then
// profile_find holds for every condition, so every enabled rule of every
// section applies to every connection.
#include "misc.h"

// 1 when the rule's profile condition holds for the connection's profiles,
// else 0.  Takes no lock and changes nothing.  Exported to plug-ins.
int profile_find(const StringList &connection_profiles, const StringList &condition);
