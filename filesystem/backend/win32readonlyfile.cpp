#include "backend/win32readonlyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "backend/backend.h"
#include "core/hotpath.h"
#include "platform/posixdirectio.h"
#include "platform/posixnames.h"
#include "rung0/dbg.h"

namespace {

// Module-wide, written without a lock: concurrent writers store the same value,
// except that two concurrent halvings may each halve it.
std::atomic<int64_t> g_maxSingleRead{0};
std::atomic<CWin32ReadOnlyFile::ReadFunction> g_read{&pread};

// The system lacks the resources for a read this large (the Win32 "insufficient
// system resources" condition).
bool IsResourceShortage(int err) { return err == ENOMEM || err == ENOBUFS || err == EAGAIN; }

int64_t MaxSingleReadFor(int maxReadMiB) {
  int64_t v = g_maxSingleRead.load(std::memory_order_relaxed);
  if (v != 0) return v;
  // filesystem_max_stdio_read MiB, kept within [64 KiB, 1 GiB] so a piece is never
  // empty and the halving message's %d holds it.
  v = std::clamp<int64_t>(static_cast<int64_t>(maxReadMiB) * 1048576, CWin32ReadOnlyFile::kMinMaxRead, 1 << 30);
  int64_t expected = 0;
  g_maxSingleRead.compare_exchange_strong(expected, v, std::memory_order_relaxed);
  return g_maxSingleRead.load(std::memory_order_relaxed);
}

inline uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

int64_t CWin32ReadOnlyFile::MaxSingleRead() { return g_maxSingleRead.load(std::memory_order_relaxed); }
void CWin32ReadOnlyFile::ResetMaxSingleRead() { g_maxSingleRead.store(0); }
CWin32ReadOnlyFile::ReadFunction CWin32ReadOnlyFile::SetReadFunction(ReadFunction read) {
  return g_read.exchange(read ? read : &pread);
}

QFS_HOT void CWin32ReadOnlyFile::FS_fclose() {
  if (m_unbufferedFd >= 0) close(m_unbufferedFd);
  if (m_bufferedFd >= 0) close(m_bufferedFd);
  m_unbufferedFd = m_bufferedFd = -1;
}

int CWin32ReadOnlyFile::FS_fseek(int64_t offset, int origin) {
  switch (origin) {
    case 0: m_position = static_cast<uint64_t>(offset); return 0;
    case 1: m_position += static_cast<uint64_t>(offset); return 0;
    case 2: m_position = static_cast<uint64_t>(Size()) - static_cast<uint64_t>(offset); return 0;
    default: return -1;
  }
}

int64_t CWin32ReadOnlyFile::Size() {
  int64_t size = m_size.load(std::memory_order_relaxed);
  if (size >= 0) return size;
  struct stat st;
  size = fstat(m_bufferedFd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  m_size.store(size, std::memory_order_relaxed);
  return size;
}

bool CWin32ReadOnlyFile::FS_SetMode(bool text) { Error("Can't set mode, open a second file in right mode\n"); }

QFS_HOT int CWin32ReadOnlyFile::ReadAt(void* dest, int destSize, int count, uint64_t position) {
  if (count <= 0 || (m_unbufferedFd < 0 && m_bufferedFd < 0)) return 0;
  // A read-only file's size is the one it had when taken (FS_feof agrees): a read
  // at or past it ends without a system call.
  const int64_t knownSize = m_size.load(std::memory_order_relaxed);
  if (knownSize >= 0 && position >= static_cast<uint64_t>(knownSize)) return 0;
  if (destSize == -1) destSize = count;
  // The caller promises count <= destSize; a larger count is cut so that no
  // read (rounded up to the sector size) writes past the destination.
  if (destSize < count) {
    if (destSize <= 0) return 0;
    count = destSize;
  }
  // The usual read: the ordinary descriptor, in one piece.
  if (m_unbufferedFd < 0) {
    const int64_t maxRead = g_maxSingleRead.load(std::memory_order_relaxed);  // 0 before the first read
    if (maxRead != 0 && count <= maxRead) {
      const ssize_t n = g_read.load(std::memory_order_relaxed)(m_bufferedFd, dest, static_cast<size_t>(count),
                                                               static_cast<off_t>(position));
      if (n >= 0) {
        // Short: the read met the end of the file, which gives a size not taken yet.
        if (knownSize < 0 && n < count) {
          int64_t expected = -1;
          m_size.compare_exchange_strong(expected, static_cast<int64_t>(position) + n, std::memory_order_relaxed);
        }
        return static_cast<int>(n);
      }
      if (!RetryAfterFailure(errno, knownSize)) return 0;
    }
  }
  return ReadPlanned(dest, destSize, count, position, knownSize);
}

bool CWin32ReadOnlyFile::RetryAfterFailure(int err, int64_t knownSize) {
  if (err == EINTR) return true;
  if (err == EISDIR && knownSize < 0) {
    // Opened on the index's word that the name was a file, and it is a
    // directory now: nothing to read, as an empty file.
    m_size.store(0, std::memory_order_relaxed);
    return false;
  }
  const int64_t maxRead = g_maxSingleRead.load(std::memory_order_relaxed);
  if (IsResourceShortage(err) && maxRead > kMinMaxRead) {
    g_maxSingleRead.store(maxRead / 2, std::memory_order_relaxed);
    DevMsg("ERROR_NO_SYSTEM_RESOURCES: Reducing max read to %d bytes\n", static_cast<int>(maxRead / 2));
    return true;  // the same piece again
  }
  DevMsg("Unknown read error %d\n", err);
  return false;
}

int CWin32ReadOnlyFile::ReadPlanned(void* dest, int destSize, int count, uint64_t position, int64_t knownSize) {
  // The read plan: the descriptor, where the bytes land, the file offset and the
  // length. Default: the ordinary descriptor straight into the destination.
  int fd = m_bufferedFd;
  unsigned char* target = static_cast<unsigned char*>(dest);
  uint64_t offset = position;
  uint64_t length = static_cast<uint64_t>(count);
  uint64_t lead = 0;  // bounce buffer: bytes before the position
  bool bounce = false;
  alignas(16) unsigned char bounceArray[kBounceBufferSize];

  const uint64_t s = m_sectorSize;
  if (m_unbufferedFd >= 0) {
    if (reinterpret_cast<uintptr_t>(dest) % s == 0 && static_cast<uint64_t>(destSize) % s == 0 &&
        position % s == 0) {
      fd = m_unbufferedFd;
      length = RoundUp(length, s);  // lands inside destSize
    } else {
      const uint64_t alignedStart = position / s * s;
      lead = position - alignedStart;
      const uint64_t span = RoundUp(lead + static_cast<uint64_t>(count), s);
      if (s < static_cast<uint64_t>(kBounceBufferSize) && span <= kBounceBufferSize - s) {
        fd = m_unbufferedFd;
        target = reinterpret_cast<unsigned char*>(RoundUp(reinterpret_cast<uintptr_t>(bounceArray), s));
        offset = alignedStart;
        length = span;
        bounce = true;
      }
    }
  }
  const bool direct = fd == m_unbufferedFd;
  const ReadFunction readFn = g_read.load(std::memory_order_relaxed);

  uint64_t done = 0;
  while (done < length) {
    uint64_t piece = std::min<uint64_t>(length - done, static_cast<uint64_t>(MaxSingleReadFor(m_maxReadMiB)));
    if (direct && piece < length - done) piece = std::max<uint64_t>(piece / s * s, s);  // pieces stay aligned
    const ssize_t n = readFn(fd, target + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (RetryAfterFailure(errno, knownSize)) continue;
      return 0;
    }
    // Synchronous positional reads report the end of the file as a read of 0
    // bytes; a direct read that stops short of a sector boundary hit it as well.
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (direct && (offset + done) % s != 0) break;
    // A short read of a regular file stops at its end: asking again would only
    // return 0 at the cost of another system call.
    if (!direct && static_cast<uint64_t>(n) < piece) break;
  }
  // A size not taken yet is learnt from a read that met the end of the file (no
  // system call; what an fstat would have said at this moment).
  if (knownSize < 0 && !direct && done < length) {
    int64_t expected = -1;
    m_size.compare_exchange_strong(expected, static_cast<int64_t>(offset + done), std::memory_order_relaxed);
  }

  uint64_t result = done;
  if (bounce) {
    result = done > lead ? done - lead : 0;
    result = std::min<uint64_t>(result, static_cast<uint64_t>(count));
    if (result) memcpy(dest, target + lead, result);
  }
  result = std::min<uint64_t>(result, static_cast<uint64_t>(count));
  return static_cast<int>(result);
}

QFS_HOT int CWin32ReadOnlyFile::FS_fread(void* dest, int destSize, int count) {
  const int n = ReadAt(dest, destSize, count, m_position);
  m_position += static_cast<uint64_t>(n);
  return n;
}

int CWin32ReadOnlyFile::FS_ReadAt(void* dest, int destSize, int count, int64_t offset) {
  if (offset < 0) return -1;
  return ReadAt(dest, destSize, count, static_cast<uint64_t>(offset));
}

char* CWin32ReadOnlyFile::FS_fgets(char* dest, int destSize) {
  if (destSize <= 0 || FS_feof()) return nullptr;
  const uint64_t start = m_position;
  const int n = FS_fread(dest, destSize, destSize);
  if (n <= 0) return nullptr;
  const int end = std::min(n, destSize - 1);
  dest[end] = '\0';
  if (char* lf = static_cast<char*>(memchr(dest, '\n', static_cast<size_t>(end)))) lf[1] = '\0';
  m_position = start + strlen(dest);
  return dest;
}

CWin32ReadOnlyFile* FinishWin32ReadOnlyOpen(int fd, bool knownRegular, int64_t* size, const BackendOptions& options) {
  // A name the index knows as a regular file needs no fstat to be told from a
  // directory; its size then waits for its first need when the caller allows.
  int64_t fileSize = kBackendSizeDeferred;
  if (!knownRegular || !options.deferSize) {
    struct stat st;
    const bool statFailed = fstat(fd, &st) != 0;  // st is then unset
    if (statFailed || S_ISDIR(st.st_mode)) {
      const int err = statFailed ? errno : EISDIR;
      close(fd);
      errno = err;
      return nullptr;
    }
    fileSize = st.st_size;
  }
  // Unbuffered only where the file can be read directly; an alignment of 0 (or a
  // file system without O_DIRECT) leaves this file buffered.
  int direct = -1;
  unsigned sectorSize = 1;
  if (BackendUnbufferedIoSwitch() && options.unbufferedIo) {
    unsigned alignment = 0;
    direct = PlatformOpenDirect(fd, &alignment);
    if (direct >= 0) sectorSize = alignment;
  }
  return MakeWin32ReadOnlyFile(fd, direct, fileSize, sectorSize, size, options);
}
