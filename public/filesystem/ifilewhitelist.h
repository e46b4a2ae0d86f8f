// The host's whitelist and the file lists the module hands back when a whitelist
// changes. Operations are called by position (interface).
#pragma once

#include <cstdint>

// Implemented by the host; the file system holds one reference while it is registered.
class IFileWhitelist {
 public:
  virtual void AddReference() = 0;                                      // 0
  virtual void Release() = 0;                                           // 1
  // The file's class: 1 means it must come from trusted storage.
  virtual int ClassifyFile(const char* fileName) = 0;                   // 2
  // Public keys (DER SubjectPublicKeyInfo) whose signed packed stores are trusted.
  virtual int TrustedKeyCount() = 0;                                    // 3
  virtual const uint8_t* GetTrustedKey(int index, int* length) = 0;    // 4

 protected:
  ~IFileWhitelist() = default;
};

// A set of file names, owned by the host once returned; Release frees it.
class IFileList {
 public:
  virtual bool IsFileInList(const char* fileName) = 0;  // 0
  virtual void Release() = 0;                           // 1

 protected:
  ~IFileList() = default;
};
