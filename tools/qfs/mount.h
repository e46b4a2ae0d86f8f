// Mounting what --path/--head name: a directory, a packed store, a map file or a
// zip file, each through the module, with a reason for every refusal.
#pragma once

#include "host.h"

// Adds the search path; returns kExitOk, kExitFailed (with a reason printed) or
// kExitUsage (a zip at the head).
int MountSearchPath(QfsHost& host, const SearchPathArg& arg, SearchPathAddPosition position);
