// File-name handle table: interns a path as two 16-bit string indices (directory
// part, file part) packed into one 32-bit handle, and turns a handle back into the
// path.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rung0/threadtools.h"

// Low 16 bits: directory-part index + 1; high 16 bits: file-part index + 1.
// 0 means no handle; a handle with either half 0 is invalid. (The same alias is
// declared in filesystem/filesystemtypes.h for hosts.)
using FsFileNameHandle_t = uint32_t;

// Names are normalised before they are split: dot segments resolved, separators
// written as '\\' with runs merged, letters lowered. "Materials/./A.qmt",
// "materials\\a.qmt" and "materials//a.qmt" share one handle, which reads back as
// "materials\\a.qmt". Names are cut to 259 bytes first.
//
// Thread-safe: lookups share the lock, additions hold it exclusively, and the
// normalising is done on the caller's stack outside it. Stored strings never
// change or go away while the table lives, so handles stay valid until then.
class CFileNameHandleTable {
 public:
  CFileNameHandleTable() = default;
  ~CFileNameHandleTable();
  CFileNameHandleTable(const CFileNameHandleTable&) = delete;
  CFileNameHandleTable& operator=(const CFileNameHandleTable&) = delete;

  // Handle of path, adding its parts as needed; 0 for a null path or when the
  // table's 16-bit index space is exhausted (a warning is printed then).
  FsFileNameHandle_t AddFileName(const char* path);
  // Handle of path when both its parts are in the table, else 0. Never adds.
  FsFileNameHandle_t FindFileName(const char* path);
  // Writes the directory part and then the file part into dest (cut, terminated)
  // and returns true; writes "" and returns false for an invalid handle.
  bool String(FsFileNameHandle_t handle, char* dest, int destSize);

 private:
  using Index = uint16_t;
  static constexpr Index kInvalidIndex = 0xFFFF;  // so indices run 0..0xFFFE

  struct SplitName;
  static void Split(const char* path, SplitName& out);
  static FsFileNameHandle_t MakeHandle(Index dir, Index file);
  FsFileNameHandle_t FindSplit(const SplitName& name);
  Index FindLocked(std::string_view text) const;
  Index AddLocked(std::string_view text);

  CThreadSpinRWLock m_lock;
  // Heap copies from g_pMemAlloc, by index; the empty string is stored as null.
  std::vector<char*> m_strings;
  // Views of the stored copies (or of a literal "" for the empty entry).
  std::unordered_map<std::string_view, Index> m_index;
};
