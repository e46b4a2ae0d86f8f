// The key-values text reader: one parse of one text into one root node.
//
// Every parse keeps its own state (token buffer, key-path trail, resource name),
// so parses on several threads do not meet. Text is hostile input: the reader
// never reads past the end it is given, nesting deeper than kMaxNesting blocks is
// refused with an error (the deeper text is skipped), and an "#include" or
// "#base" of a file that is already being loaded by this parse's chain of files
// (or a chain longer than kMaxIncludeDepth) is refused with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rung1/keyvalues.h"

class IFileSystem;

// The files being loaded, innermost first: the include chain of one parse.
struct KeyValuesIncludeChain {
  const char* name;  // the resource name as given to the load
  const KeyValuesIncludeChain* parent;
  int depth;  // 1 for the outermost file
};

class CKeyValuesReader {
 public:
  static constexpr int kTokenSize = 4096;  // 4095 characters and the NUL
  static constexpr int kTrailSlots = 64;
  static constexpr int kMaxNesting = 256;       // blocks inside blocks
  static constexpr int kMaxIncludeDepth = 32;  // files including files

  // Parses into root; fileSystem (may be null) and pathId serve "#include" and
  // "#base"; chain names the files whose loading led here (null at the top).
  CKeyValuesReader(KeyValues* root, IFileSystem* fileSystem, const char* pathId,
                   const KeyValuesIncludeChain* chain);
  CKeyValuesReader(const CKeyValuesReader&) = delete;
  CKeyValuesReader& operator=(const CKeyValuesReader&) = delete;

  // Parses length bytes of text (a NUL ends the text early).
  void LoadFromBuffer(const char* resourceName, const char* text, size_t length);

  // Token reading over a text, for the parse and its tests: SetText, then
  // ReadToken until it returns null (end of text).
  void SetText(const char* text, size_t length);
  const char* ReadToken(bool* wasQuoted, bool* wasConditional);

 private:
  void RecursiveLoadFromBuffer(KeyValues* node);
  // Skips the rest of a block whose "{" was consumed, up to its "}" (iteratively).
  void SkipBlock();
  KeyValues* CreateChild(const char* name) const;
  void SetValue(KeyValues* key, const char* value) const;
  void ParseIncludedKeys(const char* includeName, std::vector<KeyValues*>* list);
  bool IsBeingLoaded(const char* path) const;  // on this parse's chain of files
  void ReportError(const char* message) const;
  void SetTrail(int slot, int32_t symbol);

  KeyValues* m_root;
  IFileSystem* m_fileSystem;
  const char* m_pathId;
  const KeyValuesIncludeChain* m_chain;  // the files that include this one
  const KeyValuesIncludeChain* m_self = nullptr;  // this file on top of m_chain (during a load)

  // The text.
  const char* m_at = nullptr;
  const char* m_end = nullptr;

  // Per-parse state.
  const char* m_resourceName = nullptr;
  int32_t m_trail[kTrailSlots];
  int m_depth = 0;        // current trail depth (two slots per open block)
  int m_deepestSlot = 0;  // highest trail slot index written
  int m_nesting = 0;      // open blocks
  char m_token[kTokenSize];
};

// Applies the base tree: every sub-key of base missing from target (by name,
// recursively) is appended to target as a deep copy; present values stay.
void KeyValues_ApplyBaseKeys(KeyValues* target, const KeyValues* base);
