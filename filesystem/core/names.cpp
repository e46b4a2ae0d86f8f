// Name normalisation shared by every lookup.
#include <cstring>

#include "core/basefilesystem.h"
#include "core/hotpath.h"
#include "platform/namewords.h"
#include "rung1/strtools.h"

namespace {

using namespace namewords;

// One block of a name: '/' becomes '\\' and, where lowerBits holds 0x20,
// capitals become small. *separators gets one bit per separator byte.
inline Block FixBlock(Block b, Block lowerBits, unsigned* separators) {
  const Block slash = Equal(b, '/');
  *separators = Bits(_mm_or_si128(slash, Equal(b, '\\')));
  b = _mm_xor_si128(b, _mm_and_si128(slash, Splat('/' ^ '\\')));
  return _mm_or_si128(b, _mm_and_si128(Capitals(b), lowerBits));
}

}  // namespace

QFS_HOT bool CBaseFileSystem::FixUpPath(const char* fileName, char* dest, int destSize) {
  if (destSize <= 0) return true;
  // Every open passes here: one pass copies (cut, without the NUL padding of
  // Q_CopyString), turns separators into '\\' and lowers a relative name,
  // sixteen bytes at a time. Whether the name is rooted is decided by its first
  // two bytes, which collapsing the separators cannot change; the collapse itself
  // runs only when a separator follows another past the first byte.
  const char* src = fileName ? fileName : "";
  const size_t n = strnlen(src, static_cast<size_t>(destSize) - 1);
  // Q_IsRootedPath of what is copied.
  const bool rooted = n > 0 && (src[0] == '\\' || src[0] == '/' || (n > 1 && src[1] == ':'));
  bool doubled = false;
  if (n >= 16) {
    const Block lowerBits = Splat(rooted ? 0 : 0x20);
    unsigned pairs = 0;         // separators that follow a separator
    unsigned carry = 0;         // bit 0: the previous block ended with a separator
    unsigned keep = ~2u;        // a pair at bytes 0 and 1 stays
    unsigned separators = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      StoreBlock(dest + i, FixBlock(LoadBlock(src + i), lowerBits, &separators));
      pairs |= separators & ((separators << 1) | carry) & keep;
      carry = separators >> 15;
      keep = ~0u;
    }
    if (i < n) {
      // The last sixteen bytes as one block: it overlaps bytes already done,
      // which it turns out the same (in place too: the step is idempotent), and
      // it sees the pair that straddles the last block boundary.
      StoreBlock(dest + n - 16, FixBlock(LoadBlock(src + n - 16), lowerBits, &separators));
      pairs |= separators & (separators << 1);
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
      } else if (!rooted) {
        c = FoldByte(c);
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
