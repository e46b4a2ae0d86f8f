// The file-system operations the file tracker serves.
#include "core/basefilesystem.h"

// The calls below go straight to m_tracker; nothing is checked or locked on this side.
void CBaseFileSystem::RebuildFileReportList() { m_tracker.RebuildFileReportList(); }

int CBaseFileSystem::GetTrackedFileHash(const char* pathId, const char* fileName, int subOffset, FsFileHash_t* hash) {
  return m_tracker.GetTrackedFileHash(pathId, fileName, subOffset, hash);
}

int CBaseFileSystem::TakeFilesToReport(FsTrackedFileReport_t* reports, int maximum) {
  return m_tracker.TakeFilesToReport(reports, maximum);
}

// File name comes before path ID here, the reverse of GetTrackedFileHash; swapped arguments would
// still compile.
void CBaseFileSystem::ForgetFileSource(const char* fileName, const char* pathId) {
  m_tracker.ForgetFileSource(fileName, pathId);
}
