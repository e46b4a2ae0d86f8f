/*
 * Sends archive bytes to a C stream, a descriptor or a growable buffer and reports the offset
 * reached, which the archive writer records in its headers. On a descriptor, Put gathers small
 * pieces in m_pending; Flush, which the destructor also calls, writes them out. A failure sets
 * m_failed for good, while a file stream's position goes on counting.
 */
#include "ziparchive/writestream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rung1/growablebuffer.h"

namespace {
constexpr size_t kGatherBytes = 256 * 1024;
}

CFileStream::CFileStream(FILE* file) : m_file(file) {
  // Positions are counted rather than asked of the stream, which may not seek.
  const long at = ftell(file);
  m_position = at > 0 ? static_cast<uint64_t>(at) : 0;
}

CFileStream::CFileStream(int descriptor) : m_descriptor(descriptor) {
  const off_t at = lseek(descriptor, 0, SEEK_CUR);
  m_position = at > 0 ? static_cast<uint64_t>(at) : 0;
  m_pending.reserve(kGatherBytes);
}

CFileStream::~CFileStream() { Flush(); }

// write may take only part of the range, so the rest is offered again, also after EINTR. Once
// m_failed is set no more bytes go out.
bool CFileStream::WriteOut(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0 && !m_failed) {
    const ssize_t n = write(m_descriptor, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_failed = true;
      break;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return !m_failed;
}

void CFileStream::Put(const void* data, int size) {
  if (size <= 0) return;
  m_position += static_cast<uint64_t>(size);
  if (m_file) {
    if (fwrite(data, 1, static_cast<size_t>(size), m_file) != static_cast<size_t>(size)) m_failed = true;
    return;
  }
  if (m_pending.size() + static_cast<size_t>(size) <= kGatherBytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    m_pending.insert(m_pending.end(), p, p + size);
    return;
  }
  // Older bytes must leave first to keep the file in order. With 200 KiB gathered, a 100 KiB piece
  // does not fit: the 200 KiB are written and the 100 KiB start the next batch.
  Flush();
  if (static_cast<size_t>(size) >= kGatherBytes) {
    WriteOut(data, static_cast<size_t>(size));
  } else {
    const auto* p = static_cast<const unsigned char*>(data);
    m_pending.assign(p, p + size);
  }
}

unsigned CFileStream::Tell() { return static_cast<unsigned>(m_position); }

bool CFileStream::Flush() {
  if (m_file) {
    if (fflush(m_file) != 0) m_failed = true;
    return !m_failed;
  }
  if (!m_pending.empty()) {
    WriteOut(m_pending.data(), m_pending.size());
    m_pending.clear();
  }
  return !m_failed;
}

void CBufferStream::Put(const void* data, int size) {
  if (size <= 0) return;
  if (!m_buffer->EnsureCapacity(size)) {
    m_failed = true;
    return;
  }
  memcpy(m_buffer->PutPointer(), data, static_cast<size_t>(size));
  m_buffer->SeekPut(m_buffer->TellPut() + size);
}

unsigned CBufferStream::Tell() { return static_cast<unsigned>(m_buffer->TellPut()); }
