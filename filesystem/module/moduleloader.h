// Loading the host's other code modules (shared objects).
#pragma once

// Flags of LoadDynamicModule.
constexpr int MODULE_LOAD_ONLY_IF_LOADED = 1;  // look among loaded modules only

// Returns the OS module handle, or null. A relative name is looked for in the
// current directory's "bin" subdirectory (or the current directory itself when
// that is "bin", or when the name starts with "bin/"), then through the system's
// own search order. The extension always becomes ".so".
void* LoadDynamicModule(const char* name, int flags);
// 1 when the module was released, 0 otherwise (and for a null handle).
int UnloadDynamicModule(void* module);
