// The zip records a zip pack reads, as byte offsets into little-endian records,
// and the layout of the preload section. Fields are read with ReadLE16/ReadLE32
// from byte buffers, so records need no alignment and no packing.
#pragma once

#include <cstdint>

// ZIP_EndOfCentralDirRecord: 22 bytes, then the archive comment.
namespace ZipEndRecord {
constexpr uint32_t kSignature = 0x06054B50;
constexpr int kSize = 22;
constexpr int kSignatureAt = 0;
constexpr int kEntriesTotalAt = 10;     // u16 nCentralDirectoryEntries_Total
constexpr int kDirectorySizeAt = 12;    // u32 centralDirectorySize
constexpr int kDirectoryOffsetAt = 16;  // u32 startOfCentralDirOffset
}  // namespace ZipEndRecord

// ZIP_FileHeader (central directory record): 46 bytes, then name, extra field and
// comment.
namespace ZipFileHeader {
constexpr uint32_t kSignature = 0x02014B50;
constexpr int kSize = 46;
constexpr int kSignatureAt = 0;
constexpr int kCompressionMethodAt = 10;    // u16 compressionMethod; 0 = stored
constexpr int kUncompressedSizeAt = 24;     // u32 uncompressedSize
constexpr int kFileNameLengthAt = 28;       // u16 fileNameLength
constexpr int kExtraFieldLengthAt = 30;     // u16 extraFieldLength
constexpr int kFileCommentLengthAt = 32;    // u16 fileCommentLength
constexpr int kLocalHeaderOffsetAt = 42;    // u32 relativeOffsetOfLocalHeader
}  // namespace ZipFileHeader

// ZIP_LocalFileHeader: 30 bytes, then name and extra field, then the data. Its
// lengths may differ from the central record's (Info-ZIP writes different extra
// fields in the two), so the data offset comes from here.
namespace ZipLocalHeader {
constexpr uint32_t kSignature = 0x04034B50;
constexpr int kSize = 30;
constexpr int kSignatureAt = 0;
constexpr int kFileNameLengthAt = 26;   // u16 fileNameLength
constexpr int kExtraFieldLengthAt = 28;  // u16 extraFieldLength
}  // namespace ZipLocalHeader

// Preload section: the data of the zip's first entry when it is named
// "__preload_section.pre". Offsets from the start of that data:
//   0   u32 Version (not checked)
//   4   u32 DirectoryEntries: central-directory records covered by the map
//   8   u32 PreloadDirectoryEntries
//   12  u32 Alignment (not used)
//   16  ZIP_PreloadDirectoryEntry[PreloadDirectoryEntries]: u32 Length, u32 DataOffset
//       (from the start of the data area)
//   ..  u16[DirectoryEntries]: per central-directory record, in directory order
//       (the preload section's own record included), its preload entry or 0xFFFF
//   ..  data area
namespace ZipPreload {
constexpr const char* kEntryName = "__preload_section.pre";
constexpr int kHeaderSize = 16;
constexpr int kDirectoryEntriesAt = 4;
constexpr int kPreloadEntriesAt = 8;
constexpr int kEntrySize = 8;
constexpr int kEntryLengthAt = 0;
constexpr int kEntryDataOffsetAt = 4;
constexpr uint16_t kNoEntry = 0xFFFF;
}  // namespace ZipPreload

inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
