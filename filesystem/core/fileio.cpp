// Operations on open file handles and the whole-file helpers built on them.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "backend/stdfilesystemfile.h"
#include "core/basefilesystem.h"
#include "core/filehandle.h"
#include "core/hotpath.h"
#include "rung0/memalloc.h"
#include "rung1/growablebuffer.h"

namespace {

CFileHandle* AsHandle(FsFileHandle_t file) { return static_cast<CFileHandle*>(file); }

// The file name ReadFileToBuffer hands to ReadIntoBuffer's allocator call.
thread_local const char* t_readFileName = nullptr;

}  // namespace

QFS_HOT int CBaseFileSystem::ReadBounded(void* output, int destSize, int count, FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Read NULL file handle!\n");
    return 0;
  }
  if (count < 0) return 0;
  return handle->Read(output, destSize, count);
}

QFS_HOT int CBaseFileSystem::Read(void* output, int count, FsFileHandle_t file) {
  return ReadBounded(output, count, count, file);
}

int CBaseFileSystem::Write(const void* input, int count, FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Write NULL file handle!\n");
    return 0;
  }
  // CFileHandle::Write makes the same test and returns 0 silently; repeating it here is what gives
  // the caller a warning.
  if (handle->IsPackedStoreFile() || !handle->IsBackendFile()) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Write NULL file pointer inside valid file handle!\n");
    return 0;
  }
  return handle->Write(input, count);
}

QFS_HOT void CBaseFileSystem::Close(FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Close NULL file handle!\n");
    return;
  }
  // Runs the virtual destructor, which closes whatever is behind the handle; a write failure found
  // at that close is not returned, so a caller who needs it must call CloseBackendFile first, as
  // WriteFileFromBuffer does.
  delete handle;
}

void CBaseFileSystem::Seek(FsFileHandle_t file, int offset, FsSeekOrigin origin) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "Tried to Seek NULL file handle!\n");
    return;
  }
  handle->Seek(offset, origin);
}

unsigned CBaseFileSystem::Tell(FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Tell NULL file handle!\n");
    return 0;
  }
  return static_cast<unsigned>(handle->Tell());
}

unsigned CBaseFileSystem::Size(FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Size NULL file handle!\n");
    return 0;
  }
  return static_cast<unsigned>(handle->Size());
}

unsigned CBaseFileSystem::Size(const char* fileName, const char* pathId) {
  if (!fileName || !*fileName) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Size NULL filename!\n");
    return 0;
  }
  // Each call opens and closes the file, and a file that cannot be opened gives 0 just as an empty
  // one does.
  FsFileHandle_t file = Open(fileName, "rb", pathId);
  if (!file) return 0;
  unsigned size = Size(file);
  Close(file);
  return size;
}

void CBaseFileSystem::Flush(FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Flush NULL file handle!\n");
    return;
  }
  // Flush answers nothing: a failure (now or of an earlier write) shows in the
  // handle's error state (IsOk) and as a warning.
  if (handle->Flush() != 0 && handle->IsBackendFile())
    Diagnostics().ReportWriteFailure(handle->m_backendFile, "Flush", handle->m_backendFile->FS_WriteError());
}

void CBaseFileSystem::SetBufferSize(FsFileHandle_t file, unsigned bytes) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to SetBufferSize NULL file handle!\n");
    return;
  }
  handle->SetBufferSize(bytes);
}

bool CBaseFileSystem::IsOk(FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to IsOk NULL file handle!\n");
    return false;
  }
  if (handle->IsPackedStoreFile()) return true;
  if (handle->IsBackendFile()) {
    if (handle->m_magic != FILEHANDLE_MAGIC_LIVE) return false;
    return FS_ferror(handle->m_backendFile) == 0;
  }
  if (!handle->IsPackEntry() && !handle->IsMemoryFile()) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to IsOk NULL file pointer inside valid file handle!\n");
    return false;
  }
  return handle->m_magic == FILEHANDLE_MAGIC_LIVE;
}

bool CBaseFileSystem::EndOfFile(FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to EndOfFile NULL file handle!\n");
    return true;
  }
  return handle->EndOfFile();
}

char* CBaseFileSystem::ReadLine(char* dest, int maxChars, FsFileHandle_t file) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to ReadLine NULL file handle!\n");
    return nullptr;
  }
  AddIoStatistics(1, 0);
  // Text-mode zip and memory entries read as backend text streams do: CR LF is
  // LF, a CR before any other byte or at the end stays (the byte after it is
  // given back for the next read).
  const bool textMode = handle->m_openKind == FH_OPEN_ZIP_TEXT || handle->m_openKind == FH_OPEN_MEMORY_TEXT;
  int i = 0;
  // Bytes are read one at a time, with one byte of room held back for the terminator; the -1 tells
  // Read that the destination size is unknown.
  while (i < maxChars - 1) {
    if (handle->Read(dest + i, -1, 1) < 1) break;
    // The bytes a, CR, LF, b store a and LF and leave b for the next call; with a, CR, b the b is
    // read, found not to be LF and stepped back over, so the CR stays.
    if (textMode && dest[i] == '\r') {
      char next;
      if (handle->Read(&next, -1, 1) == 1) {
        if (next == '\n')
          dest[i] = '\n';
        else
          handle->Seek(-1, FILESYSTEM_SEEK_CURRENT);
      }
    }
    if (dest[i] == '\n') {
      ++i;
      break;
    }
    // A null byte ends the line as LF does: the bytes a, 0, b give a and LF now, and b on the next
    // call.
    if (dest[i] == '\0') {
      dest[i++] = '\n';
      break;
    }
    ++i;
  }
  // With maxChars of 0 or less the loop never runs and nothing is written; with 1 dest gets only
  // the terminator. Both return null.
  if (i < maxChars) dest[i] = '\0';
  AddIoStatistics(0, static_cast<uint32_t>(i));
  return i > 0 ? dest : nullptr;
}

int CBaseFileSystem::FPrintf(FsFileHandle_t file, const char* format, ...) {
  CFileHandle* handle = AsHandle(file);
  if (!handle) {
    PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to FPrintf NULL file handle!\n");
    return 0;
  }
  // At most 65,535 characters are written; longer text is cut there. Short text
  // is formatted on the stack, longer text again into a block of its length.
  constexpr int kMaxLength = 65535;
  char local[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy, taken before it.
  va_copy(again, args);
  int length = vsnprintf(local, sizeof(local), format, args);
  va_end(args);
  // vsnprintf returns the full length even when it cuts: 1023 characters fit with their
  // terminator, 1024 need the second pass.
  if (length < static_cast<int>(sizeof(local))) {
    va_end(again);
    return length < 0 ? 0 : Write(local, length, file);
  }
  if (length > kMaxLength) length = kMaxLength;
  std::unique_ptr<char[]> text(new (std::nothrow) char[length + 1]);
  // The bound of length + 1 does the cutting: text of 100,000 characters yields 65,535 and a
  // terminator, which is not written to the file.
  if (text) vsnprintf(text.get(), length + 1, format, again);
  va_end(again);
  return text ? Write(text.get(), length, file) : 0;
}

bool CBaseFileSystem::PrefetchFile(const char* fileName, const char* pathId) {
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&fileName, &pathId, idScratch);
  FsFileHandle_t file = Open(fileName, "rb", pathId);
  if (!file) return false;
  char buffer[16384];
  // The bytes are thrown away; a short read ends the loop, so a file of 40,000 bytes takes reads
  // of 16384, 16384 and 7232. The result tells only that the file could be opened.
  while (Read(buffer, sizeof(buffer), file) == static_cast<int>(sizeof(buffer))) {
  }
  Close(file);
  return true;
}

// Returns the bytes read, or 0 on failure. A null *buffer is filled with a new block that passes
// to the caller, even when the read then falls short.
int CBaseFileSystem::ReadWholeFile(const char* fileName, const char* pathId, void** buffer, bool nullTerminate,
                                   bool alignedAlloc, int maxBytes, int startingByte, FsAllocFunc_t alloc) {
  FsFileHandle_t file = Open(fileName, "rb", pathId);
  if (!file) return 0;
  SetBufferSize(file, 0);

  int n = static_cast<int>(Size(file));
  if (maxBytes > 0) {
    if (maxBytes < n) n = maxBytes;
    if (nullTerminate) --n;  // the terminator counts inside the maximum
  }
  // An empty file, or a size that turns negative as an int, leaves here before any allocation, so
  // *buffer stays as the caller passed it and no terminator is written.
  if (n <= 0) {
    Close(file);
    return 0;
  }

  // A caller's buffer holds the maximum asked for, or with no maximum the whole
  // file: its size is then unknown to the read (-1), not 0.
  int destSize = maxBytes > 0 ? maxBytes : -1;
  if (!*buffer) {
    const int bytes = n + (nullTerminate ? 1 : 0);
    destSize = bytes;
    if (alloc) {
      *buffer = alloc(fileName, static_cast<unsigned>(bytes));
    } else if (!alignedAlloc) {
      *buffer = g_pMemAlloc->Alloc(static_cast<size_t>(bytes));
    } else {
      *buffer = AllocAlignedReadBuffer(file, bytes, 0);
      unsigned sizeAlign = 1;
      if (GetIoAlignment(file, nullptr, &sizeAlign, nullptr) && sizeAlign > 1)
        destSize = static_cast<int>((static_cast<unsigned>(bytes) + sizeAlign - 1) / sizeAlign * sizeAlign);
    }
    if (!*buffer) {
      Close(file);
      return 0;
    }
  }
  if (startingByte != 0) Seek(file, startingByte, FILESYSTEM_SEEK_HEAD);
  const int got = ReadBounded(*buffer, destSize, n, file);
  if (nullTerminate) static_cast<char*>(*buffer)[n] = '\0';
  Close(file);
  return got;
}

bool CBaseFileSystem::ReadFileToBuffer(const char* fileName, const char* pathId, CGrowableBuffer* buffer,
                                       int maxBytes, int startingByte, FsAllocFunc_t alloc) {
  const char* mode = buffer->IsText() && !buffer->ContainsCRLF() ? "rt" : "rb";
  FsFileHandle_t file = Open(fileName, mode, pathId);
  if (!file) return false;
  if (startingByte != 0) Seek(file, startingByte, FILESYSTEM_SEEK_HEAD);
  // ReadIntoBuffer knows only the handle, while the allocator wants a name; the thread-local
  // carries it there, and the reset after the call keeps the pointer from outliving fileName.
  if (alloc) t_readFileName = fileName;
  const bool result = ReadIntoBuffer(file, buffer, maxBytes, alloc);
  t_readFileName = nullptr;
  Close(file);
  return result;
}

bool CBaseFileSystem::ReadIntoBuffer(FsFileHandle_t file, CGrowableBuffer* buffer, int maxBytes,
                                     FsAllocFunc_t alloc) {
  SetBufferSize(file, 0);
  int n = static_cast<int>(Size(file));
  // An empty file is a success and needs no buffer, so alloc is not called; reading 0 bytes from a
  // file that is not empty returns false at the end.
  if (n == 0) return true;
  if (maxBytes > 0 && maxBytes < n) n = maxBytes;
  const int start = static_cast<int>(Tell(file));

  int readCount = n;
  int skip = 0;
  int extra = 0;         // bytes before the requested position read for alignment
  unsigned sizeAlign = 1;  // the aligned case: reads cover whole sectors
  // An alloc block is asked for with exactly n bytes, which leaves no space for the padding and
  // sector rounding of the other branch; text and external buffers are read without them too.
  if ((buffer->IsText() && !buffer->ContainsCRLF()) || buffer->IsExternallyAllocated() || alloc) {
    if (alloc) {
      void* memory = alloc(t_readFileName, static_cast<unsigned>(n));
      if (!memory) return false;
      buffer->SetExternalBuffer(memory, n, 0, buffer->GetFlags() & ~CGrowableBuffer::READ_ONLY);
    } else if (!buffer->EnsureCapacity(n)) {
      return false;
    }
  } else {
    unsigned offsetAlign = 1, bufferAlign = 1;
    // Padding in front is possible only while the buffer is empty, since bytes already there would
    // have to move.
    if (buffer->TellGet() == 0 && buffer->TellPut() == 0 && start % 4 == 0 &&
        GetIoAlignment(file, &offsetAlign, &sizeAlign, &bufferAlign)) {
      // For start 1000, n 3000 and all alignments 512, extra is 488: the read starts at 512 and
      // covers 3488 bytes, which round up to 3584, and with bufferAlign added room is 4096.
      extra = static_cast<int>(static_cast<unsigned>(start) % offsetAlign);
      if (extra != 0) Seek(file, -extra, FILESYSTEM_SEEK_CURRENT);
      readCount = n + extra;
      const int room =
          static_cast<int>((static_cast<unsigned>(readCount) + sizeAlign - 1) / sizeAlign * sizeAlign + bufferAlign);
      if (!buffer->EnsureCapacity(room)) return false;
      // Land the read on an address that is a multiple of the buffer alignment.
      const uintptr_t base = reinterpret_cast<uintptr_t>(buffer->Base());
      // The base is taken after EnsureCapacity, which may move the block. If it lies 16 past a
      // multiple of 512, pad is 496 and skip 984; pad stays below bufferAlign, so the room added
      // above covers it.
      const int pad = static_cast<int>((bufferAlign - base % bufferAlign) % bufferAlign);
      buffer->SeekPut(pad);
      skip = pad + extra;
    } else if (!buffer->EnsureCapacity(n)) {
      return false;
    }
  }

  // The room given to the read is whole sectors, so that it may go straight into
  // the buffer with direct I/O.
  int room = buffer->RemainingRoom();
  // In that example a capacity of 4096 less the pad of 496 leaves 3600, cut to 3584, still enough
  // for the 3488 bytes.
  room -= static_cast<int>(static_cast<unsigned>(room) % sizeAlign);
  const int got = ReadBounded(buffer->PutPointer(), room, readCount, file);
  buffer->SeekPut(buffer->TellPut() + got);
  // Readers of the buffer start past the padding and the extra bytes, at the byte the file
  // position pointed to on entry.
  if (skip) buffer->SeekGet(skip);
  // extra is taken off because got includes it: 1000 + 3488 - 488 puts the file at 4000, just
  // after the n bytes asked for.
  Seek(file, start + got - extra, FILESYSTEM_SEEK_HEAD);
  return got != 0;
}

bool CBaseFileSystem::WriteFileFromBuffer(const char* fileName, const char* pathId, CGrowableBuffer* buffer) {
  const char* mode = buffer->IsText() && !buffer->ContainsCRLF() ? "wt" : "wb";
  FsFileHandle_t file = Open(fileName, mode, pathId);
  if (!file) return false;
  const int written = Write(buffer->Base(), buffer->TellPut(), file);
  // The close writes out what the stream still buffers: only a close without a
  // failure proves the bytes reached the file.
  const bool closed = AsHandle(file)->CloseBackendFile();
  // The backend file is already closed, so this only destroys the handle.
  Close(file);
  return closed && written == buffer->TellPut();
}
