// Mounting an explicitly named zip file as a search path at the tail.
#include <climits>

#include "core/basefilesystem.h"
#include "packs/packfile.h"
#include "rung1/strtools.h"

namespace {
constexpr int kFullPathSize = 512;
}

bool CBaseFileSystem::MountZipFile(const char* zipFullPath, const char* pathId) {
  AsyncCompleteAll(INT_MIN);

  char full[kFullPathSize];
  Q_FormatString(full, sizeof(full), "%s%s", "", zipFullPath ? zipFullPath : "");
  Q_NormalizeSeparators(full, '\\');
  FsStat_t st{};
  if (FS_stat(full, &st, nullptr) != 0) return false;

  CPackFile* pack = CreateZipPackFile(this);
  pack->m_fileName = full;
  int64_t size = -1;
  if (!pack->OpenContainingFile(&size)) {
    pack->Release();
    return false;
  }
  // The size reported by the open is 64-bit; the file's 32-bit position is the
  // fallback.
  if (size < 0) {
    FS_fseek(pack->m_file, 0, FILESYSTEM_SEEK_TAIL);
    size = FS_ftell(pack->m_file);
    FS_fseek(pack->m_file, 0, FILESYSTEM_SEEK_HEAD);
  }
  if (size <= 0 || !pack->ParseDirectory(static_cast<uint64_t>(size), 0)) {
    pack->CloseContainingFile();
    pack->Release();
    return false;
  }

  const PathSymbol_t idSymbol = InternPathId(pathId);
  const PathSymbol_t pathSymbol = PathSymbols().AddString(full);
  pack->m_pathId = idSymbol;
  pack->m_fileTime = static_cast<long>(st.modifyTime);

  CSearchPathEntry entry(pathSymbol, FindOrAddPathIdRecord(idSymbol, -1), NextStoreId());
  entry.AdoptPack(pack);
  AddOpenPack(pack);  // a numbered-zip mount of the same file shares it
  InsertEntry(m_searchPaths.size(), std::move(entry));
  return true;
}
