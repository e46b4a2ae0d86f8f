#include "core/filehandle.h"

#include "core/basefilesystem.h"
#include "rung0/memalloc.h"

CFileHandle::CFileHandle(CBaseFileSystem* owner) : m_owner(owner) {}

CFileHandle::~CFileHandle() {
  g_pMemAlloc->Free(m_packEntryName);
  m_packEntryName = nullptr;
  if (m_packEntry) {
    m_packEntry->Close();
    delete m_packEntry;
    m_packEntry = nullptr;
  }
  if (m_backendFile) {
    m_owner->CloseBackendFile(m_backendFile);
    m_backendFile = nullptr;
  }
  m_magic = FILEHANDLE_MAGIC_DEAD;
}
