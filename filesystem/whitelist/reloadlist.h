// FileListToUnloadForWhitelistChange: the files a host should reload after a
// whitelist change, as an IFileList.
#pragma once

#include <set>
#include <string>

#include "filesystem/ifilewhitelist.h"

class FileListToUnloadForWhitelistChange final : public IFileList {
 public:
  // Adds a name in normal form (lower case, '\\' separators); duplicates are ignored.
  void Add(const char* fileName);
  bool IsEmpty() const { return m_names.empty(); }

  bool IsFileInList(const char* fileName) override;
  void Release() override { delete this; }

 private:
  static std::string NormalForm(const char* fileName);
  std::set<std::string> m_names;  // byte-wise order
};
