#include "backend/stdiofile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "filesystem/filesystemtypes.h"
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
  return new CStdioFile(stream);
}

CStdioFile::~CStdioFile() {
  if (m_stream) fclose(m_stream);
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

void CStdioFile::FS_fclose() {
  if (m_stream) fclose(m_stream);
  m_stream = nullptr;
}

// Offsets stay 64-bit: files past 2 GiB seek correctly.
int CStdioFile::FS_fseek(int64_t offset, int origin) {
  static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);
  return fseeko(m_stream, static_cast<off_t>(offset), origin);
}

long CStdioFile::FS_ftell() { return static_cast<long>(ftello(m_stream)); }

int CStdioFile::FS_feof() { return feof(m_stream); }

int CStdioFile::FS_fread(void* dest, int destSize, int count) {
  if (count <= 0) return 0;
  return static_cast<int>(fread(dest, 1, static_cast<size_t>(count), m_stream));
}

int CStdioFile::FS_fwrite(const void* src, int count) {
  if (count <= 0) return 0;
  if (count <= kWritePiece) return static_cast<int>(fwrite(src, 1, static_cast<size_t>(count), m_stream));
  // A short piece does not stop the loop; the result is what the pieces wrote.
  const char* p = static_cast<const char*>(src);
  int written = 0;
  for (int64_t done = 0; done < count; done += kWritePiece) {
    const int64_t piece = count - done < kWritePiece ? count - done : kWritePiece;
    written += static_cast<int>(fwrite(p + done, 1, static_cast<size_t>(piece), m_stream));
  }
  return written;
}

bool CStdioFile::FS_SetMode(bool text) { return true; }

int CStdioFile::FS_vfprintf(const char* format, va_list args) { return vfprintf(m_stream, format, args); }

int CStdioFile::FS_ferror() { return ferror(m_stream); }

int CStdioFile::FS_fflush() { return fflush(m_stream); }

char* CStdioFile::FS_fgets(char* dest, int destSize) { return fgets(dest, destSize, m_stream); }
