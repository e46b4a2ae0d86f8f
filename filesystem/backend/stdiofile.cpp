#include "backend/stdiofile.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filesystem/filesystemtypes.h"
#include "platform/faultinjection.h"
#include "platform/posixnames.h"

CStdioFile* CStdioFile::Open(const char* name, const char* mode, int64_t* size) {
  if (!name || !mode) return nullptr;
  // A name read from a text line may still carry its line break.
  char cut[MAX_PATH];
  const size_t len = strnlen(name, sizeof(cut) - 1);
  memcpy(cut, name, len);
  cut[len] = '\0';
  cut[strcspn(cut, "\n")] = '\0';
  cut[strcspn(cut, "\r")] = '\0';

  FILE* stream = PlatformFopen(cut, mode);
  if (!stream) return nullptr;
  struct stat st;
  const bool haveStat = fstat(fileno(stream), &st) == 0;
  if (haveStat && S_ISDIR(st.st_mode)) {
    fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  if (size && haveStat) *size = st.st_size;
  int fd = fileno(stream);
  stream = PlatformFaultWrapStream(stream, mode, &fd);
  if (!stream) return nullptr;
  return new CStdioFile(stream, fd, !strchr(mode, 'b'), mode[0] == 'a');
}

CStdioFile::CStdioFile(FILE* stream, int fd, bool text, bool append)
    : m_stream(stream), m_fd(fd >= 0 ? fd : fileno(stream)), m_text(text), m_append(append) {}

CStdioFile::~CStdioFile() {
  FS_fclose();
  delete[] m_buffer;
}

void CStdioFile::FS_SetBufferSize(unsigned size) {
  if (size == 0) {
    setvbuf(m_stream, nullptr, _IONBF, 0);
    return;
  }
  // glibc ignores the size when it allocates the buffer itself, so the file owns it.
  if (!m_buffer) m_buffer = new char[kStreamBufferSize];
  setvbuf(m_stream, m_buffer, _IOFBF, kStreamBufferSize);
}

// The close writes out what the stream buffers; a failure there, or of the close
// itself, is kept for the caller to report.
void CStdioFile::FS_fclose() {
  if (!m_stream) return;
  const bool writable = __fwritable(m_stream) != 0;
  if (PlatformFclose(m_stream) != 0 && writable && m_writeError == 0) m_writeError = errno ? errno : EIO;
  m_stream = nullptr;
}

// Offsets stay 64-bit: files past 2 GiB seek correctly. A seek gives writes a
// known position again.
int CStdioFile::FS_fseek(int64_t offset, int origin) {
  static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);
  const int r = fseeko(m_stream, static_cast<off_t>(offset), origin);
  if (r == 0) m_writesRefused = false;
  return r;
}

long CStdioFile::FS_ftell() { return static_cast<long>(ftello(m_stream)); }

int CStdioFile::FS_feof() { return feof(m_stream); }

int CStdioFile::FS_fread(void* dest, int destSize, int count) {
  if (count <= 0) return 0;
  if (m_text) return ReadText(static_cast<char*>(dest), count);
  return static_cast<int>(fread(dest, 1, static_cast<size_t>(count), m_stream));
}

// Fills dest with count bytes of translated text unless the file ends (or fails)
// first. A CR that ends a raw read decides on the next byte, which goes back to
// the stream unless it is the LF of the pair.
int CStdioFile::ReadText(char* dest, int count) {
  int out = 0;
  while (out < count) {
    const size_t want = static_cast<size_t>(count - out);
    const size_t got = fread(dest + out, 1, want, m_stream);
    if (got == 0) break;
    char* w = dest + out;
    const char* end = dest + out + got;
    for (const char* r = w; r < end; ++r) {
      if (*r == '\r') {
        if (r + 1 < end) {
          if (r[1] == '\n') continue;  // the pair reads as its LF
        } else {
          const int next = getc(m_stream);
          if (next == '\n') {
            *w++ = '\n';
            continue;
          }
          if (next != EOF) ungetc(next, m_stream);
        }
      }
      *w++ = *r;
    }
    out = static_cast<int>(w - dest);
    if (got < want) break;  // end of file or a failed read
  }
  return out;
}

// The stream's buffer is glibc's: a write that fits the room left in it is only
// copied there and cannot fail.
int CStdioFile::FS_fwrite(const void* src, int count) {
  if (count <= 0 || m_writesRefused) return 0;
  if (m_stream->_IO_write_ptr && m_stream->_IO_write_end - m_stream->_IO_write_ptr >= count)
    return static_cast<int>(fwrite(src, 1, static_cast<size_t>(count), m_stream));

  // Where this write's first byte belongs: the stream's position, or for an
  // append stream the end of the file plus what the stream still buffers.
  int64_t start;
  if (m_append) {
    struct stat st;
    start = fstat(m_fd, &st) == 0 ? st.st_size + static_cast<int64_t>(__fpending(m_stream)) : -1;
  } else {
    start = ftello(m_stream);
  }
  const bool hadError = ferror(m_stream) != 0;
  // Pieces of kWritePiece bytes; the first short piece ends the write.
  const char* p = static_cast<const char*>(src);
  for (int64_t done = 0; done < count; done += kWritePiece) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(count - done, kWritePiece));
    errno = 0;
    const size_t n = fwrite(p + done, 1, piece, m_stream);
    if (n < piece || (!hadError && ferror(m_stream))) return FailedWrite(start, count, errno ? errno : EIO);
  }
  return count;
}

// What of this write is in the file in order: the bytes from start up to the end
// the descriptor reached (the C library writes sequentially and, on a failure,
// drops its buffer). Anything still buffered is dropped too: it would land after
// the gap.
int CStdioFile::FailedWrite(int64_t start, int count, int err) {
  if (m_writeError == 0) m_writeError = err;
  m_writesRefused = true;
  __fpurge(m_stream);
  int64_t reached = -1;
  if (m_append) {
    struct stat st;
    if (fstat(m_fd, &st) == 0) reached = st.st_size;
  } else {
    reached = lseek(m_fd, 0, SEEK_CUR);
  }
  if (start < 0 || reached < start) return 0;
  return static_cast<int>(std::min<int64_t>(reached - start, count));
}

bool CStdioFile::FS_SetMode(bool text) {
  m_text = text;
  return true;
}

int CStdioFile::FS_vfprintf(const char* format, va_list args) {
  if (m_writesRefused) return -1;
  const int r = vfprintf(m_stream, format, args);
  if (r < 0) FailedWrite(-1, 0, errno ? errno : EIO);
  return r;
}

int CStdioFile::FS_ferror() { return ferror(m_stream) != 0 || m_writeError != 0 ? 1 : 0; }

int CStdioFile::FS_fflush() {
  if (PlatformFflush(m_stream) != 0) {
    if (m_writeError == 0) m_writeError = errno ? errno : EIO;
    m_writesRefused = true;
  }
  return m_writeError != 0 ? EOF : 0;
}

// In text mode a line's CR LF ends it as LF. A line cut at a CR by the buffer's
// size looks at the next byte to see whether the pair was cut.
char* CStdioFile::FS_fgets(char* dest, int destSize) {
  if (!fgets(dest, destSize, m_stream)) return nullptr;
  if (!m_text) return dest;
  const size_t len = strlen(dest);
  if (len >= 2 && dest[len - 2] == '\r' && dest[len - 1] == '\n') {
    dest[len - 2] = '\n';
    dest[len - 1] = '\0';
  } else if (len >= 1 && dest[len - 1] == '\r') {
    const int next = getc(m_stream);
    if (next == '\n')
      dest[len - 1] = '\n';
    else if (next != EOF)
      ungetc(next, m_stream);
  }
  return dest;
}
