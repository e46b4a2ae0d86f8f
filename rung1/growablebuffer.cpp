/*
 * Grows a byte buffer on demand through the global allocator, or wraps memory handed in by a
 * caller. EnsureCapacity makes room past the put position. Purge frees owned memory, and Detach
 * hands it over instead.
 */
#include "rung1/growablebuffer.h"

#include <cstdint>

#include "rung0/memalloc.h"

CGrowableBuffer::CGrowableBuffer(int growSize, uint8_t flags) : m_growSize(growSize < 0 ? 0 : growSize), m_flags(flags) {}

CGrowableBuffer::CGrowableBuffer(void* memory, int size, int initialPut, uint8_t flags) : m_growSize(0), m_flags(0) {
  SetExternalBuffer(memory, size, initialPut, flags);
}

CGrowableBuffer::~CGrowableBuffer() { Purge(); }

bool CGrowableBuffer::EnsureCapacity(int bytes) {
  if (bytes < 0) return false;
  const int64_t needed = static_cast<int64_t>(m_put) + bytes;
  if (needed <= m_allocationCount) return true;
  if (IsExternallyAllocated() || needed > INT32_MAX) return false;
  // With no grow size the capacity doubles from 64: 200 bytes wanted in an empty buffer give 64,
  // 128, then 256.
  int64_t grown = m_allocationCount;
  while (grown < needed) grown += m_growSize > 0 ? m_growSize : (grown > 0 ? grown : 64);
  // Rounding up may pass the int range although the request fits, so the exact size is taken.
  if (grown > INT32_MAX) grown = needed;
  void* memory = g_pMemAlloc->Realloc(m_memory, static_cast<size_t>(grown));
  if (!memory) return false;
  m_memory = static_cast<unsigned char*>(memory);
  m_allocationCount = static_cast<int>(grown);
  return true;
}

void CGrowableBuffer::SetExternalBuffer(void* memory, int size, int initialPut, uint8_t flags) {
  Purge();
  m_memory = static_cast<unsigned char*>(memory);
  m_allocationCount = size;
  m_growSize = -1;
  m_put = initialPut;
  m_get = 0;
  m_flags = flags;
}

void CGrowableBuffer::Purge() {
  if (!IsExternallyAllocated()) g_pMemAlloc->Free(m_memory);
  m_memory = nullptr;
  m_allocationCount = 0;
  m_get = m_put = 0;
  // Drops the -1 that SetExternalBuffer stored, so the buffer can grow again.
  if (m_growSize < 0) m_growSize = 0;
}

void* CGrowableBuffer::Detach() {
  void* memory = IsExternallyAllocated() ? nullptr : m_memory;
  m_memory = nullptr;
  m_allocationCount = 0;
  m_get = m_put = 0;
  return memory;
}
