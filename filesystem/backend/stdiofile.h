// A backend file over a C stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "backend/stdfilesystemfile.h"

class CStdioFile final : public CStdFilesystemFile {
 public:
  static constexpr unsigned kStreamBufferSize = 32768;  // any non-zero buffer size asked
  static constexpr int kWritePiece = 262144;            // larger writes go in pieces of this

  // Opens `name` (cut at the first '\n' or '\r', and to 259 bytes) with fopen's
  // mode; stores the file's size through size when given. Null on failure, and
  // for directories.
  static CStdioFile* Open(const char* name, const char* mode, int64_t* size);

  explicit CStdioFile(FILE* stream) : m_stream(stream) {}
  ~CStdioFile() override;  // closes the stream if FS_fclose did not
  CStdioFile(const CStdioFile&) = delete;
  CStdioFile& operator=(const CStdioFile&) = delete;

  // Non-zero: a full buffer of kStreamBufferSize bytes, whatever size is asked.
  // 0: unbuffered.
  void FS_SetBufferSize(unsigned size) override;
  void FS_fclose() override;
  int FS_fseek(int64_t offset, int origin) override;
  long FS_ftell() override;  // 64-bit; -1 on error
  int FS_feof() override;
  int FS_fread(void* dest, int destSize, int count) override;  // destSize is not used
  int FS_fwrite(const void* src, int count) override;
  bool FS_SetMode(bool text) override;  // streams have no text mode here: true
  int FS_vfprintf(const char* format, va_list args) override;
  int FS_ferror() override;
  int FS_fflush() override;
  char* FS_fgets(char* dest, int destSize) override;

  FILE* Stream() const { return m_stream; }

 private:
  FILE* m_stream;
  char* m_buffer = nullptr;  // the stream's buffer once one was set; outlives the stream
};
