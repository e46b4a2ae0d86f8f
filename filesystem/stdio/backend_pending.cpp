// Backend file operations until the stdio backend is wired in: every open fails,
// so nothing claims to work.
#include "stdio/filesystem_stdio.h"

// Gives each backend operation a fixed result that does no I/O and keeps no state. Optional
// outputs are still filled with neutral values, such as an alignment of 1, so a caller that
// overlooks the failure does not read an unset variable. backend_slots.cpp defines the same
// members, so a program can link only one of the two files.
bool CFileSystem_Stdio::GetIoAlignment(FsFileHandle_t, unsigned* offsetAlign, unsigned* sizeAlign,
                                       unsigned* bufferAlign) {
  if (offsetAlign) *offsetAlign = 1;
  if (sizeAlign) *sizeAlign = 1;
  if (bufferAlign) *bufferAlign = 1;
  return false;
}
void* CFileSystem_Stdio::AllocAlignedReadBuffer(FsFileHandle_t, int, int) { return nullptr; }
void CFileSystem_Stdio::FreeAlignedReadBuffer(void*) {}
// The size is cleared as well as the result, so no stale length survives a failed open.
CStdFilesystemFile* CFileSystem_Stdio::FS_fopen(const char*, const char*, int, int64_t* size) {
  if (size) *size = 0;
  return nullptr;
}
void CFileSystem_Stdio::FS_SetBufferSize(CStdFilesystemFile*, unsigned) {}
void CFileSystem_Stdio::FS_fclose(CStdFilesystemFile*) {}
int CFileSystem_Stdio::FS_fseek(CStdFilesystemFile*, int64_t, int) { return -1; }
long CFileSystem_Stdio::FS_ftell(CStdFilesystemFile*) { return -1; }
// End of file is reported at once: a loop that reads until the end would otherwise spin, since
// FS_fread delivers 0.
int CFileSystem_Stdio::FS_feof(CStdFilesystemFile*) { return 1; }
int CFileSystem_Stdio::FS_fread(void*, int, int, CStdFilesystemFile*) { return 0; }
int CFileSystem_Stdio::FS_fwrite(const void*, int, CStdFilesystemFile*) { return 0; }
bool CFileSystem_Stdio::FS_SetMode(CStdFilesystemFile*, bool) { return false; }
int CFileSystem_Stdio::FS_vfprintf(CStdFilesystemFile*, const char*, va_list) { return -1; }
int CFileSystem_Stdio::FS_ferror(CStdFilesystemFile*) { return 1; }
int CFileSystem_Stdio::FS_fflush(CStdFilesystemFile*) { return -1; }
char* CFileSystem_Stdio::FS_fgets(char*, int, CStdFilesystemFile*) { return nullptr; }
// Only the flag is written; buf keeps its old contents, so check for -1 before using it.
int CFileSystem_Stdio::FS_stat(const char*, FsStat_t*, bool* flag) {
  if (flag) *flag = false;
  return -1;
}
int CFileSystem_Stdio::FS_chmod(const char*, int) { return -1; }
FsBackendFindHandle_t CFileSystem_Stdio::FS_FindFirstFile(const char*, FsFindData_t*) { return -1; }
bool CFileSystem_Stdio::FS_FindNextFile(FsBackendFindHandle_t, FsFindData_t*) { return false; }
bool CFileSystem_Stdio::FS_FindClose(FsBackendFindHandle_t) { return false; }
// With 1, rounding to whole sectors changes nothing (1000 stays 1000), whereas 0 would break a
// division.
unsigned CFileSystem_Stdio::FS_SectorSize(CStdFilesystemFile*) { return 1; }
