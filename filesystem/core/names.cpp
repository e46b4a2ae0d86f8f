// Name normalisation shared by every lookup.
#include <cstdint>
#include <cstring>

#include "core/basefilesystem.h"
#include "rung1/strtools.h"

namespace {

// Bytes of a name handled eight at a time, little-endian. Each mask has 0x80 in
// the bytes it selects; the sums below never carry from one byte into the next.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t BytesEqual(uint64_t x, unsigned char c) {
  const uint64_t t = x ^ (kOnes * c);
  return ~(((t & kLow7) + kLow7) | t | kLow7);  // 0x80 where t's byte is 0
}

// ASCII capitals only: a byte with its top bit set never is one.
inline uint64_t Capitals(uint64_t x) {
  const uint64_t low = x & kLow7;
  const uint64_t fromA = low + kOnes * (0x80 - 'A');
  const uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
  return fromA & ~pastZ & ~x & kHigh;
}

// One word of a name: '/' becomes '\\' and, under lowerMask, capitals become
// small ('A'..'Z' have 0x20 clear). Returns the mask of its separators.
inline uint64_t FixWord(uint64_t& x, uint64_t lowerMask) {
  const uint64_t slash = BytesEqual(x, '/');
  const uint64_t separators = slash | BytesEqual(x, '\\');
  x ^= (slash >> 7) * static_cast<uint64_t>('/' ^ '\\');
  x |= (Capitals(x) >> 2) & lowerMask;
  return separators;
}

}  // namespace

bool CBaseFileSystem::FixUpPath(const char* fileName, char* dest, int destSize) {
  if (destSize <= 0) return true;
  // Every open passes here: one pass copies (cut, without the NUL padding of
  // Q_CopyString), turns separators into '\\' and lowers a relative name. Whether
  // the name is rooted is decided by its first two bytes, which collapsing the
  // separators cannot change; the collapse itself runs only when a separator
  // follows another past the first byte.
  const char* src = fileName ? fileName : "";
  const size_t n = strnlen(src, static_cast<size_t>(destSize) - 1);
  // Q_IsRootedPath of what is copied.
  const bool rooted = n > 0 && (src[0] == '\\' || src[0] == '/' || (n > 1 && src[1] == ':'));
  bool doubled = false;
  if (n >= 8) {
    const uint64_t lowerMask = rooted ? 0 : ~uint64_t{0};
    uint64_t pairs = 0;  // separators that follow a separator
    uint64_t carry = 0;  // the previous word's last byte was a separator (as 0x80)
    uint64_t keep = ~uint64_t{0x8000};  // a pair at bytes 0 and 1 stays
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      memcpy(&x, src + i, 8);
      const uint64_t separators = FixWord(x, lowerMask);
      pairs |= separators & ((separators << 8) | carry) & keep;
      carry = separators >> 56;
      keep = ~uint64_t{0};
      memcpy(dest + i, &x, 8);
    }
    if (i < n) {
      // The last eight bytes as one word: it overlaps bytes already
      // done, which it turns out the same (in place too: the step is idempotent),
      // and it sees the pair that straddles the last word boundary.
      uint64_t x;
      memcpy(&x, src + n - 8, 8);
      const uint64_t separators = FixWord(x, lowerMask);
      pairs |= separators & (separators << 8);
      memcpy(dest + n - 8, &x, 8);
    }
    doubled = pairs != 0;
  } else {
    bool previousSeparator = false;
    for (size_t i = 0; i < n; ++i) {
      char c = src[i];
      const bool separator = c == '\\' || c == '/';
      if (separator) {
        c = '\\';
        doubled = doubled || (previousSeparator && i > 1);
      } else if (!rooted && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + ('a' - 'A'));
      }
      previousSeparator = separator;
      dest[i] = c;
    }
  }
  dest[n] = '\0';
  if (doubled) Q_CollapseDoubleSeparators(dest);
  if (!rooted) return true;
  // An absolute name keeps the case of its base-path prefix and lowers the rest.
  // Without any "BASE_PATH" search path the prefix is empty (the common case,
  // answered without walking the list).
  if (!m_hasBasePathEntries.load(std::memory_order_acquire)) return true;
  char basePath[MAX_PATH];
  const int length = BuildSearchPathString("BASE_PATH", true, basePath, sizeof(basePath));
  if (length != 0 && basePath[0] && length + 1 < static_cast<int>(strlen(dest))) Q_ToLower(dest + length - 1);
  return true;
}

bool CBaseFileSystem::GetIdleProgress(const void*, float* progress, bool* done) {
  *progress = 0.0f;
  *done = true;
  return true;
}

namespace {
int g_reservedFlag = 0;  // 0 from load on; nothing in the module changes it
}

int CBaseFileSystem::GetReservedFlag() { return g_reservedFlag; }

FsFileNameHandle_t CBaseFileSystem::AddFileNameHandle(const char* path) { return m_fileNames.AddFileName(path); }

FsFileNameHandle_t CBaseFileSystem::FindFileNameHandle(const char* path) { return m_fileNames.FindFileName(path); }

bool CBaseFileSystem::FileNameFromHandle(FsFileNameHandle_t handle, char* dest, int destSize) {
  return m_fileNames.String(handle, dest, destSize);
}
