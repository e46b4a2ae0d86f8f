#include "crypto.h"

#include <cryptopp/base64.h>
#include <cryptopp/files.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "rung0/dbg.h"

namespace {

using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier;
using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer;

// The DER bytes inside a PEM block ("-----BEGIN <label>-----" ... "-----END"),
// with the label; false when the text holds no PEM block.
bool DecodePem(const std::string& text, std::vector<uint8_t>* der, std::string* label) {
  const std::string begin = "-----BEGIN ";
  const size_t at = text.find(begin);
  if (at == std::string::npos) return false;
  const size_t labelEnd = text.find("-----", at + begin.size());
  if (labelEnd == std::string::npos) return false;
  *label = text.substr(at + begin.size(), labelEnd - at - begin.size());
  const size_t body = labelEnd + 5;
  const size_t end = text.find("-----END", body);
  if (end == std::string::npos) return false;
  const std::string base64 = text.substr(body, end - body);
  if (base64.find(':') != std::string::npos) return false;  // encrypted PEM headers ("Proc-Type: ...")
  std::string decoded;
  CryptoPP::StringSource source(base64, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(decoded)));
  der->assign(decoded.begin(), decoded.end());
  return !der->empty();
}

CryptoPP::ByteQueue QueueOf(const std::vector<uint8_t>& bytes) {
  CryptoPP::ByteQueue queue;
  queue.Put(bytes.data(), bytes.size());
  queue.MessageEnd();
  return queue;
}

std::vector<uint8_t> Drain(CryptoPP::ByteQueue& queue) {
  std::vector<uint8_t> out(static_cast<size_t>(queue.MaxRetrievable()));
  queue.Get(out.data(), out.size());
  return out;
}

}  // namespace

bool CCrypto::RSAVerifySignature(const uint8_t* data, size_t dataLength, const uint8_t* signature,
                                 size_t signatureLength, const uint8_t* publicKey, size_t publicKeyLength) {
  try {
    CryptoPP::ByteQueue queue;
    queue.Put(publicKey, publicKeyLength);
    queue.MessageEnd();
    CryptoPP::RSA::PublicKey key;
    key.BERDecode(queue);
    Verifier verifier(key);
    return verifier.VerifyMessage(data, dataLength, signature, signatureLength);
  } catch (const CryptoPP::Exception& e) {
    DMsg("crypto", 2, "CCrypto::RSASign: VerifyMessage threw exception %s (%d)\n", e.what(),
         static_cast<int>(e.GetErrorType()));
    return false;
  } catch (const std::exception& e) {  // allocation failures: no library error code
    DMsg("crypto", 2, "CCrypto::RSASign: VerifyMessage threw exception %s (%d)\n", e.what(), -1);
    return false;
  }
}

bool CCrypto::LoadRSAPrivateKey(const std::string& keyBytes, std::vector<uint8_t>* privateKeyDer,
                                std::vector<uint8_t>* publicKeyDer, std::string* error) {
  std::vector<uint8_t> der;
  std::string label;
  if (!DecodePem(keyBytes, &der, &label)) {
    if (keyBytes.find("-----BEGIN") != std::string::npos) {
      *error = "the PEM key is encrypted or damaged (an unencrypted RSA private key is needed)";
      return false;
    }
    der.assign(keyBytes.begin(), keyBytes.end());
  }
  try {
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::ByteQueue queue = QueueOf(der);
    if (label == "RSA PRIVATE KEY")
      key.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());  // PKCS #1
    else
      key.BERDecode(queue);  // PKCS #8
    CryptoPP::AutoSeededRandomPool rng;
    if (!key.Validate(rng, 2)) {
      *error = "the RSA private key is not consistent";
      return false;
    }
    CryptoPP::ByteQueue privateOut, publicOut;
    key.DEREncode(privateOut);
    CryptoPP::RSA::PublicKey(key).DEREncode(publicOut);
    *privateKeyDer = Drain(privateOut);
    *publicKeyDer = Drain(publicOut);
    return true;
  } catch (const CryptoPP::Exception& e) {
    *error = std::string("not an RSA private key (DER or PEM, PKCS #8 or PKCS #1): ") + e.what();
    return false;
  }
}

bool CCrypto::LoadRSAPublicKey(const std::string& keyBytes, std::vector<uint8_t>* publicKeyDer, std::string* error) {
  std::vector<uint8_t> der;
  std::string label;
  if (!DecodePem(keyBytes, &der, &label)) der.assign(keyBytes.begin(), keyBytes.end());
  try {
    CryptoPP::RSA::PublicKey key;
    CryptoPP::ByteQueue queue = QueueOf(der);
    if (label == "RSA PUBLIC KEY")
      key.BERDecodePublicKey(queue, false, queue.MaxRetrievable());  // PKCS #1
    else
      key.BERDecode(queue);  // SubjectPublicKeyInfo
    CryptoPP::ByteQueue out;
    key.DEREncode(out);
    *publicKeyDer = Drain(out);
    return true;
  } catch (const CryptoPP::Exception& e) {
    *error = std::string("not an RSA public key (DER or PEM): ") + e.what();
    return false;
  }
}

size_t CCrypto::RSASignatureLength(const std::vector<uint8_t>& privateKeyDer) {
  try {
    CryptoPP::ByteQueue queue = QueueOf(privateKeyDer);
    CryptoPP::RSA::PrivateKey key;
    key.BERDecode(queue);
    return Signer(key).MaxSignatureLength();
  } catch (const CryptoPP::Exception&) {
    return 0;
  }
}

bool CCrypto::RSASign(const uint8_t* data, size_t dataLength, const std::vector<uint8_t>& privateKeyDer,
                      std::vector<uint8_t>* signature, std::string* error) {
  try {
    CryptoPP::ByteQueue queue = QueueOf(privateKeyDer);
    CryptoPP::RSA::PrivateKey key;
    key.BERDecode(queue);
    Signer signer(key);
    CryptoPP::AutoSeededRandomPool rng;
    signature->resize(signer.MaxSignatureLength());
    signature->resize(signer.SignMessage(rng, data, dataLength, signature->data()));
    return true;
  } catch (const CryptoPP::Exception& e) {
    *error = std::string("signing failed: ") + e.what();
    return false;
  }
}
