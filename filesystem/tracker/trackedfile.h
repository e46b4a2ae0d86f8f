// TrackedFile_t: what the file tracker knows of one loaded file, or of one 1 MiB
// block of a packed-store archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filesystem/filesystemtypes.h"
#include "rung0/threadtools.h"
#include "rung1/md5.h"

constexpr uint16_t TRACKER_INVALID_NODE = 0xFFFF;

// Identity of a record: ordered by key, then subOffset (signed), then the file
// name and the path ID (byte-wise).
struct TrackedFileKey_t {
  uint32_t key;  // CRC-32 of fileName's bytes followed by pathId's bytes
  int32_t subOffset;
  std::string fileName;  // lower case, '\\' separators, dot segments resolved
  std::string pathId;    // upper case
};

// The same identity without owning its texts, so that lookups allocate nothing.
struct TrackedFileKeyView_t {
  uint32_t key;
  int32_t subOffset;
  std::string_view fileName;
  std::string_view pathId;
};

struct TrackedFileKeyLess {
  using is_transparent = void;
  static TrackedFileKeyView_t View(const TrackedFileKey_t& k) { return {k.key, k.subOffset, k.fileName, k.pathId}; }
  static TrackedFileKeyView_t View(const TrackedFileKeyView_t& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const TrackedFileKeyView_t x = View(a), y = View(b);
    if (x.key != y.key) return x.key < y.key;
    if (x.subOffset != y.subOffset) return x.subOffset < y.subOffset;
    if (int c = x.fileName.compare(y.fileName)) return c < 0;
    return x.pathId.compare(y.pathId) < 0;
  }
};

struct TrackedFile_t {
  TrackedFile_t(TrackedFileKey_t k, uint32_t i) : id(std::move(k)), index(i) {}

  const TrackedFileKey_t id;
  const uint32_t index;  // position in the tracker's record table (stable)

  // Guarded by the tracker's table lock.
  uint16_t reportNode = TRACKER_INVALID_NODE;
  bool alwaysReport = false;
  bool fromPackedStore = false;

  // Guarded by `lock` (taken inside the table lock when both are held): the
  // hashing state, so that reads of different files hash in parallel.
  mutable CThreadFastMutex lock;
  int32_t storeId = 0;
  bool refused = false;
  MD5Context_t md5State{};
  FsFileHash_t final{};
  FsFileHash_t running{};  // lengthOrCrc holds the access-pattern CRC, not yet complemented
  uint64_t position = 0;
  uint64_t size = 0;
  uint64_t contiguous = 0;
  int32_t packId = 0;
  int32_t archiveIndex = 0;

  bool HasData() const { return running.byteCount != 0 || final.byteCount != 0; }
};
