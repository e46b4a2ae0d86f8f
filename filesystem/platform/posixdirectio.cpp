/*
 * Opens a second, O_DIRECT descriptor on an already open file, after working out the alignment its
 * reads need. An alignment of 0 stops the open with EINVAL; the process-wide probe setting, read
 * at each query, can force that 0.
 */
#include "platform/posixdirectio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {
std::atomic<PlatformDirectIoProbe> g_probe{PlatformDirectIoProbe::Auto};

bool IsPowerOfTwo(unsigned long v) { return v && !(v & (v - 1)); }
}  // namespace

void PlatformSetDirectIoProbe(PlatformDirectIoProbe probe) { g_probe.store(probe); }

unsigned PlatformDirectIoAlignment(int fd) {
  const PlatformDirectIoProbe probe = g_probe.load();
  if (probe == PlatformDirectIoProbe::Unsupported) return 0;
  struct statx stx;
  if (probe == PlatformDirectIoProbe::Auto && statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 &&
      (stx.stx_mask & STATX_DIOALIGN)) {
    if (stx.stx_dio_offset_align == 0) return 0;  // the file system cannot read this file directly
    // One value serves memory and offsets: 4 and 512 give 512.
    return std::max<unsigned>({1u, stx.stx_dio_mem_align, stx.stx_dio_offset_align});
  }
  struct stat st;
  // A block size of 1 MiB, say, fails the range test and gives 4096.
  if (fstat(fd, &st) == 0 && IsPowerOfTwo(static_cast<unsigned long>(st.st_blksize)) && st.st_blksize >= 512 &&
      st.st_blksize <= 65536) {
    return static_cast<unsigned>(st.st_blksize);
  }
  return 4096;
}

int PlatformOpenDirect(int fd, unsigned* alignment) {
  const unsigned a = PlatformDirectIoAlignment(fd);
  if (a == 0) {
    errno = EINVAL;
    return -1;
  }
  // Reopening through /proc keeps to the very file fd refers to.
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  // A new open, unlike dup, shares neither file offset nor status flags with fd, so O_DIRECT stays
  // off fd.
  const int direct = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (direct < 0) return -1;
  if (alignment) *alignment = a;
  return direct;
}
