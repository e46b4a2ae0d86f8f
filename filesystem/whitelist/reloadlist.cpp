/*
 * Stores and looks up names through one normal form, so a query matches whatever its letter case
 * or slash direction.
 */
#include "whitelist/reloadlist.h"

#include "filesystem/filesystemtypes.h"
#include "rung1/strtools.h"

std::string FileListToUnloadForWhitelistChange::NormalForm(const char* fileName) {
  char name[MAX_PATH];
  // A null name is handled as an empty one.
  Q_CopyString(name, fileName ? fileName : "", sizeof(name));
  Q_ToLower(name);
  Q_NormalizeSeparators(name, '\\');
  return name;
}

void FileListToUnloadForWhitelistChange::Add(const char* fileName) { m_names.insert(NormalForm(fileName)); }

bool FileListToUnloadForWhitelistChange::IsFileInList(const char* fileName) {
  return m_names.count(NormalForm(fileName)) != 0;
}
