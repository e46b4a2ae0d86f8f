/*
 * Describes each packed zip record as data, so one routine can reverse the byte order of them all.
 * Each record has a constant table of field kinds and offsets, and a layout object ties that table
 * to the record's size and field count. The ZipLayoutOf overloads pick the layout from the record
 * pointer's type, and ZipSwapRecord walks it over the raw bytes. The tables and layouts are never
 * modified, so calls share no changing state.
 */
#include "ziparchive/ziprecords.h"

#include <cstring>
#include <utility>

// Takes the kind from the member's width and the offset from the packed struct: crc32 in
// ZIP_LocalFileHeader becomes Int32 at offset 14. Any width other than 4 is recorded as Int16, so
// a field of 1 or 8 bytes would need a new kind here and in ZipSwapRecord.
#define ZIP_FIELD(Record, field)                                                              \
  ZipFieldDescriptor {                                                                        \
    sizeof(Record::field) == 4 ? ZipFieldKind::Int32 : ZipFieldKind::Int16,                   \
        static_cast<uint16_t>(offsetof(Record, field))                                        \
  }

namespace {

// A field missing from its table would keep its old byte order while the rest of the record is
// swapped, so a member added to a struct needs a line here too.
constexpr ZipFieldDescriptor kEndFields[] = {
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, signature),
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, numberOfThisDisk),
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, numberOfTheDiskWithStartOfCentralDirectory),
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, nCentralDirectoryEntries_ThisDisk),
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, nCentralDirectoryEntries_Total),
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, centralDirectorySize),
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, startOfCentralDirOffset),
    ZIP_FIELD(ZIP_EndOfCentralDirRecord, commentLength),
};

// Covers the fixed 46 bytes only; the name, extra field and comment that follow are left as they
// are by a swap.
constexpr ZipFieldDescriptor kFileHeaderFields[] = {
    ZIP_FIELD(ZIP_FileHeader, signature),
    ZIP_FIELD(ZIP_FileHeader, versionMadeBy),
    ZIP_FIELD(ZIP_FileHeader, versionNeededToExtract),
    ZIP_FIELD(ZIP_FileHeader, flags),
    ZIP_FIELD(ZIP_FileHeader, compressionMethod),
    ZIP_FIELD(ZIP_FileHeader, lastModifiedTime),
    ZIP_FIELD(ZIP_FileHeader, lastModifiedDate),
    ZIP_FIELD(ZIP_FileHeader, crc32),
    ZIP_FIELD(ZIP_FileHeader, compressedSize),
    ZIP_FIELD(ZIP_FileHeader, uncompressedSize),
    ZIP_FIELD(ZIP_FileHeader, fileNameLength),
    ZIP_FIELD(ZIP_FileHeader, extraFieldLength),
    ZIP_FIELD(ZIP_FileHeader, fileCommentLength),
    ZIP_FIELD(ZIP_FileHeader, diskNumberStart),
    ZIP_FIELD(ZIP_FileHeader, internalFileAttribs),
    ZIP_FIELD(ZIP_FileHeader, externalFileAttribs),
    ZIP_FIELD(ZIP_FileHeader, relativeOffsetOfLocalHeader),
};

constexpr ZipFieldDescriptor kLocalHeaderFields[] = {
    ZIP_FIELD(ZIP_LocalFileHeader, signature),
    ZIP_FIELD(ZIP_LocalFileHeader, versionNeededToExtract),
    ZIP_FIELD(ZIP_LocalFileHeader, flags),
    ZIP_FIELD(ZIP_LocalFileHeader, compressionMethod),
    ZIP_FIELD(ZIP_LocalFileHeader, lastModifiedTime),
    ZIP_FIELD(ZIP_LocalFileHeader, lastModifiedDate),
    ZIP_FIELD(ZIP_LocalFileHeader, crc32),
    ZIP_FIELD(ZIP_LocalFileHeader, compressedSize),
    ZIP_FIELD(ZIP_LocalFileHeader, uncompressedSize),
    ZIP_FIELD(ZIP_LocalFileHeader, fileNameLength),
    ZIP_FIELD(ZIP_LocalFileHeader, extraFieldLength),
};

constexpr ZipFieldDescriptor kPreloadHeaderFields[] = {
    ZIP_FIELD(ZIP_PreloadHeader, Version),
    ZIP_FIELD(ZIP_PreloadHeader, DirectoryEntries),
    ZIP_FIELD(ZIP_PreloadHeader, PreloadDirectoryEntries),
    ZIP_FIELD(ZIP_PreloadHeader, Alignment),
};

constexpr ZipFieldDescriptor kPreloadEntryFields[] = {
    ZIP_FIELD(ZIP_PreloadDirectoryEntry, Length),
    ZIP_FIELD(ZIP_PreloadDirectoryEntry, DataOffset),
};

// N is deduced from the array, so fieldCount follows the table's length. The layout keeps a
// pointer to the table, which must therefore outlive it.
template <size_t N>
constexpr ZipRecordLayout Layout(const char* name, size_t size, const ZipFieldDescriptor (&fields)[N]) {
  return ZipRecordLayout{name, static_cast<uint16_t>(size), fields, static_cast<int>(N)};
}

const ZipRecordLayout kEndLayout = Layout("ZIP_EndOfCentralDirRecord", sizeof(ZIP_EndOfCentralDirRecord), kEndFields);
const ZipRecordLayout kFileHeaderLayout = Layout("ZIP_FileHeader", sizeof(ZIP_FileHeader), kFileHeaderFields);
const ZipRecordLayout kLocalHeaderLayout =
    Layout("ZIP_LocalFileHeader", sizeof(ZIP_LocalFileHeader), kLocalHeaderFields);
const ZipRecordLayout kPreloadHeaderLayout =
    Layout("ZIP_PreloadHeader", sizeof(ZIP_PreloadHeader), kPreloadHeaderFields);
const ZipRecordLayout kPreloadEntryLayout =
    Layout("ZIP_PreloadDirectoryEntry", sizeof(ZIP_PreloadDirectoryEntry), kPreloadEntryFields);

}  // namespace

// The argument only selects the overload and is never dereferenced.
const ZipRecordLayout& ZipLayoutOf(const ZIP_EndOfCentralDirRecord*) { return kEndLayout; }
const ZipRecordLayout& ZipLayoutOf(const ZIP_FileHeader*) { return kFileHeaderLayout; }
const ZipRecordLayout& ZipLayoutOf(const ZIP_LocalFileHeader*) { return kLocalHeaderLayout; }
const ZipRecordLayout& ZipLayoutOf(const ZIP_PreloadHeader*) { return kPreloadHeaderLayout; }
const ZipRecordLayout& ZipLayoutOf(const ZIP_PreloadDirectoryEntry*) { return kPreloadEntryLayout; }

// Swapping twice restores the record, so the same call serves reading and writing. Working on
// single bytes also avoids unaligned access, as with the 32-bit field at offset 14.
void ZipSwapRecord(const ZipRecordLayout& layout, void* record) {
  auto* bytes = static_cast<unsigned char*>(record);
  for (int i = 0; i < layout.fieldCount; ++i) {
    unsigned char* field = bytes + layout.fields[i].offset;
    // The bytes 50 4B 03 04 become 04 03 4B 50.
    if (layout.fields[i].kind == ZipFieldKind::Int32) {
      std::swap(field[0], field[3]);
      std::swap(field[1], field[2]);
    } else {
      std::swap(field[0], field[1]);
    }
  }
}
