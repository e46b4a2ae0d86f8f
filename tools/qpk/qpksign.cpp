/*
 * Signs a store's directory file by rebuilding it in memory: read it whole, parse it to find where
 * the signed sections end, cut it there, set the signature size in the header, sign, and append
 * the key and signature. The steps must keep this order, because the signature covers the header
 * field too. The file on disk is not touched until WriteReplacing, so a failure before that leaves
 * it as it was.
 */
#include "qpksign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "packs/packedstoreformat.h"
#include "qpkwriter.h"

namespace {

bool ReadWhole(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of zero bytes means the file ended before the size fstat gave, which counts as a
      // failure. read sets no errno for it, hence the EIO fallback below.
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
  }
  if (!ok) *error = "cannot read " + path + ": " + strerror(errno ? errno : EIO);
  close(fd);
  return ok;
}

bool WriteReplacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  // The temporary file lies beside the target, so rename stays within one file system and readers
  // see either the old file or the new one.
  const std::string temporary = path + ".signing";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create " + temporary + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so it is checked before the rename puts the new
  // file in place.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(temporary.c_str());
  }
  return ok;
}

void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool QpkSignDirectoryFile(const std::string& path, const std::string& privateKeyBytes, std::string* error) {
  std::vector<uint8_t> privateKey, publicKey;
  if (!CCrypto::LoadRSAPrivateKey(privateKeyBytes, &privateKey, &publicKey, error)) return false;
  const size_t signatureLength = CCrypto::RSASignatureLength(privateKey);

  std::string file = QpkStoreBase(path) + "_dir.qpk";
  struct stat st;
  if (stat(file.c_str(), &st) != 0) file = QpkStoreBase(path) + ".qpk";  // a single-file store
  std::vector<uint8_t> bytes;
  if (!ReadWhole(file, &bytes, error)) return false;
  CPackedStoreMemorySource source(bytes.data(), bytes.size());
  PackedStoreDirectory_t d;
  char message[600];
  if (!QpkParseDirectory(source, file.c_str(), &d, message, sizeof(message))) {
    *error = file + ": " + message;
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
  }
  if (d.version != 2) {
    *error = file + ": only version-2 directory files carry signatures";
    return false;
  }
  // Everything up to the whole-file hash section's end is signed; an earlier
  // signature section (and anything after it) is dropped.
  const uint64_t signedSize = uint64_t(d.headerSize) + d.treeSize + d.embeddedSize + d.chunkHashSize +
                              d.wholeFileHashSize;
  // Must precede the resize, which would otherwise lengthen the buffer with zero bytes and have
  // them signed.
  if (signedSize > bytes.size() || signedSize > UINT32_MAX) {
    *error = file + ": the sections claim more bytes than the file holds";
    return false;
  }
  bytes.resize(static_cast<size_t>(signedSize));
  // The 8 covers the two u32 lengths before the key and the signature: a 294-byte key and a
  // 256-byte signature give 558. The size comes from the private key because the signature does
  // not exist yet, so RSASign must produce exactly signatureLength bytes.
  QpkStoreU32(bytes.data() + 24, static_cast<uint32_t>(8 + publicKey.size() + signatureLength));

  std::vector<uint8_t> signature;
  if (!CCrypto::RSASign(bytes.data(), bytes.size(), privateKey, &signature, error)) return false;
  AppendU32(&bytes, static_cast<uint32_t>(publicKey.size()));
  bytes.insert(bytes.end(), publicKey.begin(), publicKey.end());
  AppendU32(&bytes, static_cast<uint32_t>(signature.size()));
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  return WriteReplacing(file, bytes, error);
}
