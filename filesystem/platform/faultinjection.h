// Injected I/O failures, for tests of how the file system reports them.
//
// While a plan is set, streams the backend opens (CStdioFile) are wrapped so that
// each of their system calls can be made to fail the way a full or failing disk
// makes them fail: the n-th write, flush or close with ENOSPC or EIO, a read with
// EIO, or a disk that holds only so many more bytes (the write that reaches the
// limit stores what fits, later ones fail with ENOSPC). Streams opened while no
// plan is set are plain C streams; the only cost then is one relaxed load at open,
// flush and close.
//
// These functions live in the module's static core and are not exported: only
// programs linked against the core (the unit tests) can set a plan.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

enum class PlatformFaultOp : int {
  Write = 0,  // a write system call of a stream (its buffer's flush included)
  Flush = 1,  // an explicit flush, or the one a close makes, that has bytes to write:
              // its first write system call fails and the stream drops its buffer
  Close = 2,  // the close of a stream's descriptor (it is closed all the same)
  Read = 3,   // a read system call of a stream, or PlatformFaultPread
};

// Sets the plan: the nth (from 1, counted from this call) operation of that kind
// fails with error; 0 leaves that kind alone. Calls add to the plan.
void PlatformInjectFault(PlatformFaultOp op, int nth, int error);
// A disk with room for `bytes` more bytes written through wrapped streams.
void PlatformInjectSpaceLimit(int64_t bytes);
// Forgets the plan; streams opened afterwards are plain again.
void PlatformClearFaults();
bool PlatformFaultsActive();

// The backend's side. With a plan set, replaces stream (opened with mode) by a
// wrapped stream over a duplicate of its descriptor, closing the original, and
// stores that descriptor through fd; otherwise returns stream unchanged. Null
// (with errno) when the wrapping fails; stream is closed then too.
FILE* PlatformFaultWrapStream(FILE* stream, const char* mode, int* fd);
// fflush and fclose that honour the Flush kind.
int PlatformFflush(FILE* stream);
int PlatformFclose(FILE* stream);
// pread that honours the Read kind (tests install it as a native file's reader).
ssize_t PlatformFaultPread(int fd, void* buffer, size_t count, off_t offset);
