// The zip archive object: builds archives of stored entries from buffers and
// files, saves them with optional alignment of every entry's data, and reads
// archives back from memory or disk. Operations are called by position: their
// order is part of the object's contract.
#pragma once

#include <cstdio>

class CGrowableBuffer;

// A native file: a POSIX descriptor on this platform; kInvalidZipFile for none.
using ZipFile_t = int;
constexpr ZipFile_t kInvalidZipFile = -1;

class IZip {
 public:
  // Empties the directory; a temporary spill file is deleted and made anew.
  virtual void ClearArchive() = 0;  // 0
  // Reads the whole file at `fullPath` and adds it as a binary entry; nothing when it cannot be read.
  virtual void AddDiskFile(const char* relativeName, const char* fullPath) = 0;  // 1
  virtual bool ContainsEntry(const char* name) = 0;  // 2
  // Reads an entry of an archive opened with OpenArchiveFile; text mode turns CR LF into LF and
  // terminates the bytes with a NUL.
  virtual bool ReadEntryFromHandle(ZipFile_t file, const char* name, bool text, CGrowableBuffer* dest) = 0;  // 3
  // Reads an entry whose bytes are held in memory (added, or parsed from a buffer).
  virtual bool ReadEntryFromMemory(const char* name, bool text, CGrowableBuffer* dest) = 0;  // 4
  virtual void DeleteEntry(const char* name) = 0;  // 5
  // Walks the directory: pass -1 for the first entry; returns the next id, -1 at the end, and
  // copies the entry's name (cut to nameSize) and size.
  virtual int NextEntryName(int previousId, char* name, int nameSize, int* size) = 0;  // 6
  virtual void ListEntries() = 0;  // 7: prints each name
  // Bytes a save would write with the current entries and alignment.
  virtual unsigned PredictSavedSize() = 0;  // 8
  // Adds or replaces an entry (name lower-cased); text stores each LF as CR LF.
  virtual void AddBufferEntry(const char* name, const void* data, int length, bool text) = 0;  // 9
  virtual void WriteToBuffer(CGrowableBuffer* buffer) = 0;  // 10
  virtual void WriteToStdioFile(FILE* file) = 0;  // 11
  virtual void WriteToNativeFile(ZipFile_t file) = 0;  // 12
  virtual void LoadFromBuffer(const void* data, int length) = 0;  // 13
  // Parses the archive at `path` (a file system path) and keeps it open for ReadEntryFromHandle;
  // kInvalidZipFile when it cannot be opened, is malformed or has a compressed entry.
  virtual ZipFile_t OpenArchiveFile(const char* path) = 0;  // 14
  // The alignment is kept only when aligned is true and it is a power of two (else 0).
  virtual void SetAlignment(bool aligned, bool compatibleFormat, int alignment) = 0;  // 15
  virtual int QueryAlignment() = 0;  // 16
  virtual void SetTargetBigEndian(bool bigEndian) = 0;  // 17
  virtual void EnableByteSwap(bool swap) = 0;  // 18
  virtual ~IZip() = default;  // 19

  // The factory: a new archive object, entered in the list of live ones. With a temporary
  // directory entry data is spilled to a file there as it is added ("" for the system's temporary
  // directory). sortByName orders entries by name (without case), otherwise by when their name was
  // first seen.
  static IZip* CreateZip(const char* tempDirectory, bool sortByName);
  static void ReleaseZip(IZip* zip);
  static int LiveZipCount();
};
