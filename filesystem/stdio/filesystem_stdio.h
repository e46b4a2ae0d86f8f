// CFileSystem_Stdio: the module's file system. Adds the backend file operations
// (C stdio streams and native read-only files) to the core.
#pragma once

#include "core/basefilesystem.h"

// Supplies the core with its backend: the core works on CStdFilesystemFile pointers and reaches
// the real files through the FS_ overrides declared here. An open runs from OpenBackendFile into
// FS_fopen, and a close runs from CloseBackendFile into FS_fclose. LookupInterface is how a caller
// gets from a version text to one of the interfaces this object carries. The overrides defined in
// the class body are fixed answers that keep no state. TheFileSystem hands the object out by
// reference, so callers do not own it.
class CFileSystem_Stdio final : public CBaseFileSystem {
 public:
  CFileSystem_Stdio();
  ~CFileSystem_Stdio() override;

  void* LookupInterface(const char* versionName) override;
  // Refuses without looking at anything, and the lookup below agrees by returning null for
  // whatever it is given.
  bool ReservedQuery() override { return false; }
  void* ReservedLookup(void*) override { return nullptr; }

  // The unnamed parameters are not read, so null serves as well as a real pointer.
  int ReturnsOne(const void*) override { return 1; }
  bool GetIdleProgress(const void*, float* progress, bool* done) override;
  void IgnoredCallA(const void*) override {}
  int ReturnsZero(const void*, const void*) override { return 0; }
  bool ReturnsTrue(const void*) override { return true; }

  bool GetIoAlignment(FsFileHandle_t file, unsigned* offsetAlign, unsigned* sizeAlign,
                      unsigned* bufferAlign) override;
  void* AllocAlignedReadBuffer(FsFileHandle_t file, int bytes, int offset) override;
  void FreeAlignedReadBuffer(void* buffer) override;

  CStdFilesystemFile* FS_fopen(const char* fileName, const char* mode, int flags, int64_t* size) override;
  void FS_SetBufferSize(CStdFilesystemFile* file, unsigned bytes) override;
  void FS_fclose(CStdFilesystemFile* file) override;
  int FS_fseek(CStdFilesystemFile* file, int64_t offset, int origin) override;
  long FS_ftell(CStdFilesystemFile* file) override;
  int FS_feof(CStdFilesystemFile* file) override;
  int FS_fread(void* dest, int destSize, int count, CStdFilesystemFile* file) override;
  int FS_fwrite(const void* src, int count, CStdFilesystemFile* file) override;
  bool FS_SetMode(CStdFilesystemFile* file, bool text) override;
  int FS_vfprintf(CStdFilesystemFile* file, const char* format, va_list args) override;
  int FS_ferror(CStdFilesystemFile* file) override;
  int FS_fflush(CStdFilesystemFile* file) override;
  char* FS_fgets(char* dest, int destSize, CStdFilesystemFile* file) override;
  int FS_stat(const char* path, FsStat_t* buf, bool* flag) override;
  int FS_chmod(const char* path, int mode) override;
  FsBackendFindHandle_t FS_FindFirstFile(const char* pattern, FsFindData_t* data) override;
  bool FS_FindNextFile(FsBackendFindHandle_t handle, FsFindData_t* data) override;
  bool FS_FindClose(FsBackendFindHandle_t handle) override;
  unsigned FS_SectorSize(CStdFilesystemFile* file) override;
  int ReadBackendFileAt(CStdFilesystemFile* file, void* dest, int destSize, int count, int64_t offset) override;
  bool BackendPathExists(const char* path) override;
};

// The module's singleton.
CFileSystem_Stdio& TheFileSystem();
