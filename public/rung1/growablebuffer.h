// CGrowableBuffer: a growable byte buffer with separate get and put offsets.
// Memory comes from the host allocator, or is attached by the caller (not owned;
// marked by a negative grow size).
#pragma once

#include <cstdint>

class CGrowableBuffer {
 public:
  enum Flags : uint8_t {
    TEXT_BUFFER = 0x1,
    READ_ONLY = 0x2,
    CONTAINS_CRLF = 0x4,  // a text buffer that keeps CR LF line ends
  };

  explicit CGrowableBuffer(int growSize = 0, uint8_t flags = 0);
  // Attaches caller memory of `size` bytes, `initialPut` of them already valid.
  CGrowableBuffer(void* memory, int size, int initialPut, uint8_t flags);
  ~CGrowableBuffer();
  CGrowableBuffer(const CGrowableBuffer&) = delete;
  CGrowableBuffer& operator=(const CGrowableBuffer&) = delete;

  // Makes room for `bytes` more bytes past the put offset. False when attached
  // memory is too small or allocation fails.
  bool EnsureCapacity(int bytes);
  // Replaces the memory by caller memory (not owned; owned memory is freed first).
  void SetExternalBuffer(void* memory, int size, int initialPut, uint8_t flags);
  // Frees owned memory and resets the offsets (attached memory is only dropped).
  void Purge();
  // Hands owned memory to the caller (who frees it with g_pMemAlloc) and empties the buffer.
  void* Detach();

  void SeekPut(int offset) { m_put = offset; }
  void SeekGet(int offset) { m_get = offset; }
  int TellPut() const { return m_put; }
  int TellGet() const { return m_get; }
  int Capacity() const { return m_allocationCount; }
  int RemainingRoom() const { return m_allocationCount - m_put; }

  unsigned char* Base() const { return m_memory; }
  unsigned char* PutPointer() const { return m_memory + m_put; }
  const unsigned char* GetPointer() const { return m_memory + m_get; }

  bool IsText() const { return (m_flags & TEXT_BUFFER) != 0; }
  bool ContainsCRLF() const { return (m_flags & CONTAINS_CRLF) != 0; }
  bool IsReadOnly() const { return (m_flags & READ_ONLY) != 0; }
  bool IsExternallyAllocated() const { return m_growSize < 0; }
  uint8_t GetFlags() const { return m_flags; }
  void SetFlags(uint8_t flags) { m_flags = flags; }

 private:
  unsigned char* m_memory = nullptr;
  int m_allocationCount = 0;
  int m_growSize;
  int m_get = 0;
  int m_put = 0;
  uint8_t m_flags;
};
