// CZip: the archive object behind IZip (see izip.h for the operations).
//
// Entries live in an ordered directory keyed by name. An entry's bytes are held
// in memory, spilled to the temporary file (when the object was made with a
// temporary directory), or, for an archive parsed from disk, left in that file
// and read on demand. Saving writes a stored zip: local header, name, padding
// and data per entry, the central directory, the end record and a 32-byte
// comment "XZP<format> <alignment>" that tells a later parse how it was laid out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "ziparchive/izip.h"
#include "ziparchive/ziprecords.h"

class IWriteStream;

class CZip final : public IZip {
 public:
  CZip(const char* tempDirectory, bool sortByName);
  ~CZip() override;
  CZip(const CZip&) = delete;
  CZip& operator=(const CZip&) = delete;

  void ClearArchive() override;
  void AddDiskFile(const char* relativeName, const char* fullPath) override;
  bool ContainsEntry(const char* name) override;
  bool ReadEntryFromHandle(ZipFile_t file, const char* name, bool text, CGrowableBuffer* dest) override;
  bool ReadEntryFromMemory(const char* name, bool text, CGrowableBuffer* dest) override;
  void DeleteEntry(const char* name) override;
  int NextEntryName(int previousId, char* name, int nameSize, int* size) override;
  void ListEntries() override;
  unsigned PredictSavedSize() override;
  void AddBufferEntry(const char* name, const void* data, int length, bool text) override;
  void WriteToBuffer(CGrowableBuffer* buffer) override;
  void WriteToStdioFile(FILE* file) override;
  void WriteToNativeFile(ZipFile_t file) override;
  void LoadFromBuffer(const void* data, int length) override;
  ZipFile_t OpenArchiveFile(const char* path) override;
  void SetAlignment(bool aligned, bool compatibleFormat, int alignment) override;
  int QueryAlignment() override;
  void SetTargetBigEndian(bool bigEndian) override;
  void EnableByteSwap(bool swap) override;

  bool IsCompatibleFormat() const { return m_compatibleFormat; }
  const std::string& TempFileName() const { return m_tempFileName; }

  // The largest alignment whose padding (up to the alignment itself) fits a record's 16-bit
  // extra-field length.
  static constexpr int kMaxAlignment = 32768;

 private:
  struct FreeWithHost {
    void operator()(unsigned char* p) const;
  };
  using Bytes = std::unique_ptr<unsigned char[], FreeWithHost>;

  struct EntryKey {
    uint32_t symbol;
    std::string name;  // lower-cased
  };
  struct KeyOrder {
    bool byName;
    bool operator()(const EntryKey& a, const EntryKey& b) const;
  };
  enum class Storage : uint8_t { None, Memory, TempFile, ArchiveFile };
  struct ZipEntry_t {
    uint32_t size = 0;
    Storage storage = Storage::None;
    Bytes data;                    // Storage::Memory
    uint64_t tempOffset = 0;       // Storage::TempFile: where the bytes start in the spill file
    uint32_t archiveHeaderAt = 0;  // Storage::ArchiveFile: its local header in the parsed file
    uint64_t archiveDataAt = 0;    // ... and its data, once read from that header (0: not yet)
    uint32_t localHeaderOffset = 0;  // set while saving
    uint32_t crc32 = 0;              // set while saving
    uint16_t padding = 0;            // set while saving
  };
  using Directory = std::map<EntryKey, ZipEntry_t, KeyOrder>;

  EntryKey KeyFor(const char* name);
  Directory::iterator Find(const char* name);
  ZipEntry_t& PutEntry(const char* name);
  void Reset();
  void CreateTempFile();
  void CloseTempFile();
  void ApplyComment(const char* comment, int length);
  uint16_t PaddingAt(uint64_t localHeaderOffset, size_t nameLength) const;
  // Reads the entry's bytes from wherever they are kept into dest (size bytes).
  bool LoadBytes(const ZipEntry_t& entry, ZipFile_t archive, unsigned char* dest);
  bool CopyOut(const ZipEntry_t& entry, ZipFile_t archive, bool text, CGrowableBuffer* dest);
  void Save(IWriteStream& stream);

  bool m_swap = false;  // both byte-order bits move together
  int m_alignment = 0;
  bool m_alignmentForced = false;
  bool m_compatibleFormat = true;
  Directory m_directory;
  std::unordered_map<std::string, uint32_t> m_symbols;
  bool m_useTempFile = false;
  int m_tempFile = -1;
  uint64_t m_tempEnd = 0;
  std::string m_tempFileName;
  std::string m_tempDirectory;
  // NextEntryName walks by position; the last position is kept so a walk costs O(1) a step.
  int m_walkId = -1;
  Directory::iterator m_walkAt;
  uint64_t m_archiveSize = 0;  // of the file OpenArchiveFile parsed
};
