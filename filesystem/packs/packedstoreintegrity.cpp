// Integrity of a packed store: the signature check of its directory file, and
// the handing over of its chunk-hash table for a recomputation.
#include <cstring>

#include "crypto/crypto.h"
#include "packs/packedstore.h"
#include "rung1/growablebuffer.h"

PackedStoreSignatureResult CPackedStore::VerifySignature(const uint8_t* expectedKey, int expectedKeyLength) {
  if (m_signature.empty()) return SignatureNotPresent;
  if (expectedKeyLength > 0) {
    if (static_cast<size_t>(expectedKeyLength) != m_publicKey.size() ||
        memcmp(expectedKey, m_publicKey.data(), m_publicKey.size()) != 0)
      return SignatureKeyMismatch;
  }
  // The signed bytes are everything before the signature section, read back once.
  if (!m_fileSystem || !m_directoryFileName[0] || m_signedSize > INT32_MAX) return SignatureDataUnreadable;
  CGrowableBuffer buffer;
  const int wanted = static_cast<int>(m_signedSize);
  if (!m_fileSystem->ReadFileToBuffer(m_directoryFileName, nullptr, &buffer, wanted, 0, nullptr) ||
      buffer.TellPut() - buffer.TellGet() < wanted)
    return SignatureDataUnreadable;
  return CCrypto::RSAVerifySignature(buffer.GetPointer(), m_signedSize, m_signature.data(), m_signature.size(),
                                     m_publicKey.data(), m_publicKey.size())
             ? SignatureValid
             : SignatureInvalid;
}

std::vector<PackedStoreChunkHash_t> CPackedStore::TakeChunkHashes() {
  CAutoFastLock lock(m_storeLock);
  std::vector<PackedStoreChunkHash_t> taken;
  taken.swap(m_chunkHashes);
  return taken;
}
