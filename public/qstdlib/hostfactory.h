// Host library: the factory a host hands to modules (their ConnectToHost), answering
// for the host-side services this library provides ("QEngineCvar004").
#pragma once

#include "qstdlib/qstdlib.h"

// Same contract as a module's CreateInterface: the interface registered under name,
// or null; *returnCode (when not null) receives 0 on success, 1 otherwise.
extern "C" QSTDLIB_API void* QStdLib_CreateInterface(const char* name, int* returnCode);
