// The native read-only backend file: binary reads at explicit 64-bit offsets
// (pread), never moving a shared file pointer.
//
// In unbuffered mode ("-unbuffered_io" with filesystem_unbuffered_io) a second
// descriptor reads past the page cache (O_DIRECT). Its sector size is the file's
// own direct-I/O alignment; offsets, lengths and buffer addresses of its reads
// are multiples of it. A read that is aligned goes straight into the caller's
// buffer (length rounded up inside the destination size); a small misaligned one
// goes through a 32 KiB bounce buffer on the stack; a larger misaligned one takes
// the ordinary descriptor. Reads are split at the module-wide maximum single
// read (filesystem_max_stdio_read MiB, taken at the first read), halved down to
// 64 KiB whenever the system reports it lacks the resources for a read.
//
// One thread uses an object at a time; it has no lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "backend/stdfilesystemfile.h"

struct BackendOptions;

class CWin32ReadOnlyFile final : public CStdFilesystemFile {
 public:
  static constexpr int kBounceBufferSize = 32768;
  static constexpr int64_t kMinMaxRead = 65536;

  // Takes ownership of the descriptors (unbufferedFd may be -1). A size of
  // kBackendSizeDeferred (-1) is taken when first needed.
  CWin32ReadOnlyFile(int bufferedFd, int unbufferedFd, int64_t size, unsigned sectorSize, bool overlapped,
                     int maxReadMiB)
      : m_size(size),
        m_unbufferedFd(unbufferedFd),
        m_bufferedFd(bufferedFd),
        m_sectorSize(sectorSize ? sectorSize : 1),
        m_overlapped(overlapped),
        m_maxReadMiB(maxReadMiB) {}
  // Closes what FS_fclose did not (in line: after a close there is nothing left).
  ~CWin32ReadOnlyFile() override {
    if (m_bufferedFd >= 0 || m_unbufferedFd >= 0) FS_fclose();
  }
  CWin32ReadOnlyFile(const CWin32ReadOnlyFile&) = delete;
  CWin32ReadOnlyFile& operator=(const CWin32ReadOnlyFile&) = delete;

  void FS_SetBufferSize(unsigned size) override {}
  void FS_fclose() override;
  // 0: position := offset; 1: position += offset; 2: position := size - offset.
  int FS_fseek(int64_t offset, int origin) override;
  long FS_ftell() override { return static_cast<uint32_t>(m_position); }  // the low 32 bits
  int FS_feof() override { return m_position >= static_cast<uint64_t>(Size()) ? 1 : 0; }
  int FS_fread(void* dest, int destSize, int count) override;
  // Reads at an explicit offset without moving the position; safe on several
  // threads at once (each read plans into its own stack buffers).
  int FS_ReadAt(void* dest, int destSize, int count, int64_t offset) override;
  int FS_fwrite(const void* src, int count) override { return 0; }
  bool FS_SetMode(bool text) override;  // fatal: such files open as stdio files
  int FS_vfprintf(const char* format, va_list args) override { return 0; }
  int FS_ferror() override { return 0; }
  int FS_fflush() override { return 0; }
  char* FS_fgets(char* dest, int destSize) override;
  unsigned FS_SectorSize() override { return m_sectorSize; }
  int64_t FS_Size() override { return Size(); }

  bool IsUnbuffered() const { return m_unbufferedFd >= 0; }
  bool IsOverlapped() const { return m_overlapped; }
  uint64_t Position() const { return m_position; }
  // The size taken at open, or (opened with a deferred size) at the first need:
  // an fstat, unless a read already met the end of the file. 0 for what turns out
  // not to be a regular file.
  int64_t Size();

  // The module-wide maximum single read in bytes; 0 before the first read.
  static int64_t MaxSingleRead();
  // Test seams: forget the maximum single read (the next read takes it afresh),
  // and replace the positional read (null restores pread).
  using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t count, off_t offset);
  static void ResetMaxSingleRead();
  static ReadFunction SetReadFunction(ReadFunction read);

 private:
  int ReadAt(void* dest, int destSize, int count, uint64_t position);
  // The read plan for any read (direct or bounced pieces included); ReadAt takes
  // the usual one-piece read of the ordinary descriptor itself.
  int ReadPlanned(void* dest, int destSize, int count, uint64_t position, int64_t knownSize);
  // After a failed read (err): true to ask again, false to end the read with 0.
  bool RetryAfterFailure(int err, int64_t knownSize);

  uint64_t m_position = 0;
  // -1 until known (deferred). Atomic because FS_ReadAt may run on several
  // threads and learns the size when it meets the end of the file.
  std::atomic<int64_t> m_size;
  int m_unbufferedFd;
  int m_bufferedFd;
  unsigned m_sectorSize;  // at least 1
  bool m_overlapped;
  int m_maxReadMiB;  // filesystem_max_stdio_read when opened; used by the first read
};

// A backend file made in its opener's storage (BackendOptions::placeFile) as the
// native read-only file it always is there; null for any other file.
inline CWin32ReadOnlyFile* PlacedReadOnlyFile(CStdFilesystemFile* file) {
  return file->m_inPlace ? static_cast<CWin32ReadOnlyFile*>(file) : nullptr;
}

// Opens `name` (mode "rb"): null when it cannot be opened or is a directory. The
// size is stored through size when given.
CWin32ReadOnlyFile* OpenWin32ReadOnlyFile(const char* name, const char* mode, int64_t* size,
                                          const BackendOptions& options);
// The rest of that open once the name is open as fd (its common case is in line
// in the backend's open, see backend.cpp): the size, when it is taken now (fstat,
// which also refuses a directory), and the direct descriptor of unbuffered mode.
// Closes fd when it fails.
CWin32ReadOnlyFile* FinishWin32ReadOnlyOpen(int fd, bool knownRegular, int64_t* size, const BackendOptions& options);
