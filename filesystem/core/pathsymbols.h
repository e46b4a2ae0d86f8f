// The path symbol table: interns search-path texts and path IDs as 16-bit symbols.
//
// Comparison ignores case (ASCII letters; bytes of 0x80 and up under the C
// locale, i.e. unchanged), and the text kept is the first spelling interned.
// Strings are never removed, so a text pointer stays valid for the module's life.
// Interning takes the write lock; looking up a symbol's text takes the read lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hotpath.h"
#include "platform/readmostlylock.h"

using PathSymbol_t = uint16_t;
constexpr PathSymbol_t PATH_SYMBOL_INVALID = 0xFFFF;

class CPathSymbolTable {
 public:
  CPathSymbolTable();
  ~CPathSymbolTable();
  CPathSymbolTable(const CPathSymbolTable&) = delete;
  CPathSymbolTable& operator=(const CPathSymbolTable&) = delete;

  // Null gives PATH_SYMBOL_INVALID (as does a full table). Inline: nearly every
  // call names a text already interned, which Find answers.
  QFS_HOT PathSymbol_t AddString(const char* text) {
    const PathSymbol_t existing = Find(text);
    return existing != PATH_SYMBOL_INVALID || !text ? existing : AddNew(text);
  }
  // Never adds: PATH_SYMBOL_INVALID when the text was never interned.
  PathSymbol_t Find(const char* text);
  // The interned text; "" for PATH_SYMBOL_INVALID or an unknown symbol.
  const char* String(PathSymbol_t symbol);

 private:
  struct NoCaseHash {
    size_t operator()(std::string_view s) const;
  };
  struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // Read on every walk by every thread (path IDs, path texts): readers must not
  // share a cache line, so this is the read-mostly lock rather than a plain one.
  PathSymbol_t AddNew(const char* text);  // under the write lock, unless another thread added it first
  // Find for a text the thread does not remember: the table, under the read lock
  // (a text found there is then remembered).
  [[gnu::noinline]] PathSymbol_t FindInTable(const char* text);

  const uint64_t m_serial;  // tells tables apart in the per-thread memory of recent finds
  CReadMostlyLock m_lock;
  std::vector<char*> m_strings;  // index = symbol; each a heap copy
  std::unordered_map<std::string_view, PathSymbol_t, NoCaseHash, NoCaseEqual> m_index;
};

// The module-wide table (constructed before the file-system singleton).
CPathSymbolTable& PathSymbols();

// Symbols of "BSP" and "GAME"; invalid until start-up interns them.
extern PathSymbol_t g_PathIdBsp;
extern PathSymbol_t g_PathIdGame;
