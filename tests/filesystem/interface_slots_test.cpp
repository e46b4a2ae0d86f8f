// The interface tables are a binary contract: hosts call operations by position.
// These tables list every operation with its fixed position; each position is read
// from the compiler's own encoding of a pointer to a virtual member function
// (Itanium C++ ABI: 1 + byte offset in the table), so reordering the header's
// declarations cannot pass unnoticed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filesystem/ifilesystem.h"

namespace {

// Turns pointers to virtual methods into table positions and compares them with positions written
// by hand. SlotOf copies out the raw words of a member pointer and decodes the index without
// needing an object or making a call, so the tests need just the header's declarations and no
// loaded module. The results go into Slot rows, one array per interface, with a compile-time row
// count and a loop that reports mismatches by name. A deliberate change to an interface has to be
// matched by its row and by the count below the array.
template <class F>
long SlotOf(F pmf) {
  // The decoding assumes a member pointer of two machine words, 16 bytes on a 64-bit target. An
  // ABI with another size stops the build here, before memcpy could read past pmf or leave part of
  // it behind.
  static_assert(sizeof(F) == 2 * sizeof(void*));
  struct {
    // For a virtual method this holds 1 plus the byte offset in the table; for an ordinary one it
    // holds the function's address, whose low bit is clear under this encoding. That low bit is
    // therefore the flag tested below.
    uintptr_t ptr;
    // The adjustment to the object pointer takes no part in the result. It is declared so that the
    // struct covers the whole member pointer and ptr lands on the first word.
    ptrdiff_t adj;
  } rep;
  // C++ has no cast from a member pointer to an integer, so the bytes are copied. This also avoids
  // reading pmf through an unrelated type.
  memcpy(&rep, &pmf, sizeof(rep));
  // Expected positions start at 0, so -1 matches no row. A method that loses its virtual keyword
  // then fails under its own name instead of giving a number worked out from a code address.
  if ((rep.ptr & 1) == 0) return -1;  // not virtual
  // With 8-byte table entries, the row expecting 69 needs ptr to be 553: (553 - 1) / 8 = 69. The
  // first entry has ptr 1 and gives 0.
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

// One row of the contract. The name is used just for the failure message, so nothing ties it to
// the method whose address stands beside it; keep the two in step when editing.
struct Slot {
  const char* name;
  long actual;
  // Written out as a literal, not taken from the row's index. Deriving it would let a reordering
  // of the rows hide a reordering of the methods.
  long expected;
};

// Covers the table reached through an IFileSystem pointer. Inserting, removing or swapping a
// virtual method shifts positions that already built hosts rely on, whereas appending one at the
// end leaves the earlier positions as they were.
TEST(InterfaceSlots, FileSystemTableHasEveryOperationInItsPosition) {
  // Open has overloads, so its address is ambiguous until the static_cast names one signature; the
  // row at 69 picks the five-parameter form, while the three-parameter form is checked in the base
  // table. The cast must match the return type and parameters exactly, so changing that signature
  // breaks the build.
  const Slot slots[] = {
      {"ConnectToHost", SlotOf(&IFileSystem::ConnectToHost), 0},
      {"DisconnectFromHost", SlotOf(&IFileSystem::DisconnectFromHost), 1},
      {"LookupInterface", SlotOf(&IFileSystem::LookupInterface), 2},
      {"StartUp", SlotOf(&IFileSystem::StartUp), 3},
      {"Terminate", SlotOf(&IFileSystem::Terminate), 4},
      {"ReservedQuery", SlotOf(&IFileSystem::ReservedQuery), 5},
      {"ReservedLookup", SlotOf(&IFileSystem::ReservedLookup), 6},
      {"InsertSearchPath", SlotOf(&IFileSystem::InsertSearchPath), 7},
      {"DropSearchPath", SlotOf(&IFileSystem::DropSearchPath), 8},
      {"ClearSearchPaths", SlotOf(&IFileSystem::ClearSearchPaths), 9},
      {"DropSearchPathsById", SlotOf(&IFileSystem::DropSearchPathsById), 10},
      {"SetPathIdRequestOnly", SlotOf(&IFileSystem::SetPathIdRequestOnly), 11},
      {"ResolveFullPath", SlotOf(&IFileSystem::ResolveFullPath), 12},
      {"BuildSearchPathString", SlotOf(&IFileSystem::BuildSearchPathString), 13},
      {"MountZipFile", SlotOf(&IFileSystem::MountZipFile), 14},
      {"RemoveFileFromDisk", SlotOf(&IFileSystem::RemoveFileFromDisk), 15},
      {"RenameFileOnDisk", SlotOf(&IFileSystem::RenameFileOnDisk), 16},
      {"CreateDirectoryPath", SlotOf(&IFileSystem::CreateDirectoryPath), 17},
      {"IsDirectoryPath", SlotOf(&IFileSystem::IsDirectoryPath), 18},
      {"FormatFileTime", SlotOf(&IFileSystem::FormatFileTime), 19},
      {"SetBufferSize", SlotOf(&IFileSystem::SetBufferSize), 20},
      {"IsOk", SlotOf(&IFileSystem::IsOk), 21},
      {"EndOfFile", SlotOf(&IFileSystem::EndOfFile), 22},
      {"ReadLine", SlotOf(&IFileSystem::ReadLine), 23},
      {"FPrintf", SlotOf(&IFileSystem::FPrintf), 24},
      {"LoadModuleFromSearchPaths", SlotOf(&IFileSystem::LoadModuleFromSearchPaths), 25},
      {"UnloadModuleHandle", SlotOf(&IFileSystem::UnloadModuleHandle), 26},
      {"FindFirst", SlotOf(&IFileSystem::FindFirst), 27},
      {"FindNext", SlotOf(&IFileSystem::FindNext), 28},
      {"FindMatchIsDirectory", SlotOf(&IFileSystem::FindMatchIsDirectory), 29},
      {"FindEnd", SlotOf(&IFileSystem::FindEnd), 30},
      {"FindFirstWithPathId", SlotOf(&IFileSystem::FindFirstWithPathId), 31},
      {"ResolveLocalPath", SlotOf(&IFileSystem::ResolveLocalPath), 32},
      {"MakeRelativePathAnyId", SlotOf(&IFileSystem::MakeRelativePathAnyId), 33},
      {"GetWorkingDirectory", SlotOf(&IFileSystem::GetWorkingDirectory), 34},
      {"AddFileNameHandle", SlotOf(&IFileSystem::AddFileNameHandle), 35},
      {"FileNameFromHandle", SlotOf(&IFileSystem::FileNameFromHandle), 36},
      {"AsyncQueueReads", SlotOf(&IFileSystem::AsyncQueueReads), 37},
      {"AsyncAppendData", SlotOf(&IFileSystem::AsyncAppendData), 38},
      {"AsyncAppendFromFile", SlotOf(&IFileSystem::AsyncAppendFromFile), 39},
      {"AsyncCompleteAll", SlotOf(&IFileSystem::AsyncCompleteAll), 40},
      {"AsyncCompleteAllWrites", SlotOf(&IFileSystem::AsyncCompleteAllWrites), 41},
      {"AsyncCancelAll", SlotOf(&IFileSystem::AsyncCancelAll), 42},
      {"AsyncSuspendQueue", SlotOf(&IFileSystem::AsyncSuspendQueue), 43},
      {"AsyncResumeQueue", SlotOf(&IFileSystem::AsyncResumeQueue), 44},
      {"AsyncAddReadHandler", SlotOf(&IFileSystem::AsyncAddReadHandler), 45},
      {"AsyncRemoveReadHandler", SlotOf(&IFileSystem::AsyncRemoveReadHandler), 46},
      {"AsyncBeginRead", SlotOf(&IFileSystem::AsyncBeginRead), 47},
      {"AsyncEndRead", SlotOf(&IFileSystem::AsyncEndRead), 48},
      {"AsyncComplete", SlotOf(&IFileSystem::AsyncComplete), 49},
      {"AsyncQueryResult", SlotOf(&IFileSystem::AsyncQueryResult), 50},
      {"AsyncCancel", SlotOf(&IFileSystem::AsyncCancel), 51},
      {"AsyncQueryStatus", SlotOf(&IFileSystem::AsyncQueryStatus), 52},
      {"AsyncChangePriority", SlotOf(&IFileSystem::AsyncChangePriority), 53},
      {"AsyncRetainControl", SlotOf(&IFileSystem::AsyncRetainControl), 54},
      {"AsyncReleaseControl", SlotOf(&IFileSystem::AsyncReleaseControl), 55},
      {"ReturnsOne", SlotOf(&IFileSystem::ReturnsOne), 56},
      {"GetIdleProgress", SlotOf(&IFileSystem::GetIdleProgress), 57},
      {"IgnoredCallA", SlotOf(&IFileSystem::IgnoredCallA), 58},
      {"ReturnsZero", SlotOf(&IFileSystem::ReturnsZero), 59},
      {"ReturnsTrue", SlotOf(&IFileSystem::ReturnsTrue), 60},
      {"IgnoredCallB", SlotOf(&IFileSystem::IgnoredCallB), 61},
      {"GetWarningThreshold", SlotOf(&IFileSystem::GetWarningThreshold), 62},
      {"DumpSearchPaths", SlotOf(&IFileSystem::DumpSearchPaths), 63},
      {"SetWarningOutput", SlotOf(&IFileSystem::SetWarningOutput), 64},
      {"SetWarningThreshold", SlotOf(&IFileSystem::SetWarningThreshold), 65},
      {"AddOperationLogger", SlotOf(&IFileSystem::AddOperationLogger), 66},
      {"RemoveOperationLogger", SlotOf(&IFileSystem::RemoveOperationLogger), 67},
      {"GetIoStatistics", SlotOf(&IFileSystem::GetIoStatistics), 68},
      {"Open", SlotOf(static_cast<FsFileHandle_t (IFileSystem::*)(const char*, const char*, int, const char*, char**)>(&IFileSystem::Open)), 69},
      {"ReadBounded", SlotOf(&IFileSystem::ReadBounded), 70},
      {"ReadWholeFile", SlotOf(&IFileSystem::ReadWholeFile), 71},
      {"FindFileNameHandle", SlotOf(&IFileSystem::FindFileNameHandle), 72},
      {"LoadPackPreloads", SlotOf(&IFileSystem::LoadPackPreloads), 73},
      {"FreePackPreloads", SlotOf(&IFileSystem::FreePackPreloads), 74},
      {"SetPreparsedCacheFile", SlotOf(&IFileSystem::SetPreparsedCacheFile), 75},
      {"FillKeyValues", SlotOf(&IFileSystem::FillKeyValues), 76},
      {"LoadKeyValuesTree", SlotOf(&IFileSystem::LoadKeyValuesTree), 77},
      {"ReadFirstKeyName", SlotOf(&IFileSystem::ReadFirstKeyName), 78},
      {"AsyncWriteData", SlotOf(&IFileSystem::AsyncWriteData), 79},
      {"AsyncWriteBuffer", SlotOf(&IFileSystem::AsyncWriteBuffer), 80},
      {"AsyncQueueReadsTagged", SlotOf(&IFileSystem::AsyncQueueReadsTagged), 81},
      {"GetFileTypeName", SlotOf(&IFileSystem::GetFileTypeName), 82},
      {"ReadIntoBuffer", SlotOf(&IFileSystem::ReadIntoBuffer), 83},
      {"GetIoAlignment", SlotOf(&IFileSystem::GetIoAlignment), 84},
      {"AllocAlignedReadBuffer", SlotOf(&IFileSystem::AllocAlignedReadBuffer), 85},
      {"FreeAlignedReadBuffer", SlotOf(&IFileSystem::FreeAlignedReadBuffer), 86},
      {"BeginMapPackHold", SlotOf(&IFileSystem::BeginMapPackHold), 87},
      {"EndMapPackHold", SlotOf(&IFileSystem::EndMapPackHold), 88},
      {"MakeRelativePath", SlotOf(&IFileSystem::MakeRelativePath), 89},
      {"WidenShortValue", SlotOf(&IFileSystem::WidenShortValue), 90},
      {"GetNewestFileTime", SlotOf(&IFileSystem::GetNewestFileTime), 91},
      {"GetReservedFlag", SlotOf(&IFileSystem::GetReservedFlag), 92},
      {"EnableWhitelistFileTracking", SlotOf(&IFileSystem::EnableWhitelistFileTracking), 93},
      {"RegisterWhitelist", SlotOf(&IFileSystem::RegisterWhitelist), 94},
      {"RebuildFileReportList", SlotOf(&IFileSystem::RebuildFileReportList), 95},
      {"IgnoredTrackingCall", SlotOf(&IFileSystem::IgnoredTrackingCall), 96},
      {"GetTrackedFileHash", SlotOf(&IFileSystem::GetTrackedFileHash), 97},
      {"TakeFilesToReport", SlotOf(&IFileSystem::TakeFilesToReport), 98},
      {"GetStoredValue", SlotOf(&IFileSystem::GetStoredValue), 99},
      {"SetStoredValue", SlotOf(&IFileSystem::SetStoredValue), 100},
      {"SetStoredOption", SlotOf(&IFileSystem::SetStoredOption), 101},
      {"NewFileCache", SlotOf(&IFileSystem::NewFileCache), 102},
      {"QueueFilesIntoCache", SlotOf(&IFileSystem::QueueFilesIntoCache), 103},
      {"FileCacheHasFile", SlotOf(&IFileSystem::FileCacheHasFile), 104},
      {"FileCacheIsComplete", SlotOf(&IFileSystem::FileCacheIsComplete), 105},
      {"FreeFileCache", SlotOf(&IFileSystem::FreeFileCache), 106},
      {"EnterMemoryFile", SlotOf(&IFileSystem::EnterMemoryFile), 107},
      {"RemoveMemoryFile", SlotOf(&IFileSystem::RemoveMemoryFile), 108},
      {"CheckPackedStoreHashes", SlotOf(&IFileSystem::CheckPackedStoreHashes), 109},
      {"CheckPackedStoreChunkHash", SlotOf(&IFileSystem::CheckPackedStoreChunkHash), 110},
      {"ForgetFileSource", SlotOf(&IFileSystem::ForgetFileSource), 111},
      {"FixUpPath", SlotOf(&IFileSystem::FixUpPath), 112},
      {"FS_fopen", SlotOf(&IFileSystem::FS_fopen), 113},
      {"FS_SetBufferSize", SlotOf(&IFileSystem::FS_SetBufferSize), 114},
      {"FS_fclose", SlotOf(&IFileSystem::FS_fclose), 115},
      {"FS_fseek", SlotOf(&IFileSystem::FS_fseek), 116},
      {"FS_ftell", SlotOf(&IFileSystem::FS_ftell), 117},
      {"FS_feof", SlotOf(&IFileSystem::FS_feof), 118},
      {"FS_fread", SlotOf(&IFileSystem::FS_fread), 119},
      {"FS_fwrite", SlotOf(&IFileSystem::FS_fwrite), 120},
      {"FS_SetMode", SlotOf(&IFileSystem::FS_SetMode), 121},
      {"FS_vfprintf", SlotOf(&IFileSystem::FS_vfprintf), 122},
      {"FS_ferror", SlotOf(&IFileSystem::FS_ferror), 123},
      {"FS_fflush", SlotOf(&IFileSystem::FS_fflush), 124},
      {"FS_fgets", SlotOf(&IFileSystem::FS_fgets), 125},
      {"FS_stat", SlotOf(&IFileSystem::FS_stat), 126},
      {"FS_chmod", SlotOf(&IFileSystem::FS_chmod), 127},
      {"FS_FindFirstFile", SlotOf(&IFileSystem::FS_FindFirstFile), 128},
      {"FS_FindNextFile", SlotOf(&IFileSystem::FS_FindNextFile), 129},
      {"FS_FindClose", SlotOf(&IFileSystem::FS_FindClose), 130},
      {"FS_SectorSize", SlotOf(&IFileSystem::FS_SectorSize), 131},
  };
  // Positions 0 to 131 make 132 rows. A row dropped by accident would otherwise go unnoticed, as
  // the loop checks just the rows it finds.
  static_assert(sizeof(slots) / sizeof(slots[0]) == 132);
  // EXPECT_EQ carries on after a failure, so one run shows how far a shift reaches. A method
  // inserted at position 40 would make the 92 rows expecting 40 to 131 fail, and the first name
  // printed marks the place.
  for (const Slot& s : slots) EXPECT_EQ(s.actual, s.expected) << s.name;
}

// The base interface has its own table pointer, so its positions start again at 0 and are
// independent of the larger table. Changing the order here breaks callers that hold just an
// IBaseFileSystem pointer.
TEST(InterfaceSlots, BaseFileSystemTableHasEveryOperationInItsPosition) {
  // Size appears twice because its two overloads take separate entries: the one taking two strings
  // is at 6 and the one taking a file handle at 7. Both print the same name on failure, so the
  // expected number tells them apart. Open is cast to its three-string form for the same reason as
  // above.
  const Slot slots[] = {
      {"Read", SlotOf(&IBaseFileSystem::Read), 0},
      {"Write", SlotOf(&IBaseFileSystem::Write), 1},
      {"Open", SlotOf(static_cast<FsFileHandle_t (IBaseFileSystem::*)(const char*, const char*, const char*)>(&IBaseFileSystem::Open)), 2},
      {"Close", SlotOf(&IBaseFileSystem::Close), 3},
      {"Seek", SlotOf(&IBaseFileSystem::Seek), 4},
      {"Tell", SlotOf(&IBaseFileSystem::Tell), 5},
      {"Size", SlotOf(static_cast<unsigned (IBaseFileSystem::*)(const char*, const char*)>(&IBaseFileSystem::Size)), 6},
      {"Size", SlotOf(static_cast<unsigned (IBaseFileSystem::*)(FsFileHandle_t)>(&IBaseFileSystem::Size)), 7},
      {"Flush", SlotOf(&IBaseFileSystem::Flush), 8},
      {"PrefetchFile", SlotOf(&IBaseFileSystem::PrefetchFile), 9},
      {"FileExists", SlotOf(&IBaseFileSystem::FileExists), 10},
      {"IsFileWritable", SlotOf(&IBaseFileSystem::IsFileWritable), 11},
      {"SetFileWritable", SlotOf(&IBaseFileSystem::SetFileWritable), 12},
      {"GetFileTime", SlotOf(&IBaseFileSystem::GetFileTime), 13},
      {"ReadFileToBuffer", SlotOf(&IBaseFileSystem::ReadFileToBuffer), 14},
      {"WriteFileFromBuffer", SlotOf(&IBaseFileSystem::WriteFileFromBuffer), 15},
      {"ExtractZipToDirectory", SlotOf(&IBaseFileSystem::ExtractZipToDirectory), 16},
  };
  // Positions 0 to 16 make 17 rows, with both Size overloads counted.
  static_assert(sizeof(slots) / sizeof(slots[0]) == 17);
  for (const Slot& s : slots) EXPECT_EQ(s.actual, s.expected) << s.name;
}

}  // namespace
