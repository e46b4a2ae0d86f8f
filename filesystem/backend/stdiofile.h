// A backend file over a C stream.
//
// Writes never claim bytes that are not in the file in order. A write that does
// not fit the stream's buffer measures where its first byte belongs; when the C
// library reports a failure (it may count bytes it buffered and then dropped), the
// result is what the descriptor's end shows of this write, the stream drops what
// it still buffers, and writes are refused until a seek sets a known position
// again. The first failure (errno) is kept: the error flag stays set, and flush and
// close answer with it.
//
// Text mode (a mode without 'b', or FS_SetMode(true)) reads CR LF as LF, as text
// streams do where the file system comes from; a lone CR stays. Writes are never
// translated.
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

  // fd: the descriptor under the stream (-1: the stream's own); text: reads
  // translate CR LF; append: writes go to the end of the file.
  explicit CStdioFile(FILE* stream, int fd = -1, bool text = false, bool append = false);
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
  bool FS_SetMode(bool text) override;  // switches the reads' translation; true
  int FS_vfprintf(const char* format, va_list args) override;
  int FS_ferror() override;  // non-zero after a failed read or write
  // EOF when the flush fails or a write failed before.
  int FS_fflush() override;
  char* FS_fgets(char* dest, int destSize) override;
  int FS_WriteError() override { return m_writeError; }

  FILE* Stream() const { return m_stream; }

 private:
  int FailedWrite(int64_t start, int count, int err);
  int ReadText(char* dest, int count);

  FILE* m_stream;
  char* m_buffer = nullptr;  // the stream's buffer once one was set; outlives the stream
  int m_fd;
  bool m_text;
  bool m_append;
  bool m_writesRefused = false;  // after a failed write, until a seek
  int m_writeError = 0;          // errno of the first failed write, flush or close
};
