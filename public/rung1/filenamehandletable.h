// File-name handle table: interns a path as two 16-bit string indices (directory
// part, file part) packed into one 32-bit handle, and turns a handle back into the
// path.
#pragma once

#include <cstdint>
#include <string_view>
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
  // A slot of the open-addressed index: the part's index + 1 (0: empty) and the
  // upper half of its text's hash, so a probe compares text only on a likely match.
  struct Slot {
    uint32_t tag;
    uint32_t index1;
  };
  static void Split(const char* path, SplitName& out);
  static FsFileNameHandle_t MakeHandle(Index dir, Index file);
  static uint64_t Hash(std::string_view text);
  FsFileNameHandle_t FindSplit(const SplitName& name);
  Index FindLocked(std::string_view text, uint64_t hash) const;
  Index AddLocked(std::string_view text, uint64_t hash);
  void PlaceLocked(uint64_t hash, Index index);

  CThreadSpinRWLock m_lock;
  // Heap copies from g_pMemAlloc, by index; the empty string is stored as null.
  std::vector<char*> m_strings;
  std::vector<uint16_t> m_lengths;  // of m_strings, by index
  // Linear probing over a power-of-two count of slots, at most half of them used.
  std::vector<Slot> m_slots;
};
