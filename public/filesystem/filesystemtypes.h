// Records and handle types shared between the file-system module and its hosts.
// Layouts marked "interface" are part of the binary contract.
#pragma once

#include <cstdint>

constexpr int MAX_PATH = 260;

// An open file: points at the module's file handle object. Null means failure.
using FsFileHandle_t = void*;
// Index of a find record; -1 means none.
using FsFindHandle_t = int;
constexpr FsFindHandle_t FS_INVALID_FIND_HANDLE = -1;
// Low 16 bits: directory-part index + 1; high 16 bits: file-part index + 1; 0 = none.
using FsFileNameHandle_t = uint32_t;
// 16-bit index into the held-file table; 0xffff means no held file.
using FsHeldFileHandle_t = uint32_t;
constexpr FsHeldFileHandle_t FS_INVALID_HELD_FILE = 0xffff;

// An asynchronous job seen through the request API; holding one is holding a reference.
struct FsAsyncControlOpaque_t;
using FsAsyncControl_t = FsAsyncControlOpaque_t*;

// Where Seek counts from: the start, the position, the end.
enum FsSeekOrigin { FILESYSTEM_SEEK_HEAD = 0, FILESYSTEM_SEEK_CURRENT = 1, FILESYSTEM_SEEK_TAIL = 2 };

// Where InsertSearchPath adds: the head (searched first) or the tail.
enum SearchPathAddPosition { PATH_ADD_TO_HEAD = 0, PATH_ADD_TO_TAIL = 1 };

// Filter of ResolveFullPath and of search-path walks.
enum FsSearchPathFilter { FILTER_NONE = 0, FILTER_CULLPACK = 1, FILTER_CULLNONPACK = 2 };

// Messages of level L print while L <= the threshold (default 1).
enum FsWarningLevel {
  FILESYSTEM_WARNING = -1,        // misuse and failures
  FILESYSTEM_WARNING_QUIET = 0,
  FILESYSTEM_WARNING_REPORTUNCLOSED = 1,
  FILESYSTEM_WARNING_REPORTUSAGE = 2,
  FILESYSTEM_WARNING_REPORTALLACCESSES = 3,       // operation and close reports
  FILESYSTEM_WARNING_REPORTALLACCESSES_READ = 4,  // read reports
  FILESYSTEM_WARNING_REPORTALLACCESSES_READWRITE = 5,
  FILESYSTEM_WARNING_REPORTALLACCESSES_ASYNC = 6,
};

// Receives the warning text (SetWarningOutput).
using FsWarningOutput_t = void (*)(const char* text);
// Called for each file operation (AddOperationLogger): the name and what was done.
using FsOperationLogger_t = void (*)(const char* fileName, const char* accessText);
// Memory for whole-file reads: (file name, byte count) -> buffer.
using FsAllocFunc_t = void* (*)(const char* fileName, unsigned bytes);

// Counters of GetIoStatistics: reads made and bytes read.
struct FsIoStatistics_t {
  uint64_t reads;
  uint64_t bytesRead;
  uint32_t reserved;
};

// Stat record: the C runtime's record as the core reads it (mode bit 0x4000 marks a
// directory, 0x80 owner write). Sizes are 64-bit so that large archives stat correctly.
struct FsStat_t {
  uint32_t mode;
  int64_t size;
  int64_t accessTime;
  int64_t modifyTime;
  int64_t changeTime;
};
constexpr uint32_t FS_STAT_DIRECTORY = 0x4000;
constexpr uint32_t FS_STAT_OWNER_WRITE = 0x80;

// Find record: attribute word (bit 0x10 = directory) and the bare name.
struct FsFindData_t {
  uint32_t dwFileAttributes;
  char cFileName[MAX_PATH];
};
constexpr uint32_t FS_FILE_ATTRIBUTE_DIRECTORY = 0x10;

// Hash report (interface: 36 bytes, little-endian, no padding).
#pragma pack(push, 1)
struct FsFileHash_t {
  int32_t kind;         // 0 none, 1 complete, 2 partial
  uint32_t lengthOrCrc;  // kind 1: bytes hashed; kind 2: CRC-32 of the access pattern
  uint8_t md5[16];
  int32_t byteCount;
  int32_t packId;
  int32_t archiveIndex;
};
// One entry of the tracked-file list (interface: 560 bytes).
struct FsTrackedFileReport_t {
  char pathId[MAX_PATH];
  char fileName[MAX_PATH];
  int32_t subOffset;
  FsFileHash_t hash;
};
#pragma pack(pop)
static_assert(sizeof(FsFileHash_t) == 36);
static_assert(sizeof(FsTrackedFileReport_t) == 560);

// Types whose definitions belong to other headers of the contract.
struct FileAsyncRequest_t;
class CGrowableBuffer;
class KeyValues;
class IFileWhitelist;
class IFileList;
class IAsyncReadHandler;
class CMemoryFileBacking;
class IFileCache;
