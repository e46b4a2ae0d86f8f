// String functions: bounded copies, appends and formats, case folding and
// comparison, hex and UTF-8 conversion.
#include "rung1/strtools.h"

#include <cstdio>
#include <cstring>

#include "rung0/memalloc.h"

namespace {

// C-locale folding: only ASCII letters change. Bytes of 0x80 and up are left
// alone so that results never depend on the process locale.
constexpr unsigned char FoldLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
constexpr unsigned char FoldUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// Folded comparison of at most count bytes (count < 0: unbounded). With C-locale
// folding, the runtime's case-insensitive compare that takes over at a byte of
// 0x80 or more orders the remainders exactly as this loop does.
int CompareFolded(const char* a, const char* b, long count) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  for (; count != 0; --count) {
    unsigned char ca = FoldLower(*pa++);
    unsigned char cb = FoldLower(*pb++);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace

void Q_CopyString(char* dest, const char* src, int destSize) {
  if (destSize <= 0) return;
  strncpy(dest, src ? src : "", static_cast<size_t>(destSize));
  dest[destSize - 1] = '\0';
}

void Q_AppendString(char* dest, const char* src, int destSize, int maxCount) {
  if (destSize <= 0) return;
  // An unterminated destination is terminated at its last byte and gets nothing.
  size_t used = strnlen(dest, static_cast<size_t>(destSize));
  if (used >= static_cast<size_t>(destSize)) {
    dest[destSize - 1] = '\0';
    return;
  }
  if (!src) return;
  size_t room = static_cast<size_t>(destSize) - used - 1;
  size_t count = maxCount < 0 ? strlen(src) : strnlen(src, static_cast<size_t>(maxCount));
  if (count > room) count = room;
  memcpy(dest + used, src, count);
  dest[used + count] = '\0';
}

int Q_FormatStringV(char* dest, int destSize, const char* fmt, va_list args) {
  if (destSize <= 0) return 0;
  int len = vsnprintf(dest, static_cast<size_t>(destSize), fmt, args);
  if (len < 0 || len >= destSize) {
    if (len < 0) dest[0] = '\0';  // encoding error: the contents are unspecified
    dest[destSize - 1] = '\0';
    return destSize;
  }
  return len;
}

int Q_FormatString(char* dest, int destSize, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = Q_FormatStringV(dest, destSize, fmt, args);
  va_end(args);
  return len;
}

int Q_CompareNoCase(const char* a, const char* b) { return CompareFolded(a, b, -1); }

int Q_CompareNoCaseN(const char* a, const char* b, int count) {
  if (count <= 0) return 0;
  return CompareFolded(a, b, count);
}

int Q_CompareN(const char* a, const char* b, int count) {
  if (count <= 0 || a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  for (; count > 0; --count, ++pa, ++pb) {
    if (*pa != *pb) return *pa < *pb ? -1 : 1;
    if (*pa == 0) return 0;
  }
  return 0;
}

const char* Q_FindNoCase(const char* text, const char* pattern) {
  if (!text || !pattern || !*pattern) return nullptr;
  const auto first = FoldLower(static_cast<unsigned char>(*pattern));
  for (; *text; ++text) {
    if (FoldLower(static_cast<unsigned char>(*text)) != first) continue;
    const char* t = text + 1;
    const char* p = pattern + 1;
    while (*p && FoldLower(static_cast<unsigned char>(*t)) == FoldLower(static_cast<unsigned char>(*p))) {
      ++t;
      ++p;
    }
    if (!*p) return text;
    if (!*t) return nullptr;  // the rest of the text is shorter than the pattern
  }
  return nullptr;
}

namespace {
// FoldLower as a table: names are lowered on every lookup.
struct LowerTable {
  unsigned char map[256];
  constexpr LowerTable() : map() {
    for (int c = 0; c < 256; ++c) map[c] = FoldLower(static_cast<unsigned char>(c));
  }
};
constexpr LowerTable kLower;
}  // namespace

char* Q_ToLower(char* str) {
  if (str) {
    for (unsigned char* p = reinterpret_cast<unsigned char*>(str); *p; ++p) *p = kLower.map[*p];
  }
  return str;
}

char* Q_ToUpper(char* str) {
  if (str) {
    for (char* p = str; *p; ++p) *p = static_cast<char>(FoldUpper(static_cast<unsigned char>(*p)));
  }
  return str;
}

int Q_WideToUtf8(const char16_t* wide, char* dest, int destSize) {
  if (destSize <= 0) return 0;
  memset(dest, 0, static_cast<size_t>(destSize));
  if (!wide) return 0;
  // Code units are read with memcpy: UTF-16 text found in a file buffer (after a
  // byte-order mark) need not be 2-byte aligned.
  auto unitAt = [wide](size_t i) {
    char16_t u;
    memcpy(&u, reinterpret_cast<const char*>(wide) + i * sizeof(char16_t), sizeof(u));
    return u;
  };
  size_t out = 0;
  const size_t limit = static_cast<size_t>(destSize) - 1;  // room for characters before the NUL
  for (size_t i = 0;; ++i) {
    char32_t cp = unitAt(i);
    if (cp == 0) break;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char16_t low = unitAt(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    unsigned char enc[4];
    size_t n;
    if (cp < 0x80) {
      enc[0] = static_cast<unsigned char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      enc[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      enc[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      enc[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      enc[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      enc[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      enc[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      enc[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      enc[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      enc[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    if (out + n > limit) {  // does not fit: keep the whole characters written so far
      dest[destSize - 1] = '\0';
      return 0;
    }
    memcpy(dest + out, enc, n);
    out += n;
  }
  dest[out] = '\0';
  dest[destSize - 1] = '\0';
  return static_cast<int>(out + 1);
}

void Q_BytesToHex(const void* bytes, int byteCount, char* dest, int destSize) {
  if (destSize <= 0) return;
  dest[0] = '\0';
  static const char kDigits[] = "0123456789abcdef";
  const auto* in = static_cast<const unsigned char*>(bytes);
  if (!in) byteCount = 0;
  int out = 0;
  for (int i = 0; i < byteCount && out < destSize - 1; ++i) {
    dest[out++] = kDigits[in[i] >> 4];
    if (out < destSize - 1) dest[out++] = kDigits[in[i] & 0xF];
  }
  dest[out] = '\0';
}

char* Q_DuplicateString(const char* str) {
  if (!str) return nullptr;
  size_t size = strlen(str) + 1;
  auto* copy = static_cast<char*>(g_pMemAlloc->Alloc(size));
  if (copy) memcpy(copy, str, size);
  return copy;
}
