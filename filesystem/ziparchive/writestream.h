// Where a saved archive goes: a C runtime file, a native file descriptor or a
// growable buffer. Writes to a descriptor are gathered into a buffer of their
// own, so the many small records of an archive cost few system calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

class CGrowableBuffer;

class IWriteStream {
 public:
  virtual void Put(const void* data, int size) = 0;  // 0
  virtual unsigned Tell() = 0;                        // 1

 protected:
  ~IWriteStream() = default;
};

class CFileStream final : public IWriteStream {
 public:
  explicit CFileStream(FILE* file);
  explicit CFileStream(int descriptor);
  ~CFileStream();
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;

  void Put(const void* data, int size) override;
  unsigned Tell() override;
  // Writes what is gathered. False when any write so far failed.
  bool Flush();
  bool Failed() const { return m_failed; }

 private:
  bool WriteOut(const void* data, size_t size);

  FILE* m_file = nullptr;
  int m_descriptor = -1;
  uint64_t m_position = 0;  // where writing started, plus the bytes put since
  std::vector<unsigned char> m_pending;
  bool m_failed = false;
};

class CBufferStream final : public IWriteStream {
 public:
  explicit CBufferStream(CGrowableBuffer* buffer) : m_buffer(buffer) {}
  void Put(const void* data, int size) override;
  unsigned Tell() override;
  bool Failed() const { return m_failed; }

 private:
  CGrowableBuffer* m_buffer;
  bool m_failed = false;
};
