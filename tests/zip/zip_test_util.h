// Fixtures of the zip-pack tests: a small writer of stored zips (with the
// irregularities real tools and hostile files have), preload sections, LZMA
// blocks, map files with an embedded zip, temporary directories, and capture of
// the runtime's messages.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rung0/dbg.h"

namespace zip_test {

struct ZipEntryLayout {
  std::string name;
  std::string data;
  uint16_t method = 0;       // compressionMethod written in both headers
  std::string localExtra;    // the local header's extra field
  std::string centralExtra;  // the central record's extra field
  std::string comment;       // the central record's comment
  bool badCentralSignature = false;
  bool badLocalSignature = false;
  int64_t centralSize = -1;  // uncompressedSize of the central record (-1: data size)
};

// A stored entry with nothing unusual about it.
ZipEntryLayout Entry(const std::string& name, const std::string& data);

struct ZipLayout {
  std::vector<ZipEntryLayout> entries;
  std::string archiveComment;
  int64_t directorySizeDelta = 0;  // added to centralDirectorySize in the end record
  int64_t totalOverride = -1;      // nCentralDirectoryEntries_Total (-1: entry count)
};

// A stored zip; local headers, data, central directory, end record, comment.
std::string BuildZip(const ZipLayout& layout);

// Preload bytes of one record of the zip (record 0 is the preload section's own).
struct PreloadItem {
  uint32_t record;
  std::string bytes;  // stored as given: a prefix of the entry, or an LzmaBlock
};
// The section: header, preload entries, the record map over directoryEntries
// records, data area.
std::string BuildPreloadSection(uint32_t directoryEntries, const std::vector<PreloadItem>& items);
// layout with a preload section added as the first entry; items' records count it.
ZipLayout WithPreload(ZipLayout layout, const std::vector<PreloadItem>& items);

// "LZMA", uncompressed size, compressed size, 5 property bytes, raw LZMA1 stream
// (liblzma's raw encoder).
std::string LzmaBlock(const std::string& data);

// A map file: "QBSP", version, 64 lumps, revision; lump 40 holds zip, placed
// between other bytes so that reads outside the lump show.
struct MapLayout {
  uint32_t version = 20;
  std::string zip;
  int64_t lumpLength = -1;  // -1: zip size
  const char* magic = "QBSP";
};
std::string BuildMap(const MapLayout& layout);
// Offset of lump 40 in maps from BuildMap.
constexpr uint32_t kMapZipOffset = 1036 + 100;

// Bytes that depend on their offset and the seed, so a read at the wrong place shows.
std::string PatternBytes(size_t size, unsigned seed);

// Temporary directory (lower-case name) under $QFS_TEST_TMP or /tmp; removed
// with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string m_path;
};

std::string ReadFile(const std::string& path);
// Runs a shell command; its exit status.
int RunShell(const std::string& command);

// Collects every message of the runtime while alive.
class SpewCapture {
 public:
  SpewCapture();
  ~SpewCapture();
  SpewCapture(const SpewCapture&) = delete;
  SpewCapture& operator=(const SpewCapture&) = delete;
  std::string Text(SpewKind kind) const;
  std::string All() const;
  void Clear();

 private:
  static void Output(SpewKind kind, const char* channel, int level, const char* text);
  SpewOutputFunc_t m_previous;
};

}  // namespace zip_test
