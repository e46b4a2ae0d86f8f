// RSA key pairs made at test time (never stored in the repository): DER PKCS #8
// private keys, DER SubjectPublicKeyInfo public keys, and their PEM forms.
#pragma once

#include <cryptopp/base64.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <string>

namespace test_keys {

struct KeyPair {
  std::string privateDer;
  std::string publicDer;
};

// A fresh pair; 1024-bit keys keep the tests quick (the size is not what they test).
inline KeyPair MakeKeyPair(unsigned bits = 1024) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey key;
  key.GenerateRandomWithKeySize(rng, bits);
  CryptoPP::ByteQueue privateOut, publicOut;
  key.DEREncode(privateOut);
  CryptoPP::RSA::PublicKey(key).DEREncode(publicOut);
  KeyPair pair;
  pair.privateDer.resize(static_cast<size_t>(privateOut.MaxRetrievable()));
  privateOut.Get(reinterpret_cast<CryptoPP::byte*>(pair.privateDer.data()), pair.privateDer.size());
  pair.publicDer.resize(static_cast<size_t>(publicOut.MaxRetrievable()));
  publicOut.Get(reinterpret_cast<CryptoPP::byte*>(pair.publicDer.data()), pair.publicDer.size());
  return pair;
}

// One pair per test program run: key generation is the slow part of these tests.
inline const KeyPair& SharedKeyPair(int which = 0) {
  static const KeyPair pairs[2] = {MakeKeyPair(), MakeKeyPair()};
  return pairs[which];
}

inline std::string Pem(const std::string& der, const std::string& label) {
  std::string body;
  CryptoPP::StringSource source(der, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 64));
  return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

}  // namespace test_keys
