// The packed-store reader is not built in yet: stores are ignored silently, as
// stores that cannot be loaded are.
#include "packs/packedstore.h"

CPackedStoreRefCount* OpenPackedStore(const char*) { return nullptr; }
