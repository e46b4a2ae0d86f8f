#include "platform/faultinjection.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kKinds = 4;

// The plan. Counters count every operation of their kind since the plan was set.
std::atomic<bool> g_active{false};
std::atomic<int> g_nth[kKinds];
std::atomic<int> g_error[kKinds];
std::atomic<int> g_count[kKinds];
std::atomic<int64_t> g_spaceLeft{-1};  // -1: no limit

// Set by a flush that is to fail, for the first write system call it makes.
thread_local int t_failFlushWrite = 0;

// The error the operation is to fail with, or 0.
int Due(PlatformFaultOp op) {
  const int k = static_cast<int>(op);
  const int nth = g_nth[k].load();
  const int count = g_count[k].fetch_add(1) + 1;
  return nth > 0 && count == nth ? g_error[k].load() : 0;
}

struct Cookie {
  int fd;
};

ssize_t CookieRead(void* cookie, char* buffer, size_t size) {
  if (const int err = Due(PlatformFaultOp::Read)) {
    errno = err;
    return -1;
  }
  ssize_t n;
  do {
    n = read(static_cast<Cookie*>(cookie)->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Like the C library's own file write: write system calls until everything is
// written or one fails; returns what was written (short on failure, errno set).
ssize_t CookieWrite(void* cookie, const char* buffer, size_t size) {
  const int fd = static_cast<Cookie*>(cookie)->fd;
  size_t done = 0;
  while (done < size) {
    int err = t_failFlushWrite;
    t_failFlushWrite = 0;
    if (const int planned = Due(PlatformFaultOp::Write)) err = planned;
    size_t piece = size - done;
    const int64_t left = g_spaceLeft.load();
    if (!err && left == 0) err = ENOSPC;
    if (err) {
      errno = err;
      break;
    }
    if (left > 0 && piece > static_cast<uint64_t>(left)) piece = static_cast<size_t>(left);
    const ssize_t n = write(fd, buffer + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (left > 0) g_spaceLeft.fetch_sub(n);
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int CookieSeek(void* cookie, off64_t* position, int whence) {
  const off_t r = lseek(static_cast<Cookie*>(cookie)->fd, static_cast<off_t>(*position), whence);
  if (r < 0) return -1;
  *position = r;
  return 0;
}

int CookieClose(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  const int err = Due(PlatformFaultOp::Close);
  int r = close(c->fd);
  delete c;
  if (err) {
    errno = err;
    r = -1;
  }
  return r;
}

// A flush of stream that has bytes to write counts as one Flush operation.
void ArmFlush(FILE* stream) {
  if (__fpending(stream) == 0) return;
  t_failFlushWrite = Due(PlatformFaultOp::Flush);
}

}  // namespace

void PlatformInjectFault(PlatformFaultOp op, int nth, int error) {
  const int k = static_cast<int>(op);
  g_count[k].store(0);
  g_error[k].store(error);
  g_nth[k].store(nth);
  g_active.store(true);
}

void PlatformInjectSpaceLimit(int64_t bytes) {
  g_spaceLeft.store(bytes < 0 ? -1 : bytes);
  g_active.store(true);
}

void PlatformClearFaults() {
  g_active.store(false);
  for (int k = 0; k < kKinds; ++k) {
    g_nth[k].store(0);
    g_count[k].store(0);
  }
  g_spaceLeft.store(-1);
}

bool PlatformFaultsActive() { return g_active.load(std::memory_order_relaxed); }

FILE* PlatformFaultWrapStream(FILE* stream, const char* mode, int* fd) {
  if (!stream || !g_active.load(std::memory_order_relaxed)) return stream;
  const int dup = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
  fclose(stream);
  if (dup < 0) return nullptr;
  auto* cookie = new Cookie{dup};
  FILE* wrapped = fopencookie(cookie, mode, {&CookieRead, &CookieWrite, &CookieSeek, &CookieClose});
  if (!wrapped) {
    close(dup);
    delete cookie;
    return nullptr;
  }
  if (fd) *fd = dup;
  return wrapped;
}

int PlatformFflush(FILE* stream) {
  if (!g_active.load(std::memory_order_relaxed)) return fflush(stream);
  ArmFlush(stream);
  const int r = fflush(stream);
  t_failFlushWrite = 0;
  return r;
}

int PlatformFclose(FILE* stream) {
  if (!g_active.load(std::memory_order_relaxed)) return fclose(stream);
  ArmFlush(stream);
  const int r = fclose(stream);
  t_failFlushWrite = 0;
  return r;
}

ssize_t PlatformFaultPread(int fd, void* buffer, size_t count, off_t offset) {
  if (const int err = Due(PlatformFaultOp::Read)) {
    errno = err;
    return -1;
  }
  return pread(fd, buffer, count, offset);
}
