// Asynchronous reads: the request record a host fills in, its flags and callbacks,
// and the read handlers a host may register to take requests over. Layouts and
// slot orders here are part of the binary contract.
#pragma once

#include <cstdint>

#include "filesystem/filesystemtypes.h"
#include "qstdlib/jobthread.h"

// Bits of FileAsyncRequest_t::flags.
enum FsAsyncRequestFlags : uint32_t {
  // A buffer the file system allocated is handed to the caller, not freed after
  // the callback. Free it with IFileSystem::FreeAlignedReadBuffer (or with the
  // module allocator when the request's allocator made it).
  AsyncFlag_KeepAllocatedBuffer = 0x1,
  // The caller's own buffer (data) is freed with the module allocator after the callback.
  AsyncFlag_FreeCallerBuffer = 0x2,
  // The read runs on the calling thread before the call returns.
  AsyncFlag_Synchronous = 0x4,
  // A zero byte follows the bytes read. An allocated buffer gets the room; a
  // caller's buffer must have one byte more than the bytes wanted.
  AsyncFlag_NullTerminate = 0x8,
};

// (the request by address, bytes read, status). The request is the job's copy;
// when the file system allocated the buffer its data points at that buffer.
using FsAsyncCallback_t = void (*)(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status);
// (file name, size in bytes, reserved: always 0) -> the buffer to read into.
using FsAsyncAllocator_t = void* (*)(const char* fileName, int bytes, uint32_t reserved);

// One read (interface record; fields in this order).
struct FileAsyncRequest_t {
  const char* fileName = nullptr;  // resolved through the search paths unless absolute
  void* data = nullptr;            // destination, or null: the file system allocates
  int32_t offset = 0;              // must not be negative
  int32_t bytes = 0;               // 0: to the end of the file; negative: a size query
  FsAsyncCallback_t callback = nullptr;
  void* context = nullptr;
  int32_t priority = 0;  // 0 normal, negative low, positive high
  uint32_t flags = 0;    // FsAsyncRequestFlags
  const char* pathId = nullptr;
  FsHeldFileHandle_t heldFile = FS_INVALID_HELD_FILE;
  FsAsyncAllocator_t allocator = nullptr;
};

// An outside object that may take read requests over. Slots in this order.
class IAsyncReadHandler {
 public:
  // 0 accepts the request: the handler then reads it and completes it by calling
  // request->callback(request, bytesRead, status). *requestHandle is the
  // handler's own name for the request, passed back to FinishRequest.
  virtual int OfferRequest(FileAsyncRequest_t* request, uint32_t* requestHandle, IThreadPool* pool) = 0;
  // Carries out or finishes the accepted request on the calling thread; non-zero
  // means failure.
  virtual int FinishRequest(uint32_t requestHandle) = 0;

 protected:
  ~IAsyncReadHandler() = default;
};
