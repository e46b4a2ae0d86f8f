// Write, write-file and append-file jobs, and the write and append routines they
// run. Every one is built with Low priority, marks itself serial (JF_SERIAL) and
// counts in g_nLiveAsyncWriteJobs while it exists.
#pragma once

#include "async/fileasyncjob.h"

class CBaseFileSystem;
class CGrowableBuffer;

// Writes bytes to name ("ab+" with append, else "wb") on an unbuffered handle;
// frees data with the module allocator when freeData is set. Failed when the file
// cannot be opened or takes fewer bytes than given; otherwise Done.
FsJobStatus AsyncWriteRoutine(CBaseFileSystem* fs, const char* name, const void* data, int bytes, bool freeData,
                              bool append);
// Appends the whole of source to destination through one 128 KiB buffer, both
// unbuffered. Invalid when either cannot be opened; Failed when the copy stops
// short; otherwise Done.
FsJobStatus AsyncAppendRoutine(CBaseFileSystem* fs, const char* destination, const char* source);

class CFileAsyncWriteJob : public CFileAsyncJob {
 public:
  // Copies name (separators unchanged). With freeMemory the job frees data after
  // its run, or when aborted with discard.
  CFileAsyncWriteJob(CBaseFileSystem* fs, const char* name, const void* data, int bytes, bool freeMemory,
                     bool append);

  const char* Describe() override { return m_pszFileName; }
  bool IsWriteJob() override { return true; }

 protected:
  ~CFileAsyncWriteJob() override;
  FsJobStatus RunJob() override;
  void CleanupJob() override;

  CBaseFileSystem* m_fs;
  bool m_bFreeMemory;
  char* m_pszFileName;
  const void* m_pData;
  int m_nBytes;
  bool m_bAppend;
};

class CFileAsyncWriteFileJob final : public CFileAsyncWriteJob {
 public:
  // Writes the buffer's memory. With freeMemory the job owns the buffer object
  // (a heap object): it frees its memory, unless the buffer merely wraps memory
  // it does not own, and deletes it.
  CFileAsyncWriteFileJob(CBaseFileSystem* fs, const char* name, CGrowableBuffer* buffer, int bytes,
                         bool freeMemory, bool append);

 protected:
  void CleanupJob() override;

 private:
  CGrowableBuffer* m_pBuffer;
};

class CFileAsyncAppendFileJob final : public CFileAsyncJob {
 public:
  // Copies both names with every separator turned into '\\'.
  CFileAsyncAppendFileJob(CBaseFileSystem* fs, const char* destination, const char* source);

  const char* Describe() override { return m_pszDestination; }
  bool IsWriteJob() override { return true; }

 protected:
  ~CFileAsyncAppendFileJob() override;
  FsJobStatus RunJob() override;

 private:
  CBaseFileSystem* m_fs;
  char* m_pszDestination;
  char* m_pszSource;
};
