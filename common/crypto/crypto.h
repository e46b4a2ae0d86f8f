// RSA signatures of packed-store directory files: PKCS #1 v1.5 encoding over
// SHA-256. Public keys are DER X.509 SubjectPublicKeyInfo; private keys (for the
// content tools that sign) are DER or PEM, PKCS #8 or PKCS #1, unencrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CCrypto {
 public:
  // True when signature is a valid signature of data under the public key. A
  // library exception (a malformed key, say) is reported on the "crypto" developer
  // channel and gives false.
  static bool RSAVerifySignature(const uint8_t* data, size_t dataLength, const uint8_t* signature,
                                 size_t signatureLength, const uint8_t* publicKey, size_t publicKeyLength);

  // --- Signing, for the tools that write stores ---

  // Reads an RSA private key from DER or PEM bytes and gives its DER PKCS #8 form and
  // the DER SubjectPublicKeyInfo of its public half. False with the reason.
  static bool LoadRSAPrivateKey(const std::string& keyBytes, std::vector<uint8_t>* privateKeyDer,
                                std::vector<uint8_t>* publicKeyDer, std::string* error);
  // Reads an RSA public key from DER or PEM bytes (SubjectPublicKeyInfo, or PKCS #1
  // "RSA PUBLIC KEY") and gives its DER SubjectPublicKeyInfo. False with the reason.
  static bool LoadRSAPublicKey(const std::string& keyBytes, std::vector<uint8_t>* publicKeyDer, std::string* error);
  // Length in bytes of the signatures the key makes (its modulus length).
  static size_t RSASignatureLength(const std::vector<uint8_t>& privateKeyDer);
  static bool RSASign(const uint8_t* data, size_t dataLength, const std::vector<uint8_t>& privateKeyDer,
                      std::vector<uint8_t>* signature, std::string* error);
};
