// Operations whose subsystems are not built yet. Each answers neutrally (failure,
// nothing found, no work done) so that nothing here claims to work; an operation
// moves out of this file when its subsystem lands.
#include "core/basefilesystem.h"

namespace {
constexpr int kJobFailed = -1;
}

// Opening, reading and resolving files.
bool CBaseFileSystem::GetIoAlignment(FsFileHandle_t, unsigned* offsetAlign, unsigned* sizeAlign,
                                     unsigned* bufferAlign) {
  if (offsetAlign) *offsetAlign = 1;
  if (sizeAlign) *sizeAlign = 1;
  if (bufferAlign) *bufferAlign = 1;
  return false;
}
void* CBaseFileSystem::AllocAlignedReadBuffer(FsFileHandle_t, int, int) { return nullptr; }
void CBaseFileSystem::FreeAlignedReadBuffer(void*) {}

// Asynchronous I/O: no pool and no queue yet. Completing "all" therefore has
// nothing to finish.
int CBaseFileSystem::AsyncQueueReads(const FileAsyncRequest_t*, int, FsAsyncControl_t* controls) {
  (void)controls;
  return kJobFailed;
}
int CBaseFileSystem::AsyncQueueReadsTagged(const FileAsyncRequest_t*, int, const char*, int,
                                           FsAsyncControl_t*) {
  return kJobFailed;
}
int CBaseFileSystem::AsyncAppendData(const char*, const void*, int, bool, FsAsyncControl_t* control) {
  if (control) *control = nullptr;
  return kJobFailed;
}
int CBaseFileSystem::AsyncAppendFromFile(const char*, const char*, FsAsyncControl_t* control) {
  if (control) *control = nullptr;
  return kJobFailed;
}
int CBaseFileSystem::AsyncWriteData(const char*, const void*, int, bool, bool, FsAsyncControl_t* control) {
  if (control) *control = nullptr;
  return kJobFailed;
}
int CBaseFileSystem::AsyncWriteBuffer(const char*, CGrowableBuffer*, int, bool, bool, FsAsyncControl_t* control) {
  if (control) *control = nullptr;
  return kJobFailed;
}
void CBaseFileSystem::AsyncCompleteAll(int) {}
void CBaseFileSystem::AsyncCompleteAllWrites() {}
int CBaseFileSystem::AsyncCancelAll() { return 0; }
bool CBaseFileSystem::AsyncSuspendQueue() { return false; }
bool CBaseFileSystem::AsyncResumeQueue() { return false; }
void CBaseFileSystem::AsyncAddReadHandler(IAsyncReadHandler*) {}
void CBaseFileSystem::AsyncRemoveReadHandler(IAsyncReadHandler*) {}
int CBaseFileSystem::AsyncBeginRead(const char*, FsHeldFileHandle_t* held) {
  if (held) *held = FS_INVALID_HELD_FILE;
  return kJobFailed;
}
int CBaseFileSystem::AsyncEndRead(FsHeldFileHandle_t) { return kJobFailed; }
int CBaseFileSystem::AsyncComplete(FsAsyncControl_t, bool) { return kJobFailed; }
int CBaseFileSystem::AsyncQueryResult(FsAsyncControl_t, void** data, int* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  return kJobFailed;
}
int CBaseFileSystem::AsyncCancel(FsAsyncControl_t) { return kJobFailed; }
int CBaseFileSystem::AsyncQueryStatus(FsAsyncControl_t) { return kJobFailed; }
int CBaseFileSystem::AsyncChangePriority(FsAsyncControl_t, int) { return kJobFailed; }
void CBaseFileSystem::AsyncRetainControl(FsAsyncControl_t) {}
void CBaseFileSystem::AsyncReleaseControl(FsAsyncControl_t) {}

// In-memory files and file caches.
IFileCache* CBaseFileSystem::NewFileCache() { return nullptr; }
void CBaseFileSystem::QueueFilesIntoCache(IFileCache*, const char* const*, int, const char*) {}
bool CBaseFileSystem::FileCacheIsComplete(IFileCache*) { return true; }
void CBaseFileSystem::FreeFileCache(IFileCache*) {}
