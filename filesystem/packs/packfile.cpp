#include "packs/packfile.h"

#include "core/basefilesystem.h"

CPackFile::CPackFile(CBaseFileSystem* owner) : m_owner(owner) {}

CPackFile::~CPackFile() {
  if (m_file) m_owner->FS_fclose(m_file);
  m_owner->RemoveOpenPack(this);
}
