// The backend operations of the file system (IFileSystem slots 113 to 131, the
// open/close wrappers of the core and the aligned read buffers of slots 84 to 86),
// as functions the file-system class calls directly.
//
// Names reach these functions already fixed by the file system (FixUpPath: '\\'
// separators, lower-cased relative part); the platform layer finds the real file
// (platform/posixnames.h). Settings are passed in, read by the caller from its
// console variables at every call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <new>

#include "backend/stdfilesystemfile.h"
#include "backend/stdiofile.h"
#include "backend/win32readonlyfile.h"
#include "platform/posixfind.h"
#include "platform/posixnames.h"

// The console variables the backend obeys, as they stand at the call.
struct BackendOptions {
  bool native = true;           // filesystem_native: "rb" tries CWin32ReadOnlyFile first
  int bufferSize = 0;           // filesystem_buffer_size: buffer of files opened for reading
  bool unbufferedIo = true;     // filesystem_unbuffered_io: with "-unbuffered_io", direct reads
  bool useOverlappedIo = true;  // filesystem_use_overlapped_io
  int maxStdioReadMiB = 16;     // filesystem_max_stdio_read: largest single native read (first read)
  // A native read-only file may leave its size to its first need (FS_Size, a seek
  // from the end, the end-of-file test) when the directory index vouches that the
  // name is a regular file: the open then costs one system call. The size out
  // pointer then receives kBackendSizeDeferred.
  bool deferSize = false;
  // Storage for a native read-only file object, for an opener that keeps the
  // file inside an object of its own (one allocation for both): called with the
  // object's size once the open has succeeded; null, or a null result, gives the
  // file an allocation of its own. A file made there is marked m_inPlace. Only a
  // native read-only file is ever made there (see PlacedReadOnlyFile).
  void* (*placeFile)(void* context, size_t size) = nullptr;
  void* placeContext = nullptr;
  // Length of the fixed name when its opener already knows it (0: measured).
  size_t fixedNameLength = 0;
};

// Stored through the size pointer of an open whose size is taken later.
constexpr int64_t kBackendSizeDeferred = -1;

// The native read-only file made from its open descriptor, in its opener's
// storage when given (BackendOptions::placeFile), its size stored through size.
inline CWin32ReadOnlyFile* MakeWin32ReadOnlyFile(int fd, int direct, int64_t fileSize, unsigned sectorSize,
                                                 int64_t* size, const BackendOptions& options) {
  if (size) *size = fileSize;
  void* storage = options.placeFile ? options.placeFile(options.placeContext, sizeof(CWin32ReadOnlyFile)) : nullptr;
  if (!storage)
    return new CWin32ReadOnlyFile(fd, direct, fileSize, sectorSize, options.useOverlappedIo, options.maxStdioReadMiB);
  auto* file = new (storage)
      CWin32ReadOnlyFile(fd, direct, fileSize, sectorSize, options.useOverlappedIo, options.maxStdioReadMiB);
  file->m_inPlace = true;
  return file;
}

// Buffer size given to files opened for writing.
constexpr unsigned kBackendWriteBufferSize = 32768;

// "-unbuffered_io": looked for once, on first need, as a case-insensitive
// substring of the whole command line; the answer holds for the rest of the run.
bool BackendUnbufferedIoSwitch();
// Replaces the answer (tests; a host that decides otherwise), or forgets it so
// that the next use looks at the command line again.
void BackendOverrideUnbufferedIoSwitch(bool on);
void BackendResetUnbufferedIoSwitch();

// The notices the backend gives the rest of the file system: the open-file
// registry and monitor, and the file tracker. The core installs one object; with
// none installed no notice is given. Whether a notice leads anywhere (tracking
// mode 0 disables the tracker's, the warning level the monitor's) is the
// receiver's decision. Called on whichever thread runs the operation.
class IBackendFileNotify {
 public:
  // BackendOpenFile, after a successful open: registry entry {file, copy of the
  // fixed name} and the "open" report (detail: the mode). fixedNameLength is the
  // name's length when known, else 0.
  virtual void OnBackendFileOpened(CStdFilesystemFile* file, const char* fixedName, const char* mode,
                                   size_t fixedNameLength) = 0;
  // BackendCloseFile, before the file is closed: the registry drops the entry and
  // reports the close (or the unknown-file-pointer message).
  virtual void OnBackendFileClosing(CStdFilesystemFile* file) = 0;
  // Slot 115, before closing: the tracker's NoteClose.
  virtual void OnBackendFclose(CStdFilesystemFile* file) = 0;
  // Slot 116, before seeking: the tracker's NoteSeek.
  virtual void OnBackendFseek(CStdFilesystemFile* file, int64_t offset, int origin) = 0;
  // Slot 119, after reading: the monitor's read report and the tracker's NoteRead
  // (destination, bytes read, bytes asked).
  virtual void OnBackendFread(CStdFilesystemFile* file, const void* dest, int bytesRead, int count) = 0;

 protected:
  ~IBackendFileNotify() = default;
};
// Installs the receiver (null: none); returns the previous one.
IBackendFileNotify* BackendSetFileNotify(IBackendFileNotify* notify);

// ---- IFileSystem slots 113 to 131 ---------------------------------------------
// Slot 113. Mode exactly "rb" with options.native tries CWin32ReadOnlyFile first,
// otherwise (and when that fails) a CStdioFile. flags are ignored. Null when
// neither can open the file; no message.
CStdFilesystemFile* BackendFopen(const char* fixedName, const char* mode, int flags, int64_t* size,
                                 const BackendOptions& options);
// Slot 115: notice, close, delete (a file made in place is only destroyed). Null
// is ignored.
void BackendFclose(CStdFilesystemFile* file);
// Slot 116: notice, then the file's seek.
int BackendFseek(CStdFilesystemFile* file, int64_t offset, int origin);
// Slot 119: the file's read, then the notice. Returns the file's result.
int BackendFread(void* dest, int destSize, int count, CStdFilesystemFile* file);
// A positional read (CStdFilesystemFile::FS_ReadAt) with the notices of a seek
// and a read; -1 when the file cannot read at an offset.
int BackendReadAt(void* dest, int destSize, int count, int64_t offset, CStdFilesystemFile* file);
// Slot 120.
int BackendFwrite(const void* src, int count, CStdFilesystemFile* file);
// Slots 114, 117, 118, 121 to 125 and 131 forward to the file's own operation of
// the same name; the file system calls those directly.

// Slot 126: clears *flag when given; -1 for a null path or a failed stat, else 0
// with the record filled (mode bits as on Windows, 64-bit size and times).
int BackendStat(const char* fixedPath, FsStat_t* st, bool* flag);
// Whether BackendStat of the path would succeed, answered without a stat where the
// platform layer can (see PlatformExists).
bool BackendExists(const char* fixedPath);
// Slot 127: -1 for a null path, else PlatformChmod (0x180 writable, 0x100 read-only).
int BackendChmod(const char* fixedPath, int pmode);
// Slots 128 to 130. Handles are those of posixfind.h, -1 for none.
intptr_t BackendFindFirstFile(const char* fixedPattern, FsFindData_t* data);
bool BackendFindNextFile(intptr_t handle, FsFindData_t* data);  // -1: false without a system call
bool BackendFindClose(intptr_t handle);

// ---- the core's wrappers ----------------------------------------------------------
// OpenBackendFile: BackendFopen, then the buffer size (mode starting with 'r':
// options.bufferSize, otherwise kBackendWriteBufferSize), then the opened notice.
CStdFilesystemFile* BackendOpenFile(const char* fixedName, const char* mode, int flags, int64_t* size,
                                    const BackendOptions& options);
// CloseBackendFile: null does nothing; the closing notice, then slot 115.
void BackendCloseFile(CStdFilesystemFile* file);
// The core's whole close of a native read-only file (which has no write that
// could fail): the descriptors are closed, then the closing and slot-115 notices
// are given, and the object is destroyed (deleted unless made in place). The
// same effects in the same order as the core's close and BackendCloseFile.
void BackendCloseReadOnlyFile(CWin32ReadOnlyFile* file);

// ---- slots 84 to 86: aligned read buffers -----------------------------------------
// What slots 84 and 85 need to know of a file handle (FsFileHandle_t); the file
// system fills it in. A null target stands for a null handle.
struct BackendAlignTarget {
  unsigned sectorSize = 1;     // the handle's sector size (its backend file's, or its pack's)
  bool inZipPack = false;      // the handle is an entry of a zip pack
  int64_t packDataOffset = 0;  // zip entry: the pack's base offset plus the entry's offset
  int64_t fileSize = 0;        // the handle's size
};
// Slot 84. The alignment is 1 unless a target is given and "-unbuffered_io" is on:
// then the sector size, falling back to 1 when it is 0 or a zip entry's data does
// not start on it. Stored through each non-null pointer; returns alignment > 1.
bool BackendGetIoAlignment(const BackendAlignTarget* target, unsigned* offsetAlign, unsigned* sizeAlign,
                           unsigned* bufferAlign);
// Slot 85. Without "-unbuffered_io" a plain allocation. With it: alignment 4, or
// the target's sector size; a size of 0 becomes the target's file size; a zip
// entry's offset is taken from the start of the pack's file. At an aligned offset
// the size is rounded up to the alignment and the block aligned to it; otherwise
// size bytes are allocated with the minimum alignment. Null when size < 0.
void* BackendAllocAlignedReadBuffer(const BackendAlignTarget* target, int size, int offset);
// Slot 86. Frees a slot-85 buffer (null is ignored).
void BackendFreeAlignedReadBuffer(void* buffer);

// The aligned allocator under slot 85: `alignment` (a power of two; smaller than
// a pointer counts as pointer-sized) from the host's allocator, with the raw
// allocation's address stored in the pointer-sized slot just before the result.
// Null when the alignment is not a power of two. Freed by BackendFreeAligned.
void* BackendAllocAligned(uint64_t size, unsigned alignment);
void BackendFreeAligned(void* buffer);
