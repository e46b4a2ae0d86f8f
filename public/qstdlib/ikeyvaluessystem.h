// Host library: the key-values system (node memory and key-name symbols).
#pragma once

#include <cstdint>

#include "qstdlib/qstdlib.h"

using HKeySymbol = int32_t;
constexpr HKeySymbol INVALID_KEY_SYMBOL = -1;

// Slots in order: 0 RegisterSizeofKeyValues, 1 AllocateNodeMemory,
// 2 FreeNodeMemory, 3 SymbolForKeyName, 4 KeyNameForSymbol. Thread-safe.
class IKeyValuesSystem {
 public:
  // Records the node size its users allocate (informational: any size is served).
  virtual void RegisterSizeofKeyValues(int size) = 0;
  // Zeroed memory for one node of size bytes (aligned to 16); null for a negative size.
  virtual void* AllocateNodeMemory(int size) = 0;
  virtual void FreeNodeMemory(void* node) = 0;  // null is ignored
  // Key names compare without ASCII case: "Name" and "NAME" give one symbol, and
  // the text kept is the first spelling seen. Symbols never change or go away.
  // Unknown names give INVALID_KEY_SYMBOL when create is false; null always does.
  virtual HKeySymbol SymbolForKeyName(const char* name, bool create) = 0;
  // The kept text, valid for the life of the process; "" for an unknown symbol.
  virtual const char* KeyNameForSymbol(HKeySymbol symbol) = 0;

 protected:
  ~IKeyValuesSystem() = default;
};

// The host library's one key-values system.
QSTDLIB_API IKeyValuesSystem* KeyValuesSystem();
