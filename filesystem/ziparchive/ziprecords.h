// The zip archive's records as the archive object reads and writes them. Each
// record is a packed struct with the on-disk layout and a table of field
// descriptors (kind and offset) that drives the byte swapper: on a little-endian
// host the records are already in file order, and swapping (for big-endian
// targets) reverses each field's bytes by its width.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ZIP_EndOfCentralDirRecord {  // 22 bytes, then the archive comment
  static constexpr uint32_t kSignature = 0x06054B50;
  uint32_t signature;
  uint16_t numberOfThisDisk;
  uint16_t numberOfTheDiskWithStartOfCentralDirectory;
  uint16_t nCentralDirectoryEntries_ThisDisk;
  uint16_t nCentralDirectoryEntries_Total;
  uint32_t centralDirectorySize;
  uint32_t startOfCentralDirOffset;
  uint16_t commentLength;
};

struct ZIP_FileHeader {  // central directory record: 46 bytes, then name, extra field, comment
  static constexpr uint32_t kSignature = 0x02014B50;
  uint32_t signature;
  uint16_t versionMadeBy;
  uint16_t versionNeededToExtract;
  uint16_t flags;
  uint16_t compressionMethod;
  uint16_t lastModifiedTime;
  uint16_t lastModifiedDate;
  uint32_t crc32;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  uint16_t fileNameLength;
  uint16_t extraFieldLength;
  uint16_t fileCommentLength;
  uint16_t diskNumberStart;
  uint16_t internalFileAttribs;
  uint32_t externalFileAttribs;
  uint32_t relativeOffsetOfLocalHeader;
};

struct ZIP_LocalFileHeader {  // 30 bytes, then name and extra field, then the data
  static constexpr uint32_t kSignature = 0x04034B50;
  uint32_t signature;
  uint16_t versionNeededToExtract;
  uint16_t flags;
  uint16_t compressionMethod;
  uint16_t lastModifiedTime;
  uint16_t lastModifiedDate;
  uint32_t crc32;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  uint16_t fileNameLength;
  uint16_t extraFieldLength;
};

struct ZIP_PreloadHeader {  // the head of a zip pack's preload section
  uint32_t Version;
  uint32_t DirectoryEntries;
  uint32_t PreloadDirectoryEntries;
  uint32_t Alignment;
};

struct ZIP_PreloadDirectoryEntry {
  uint32_t Length;
  uint32_t DataOffset;
};
#pragma pack(pop)

static_assert(sizeof(ZIP_EndOfCentralDirRecord) == 22);
static_assert(sizeof(ZIP_FileHeader) == 46);
static_assert(sizeof(ZIP_LocalFileHeader) == 30);
static_assert(sizeof(ZIP_PreloadHeader) == 16);
static_assert(sizeof(ZIP_PreloadDirectoryEntry) == 8);

enum class ZipFieldKind : uint8_t { Int32, Int16 };

struct ZipFieldDescriptor {
  ZipFieldKind kind;
  uint16_t offset;  // from the start of the record
};

struct ZipRecordLayout {
  const char* name;
  uint16_t size;
  const ZipFieldDescriptor* fields;
  int fieldCount;
};

const ZipRecordLayout& ZipLayoutOf(const ZIP_EndOfCentralDirRecord*);
const ZipRecordLayout& ZipLayoutOf(const ZIP_FileHeader*);
const ZipRecordLayout& ZipLayoutOf(const ZIP_LocalFileHeader*);
const ZipRecordLayout& ZipLayoutOf(const ZIP_PreloadHeader*);
const ZipRecordLayout& ZipLayoutOf(const ZIP_PreloadDirectoryEntry*);

// Reverses the bytes of every field the layout describes, in place.
void ZipSwapRecord(const ZipRecordLayout& layout, void* record);

// The byte order an archive object writes and reads: identity by default.
class CZipByteSwap {
 public:
  void SetSwap(bool swap) { m_swap = swap; }
  bool Swaps() const { return m_swap; }
  template <class Record>
  void Apply(Record* record) const {
    if (m_swap) ZipSwapRecord(ZipLayoutOf(record), record);
  }

 private:
  bool m_swap = false;
};
