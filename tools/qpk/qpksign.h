// Signing a packed store's directory file: an RSA signature (PKCS #1 v1.5,
// SHA-256) over every byte before the signature section, which holds the DER
// public key and the signature, each after its u32 length. The header's
// signature-size field is part of the signed bytes, so it is set first.
#pragma once

#include <string>

// Signs (or re-signs, replacing an earlier signature) the version-2 directory file
// of the store named by path (B, B.qpk or B_dir.qpk) with a DER or PEM RSA private
// key. The file is replaced atomically. False with the reason.
bool QpkSignDirectoryFile(const std::string& path, const std::string& privateKeyBytes, std::string* error);
