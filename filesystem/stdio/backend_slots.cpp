// The backend file operations (slots 84-86 and 113-131) and the core's backend
// open and close, over the backend library, with the settings read from the
// console variables at every call.
#include "backend/backend.h"
#include "core/backendoptions.h"
#include "core/filehandle.h"
#include "packs/packfile.h"
#include "settings/convars.h"
#include "stdio/filesystem_stdio.h"

namespace {

// What the alignment operations need to know of a file handle (null: none).
bool DescribeForAlignment(FsFileHandle_t file, BackendAlignTarget* target) {
  auto* handle = static_cast<CFileHandle*>(file);
  if (!handle) return false;
  const int sectorSize = handle->SectorSize();
  target->sectorSize = sectorSize > 0 ? static_cast<unsigned>(sectorSize) : 0;
  target->fileSize = handle->Size();
  if (handle->IsPackEntry() && handle->m_packEntry->pack) {
    target->inZipPack = true;
    target->packDataOffset = static_cast<int64_t>(handle->m_packEntry->dataOffset);
  }
  return true;
}

// Receives the backend's notices for the file system: the open-file registry and
// its reports, and the file tracker. One static receiver, for the file system
// made last: it is read on every open, read and close, and beside the module's
// other statics it costs no page of its own.
class CBackendNotices final : public IBackendFileNotify {
 public:
  void Attach(CBaseFileSystem* fs) { m_fs = fs; }
  void OnBackendFileOpened(CStdFilesystemFile* file, const char* fixedName, const char* mode,
                           size_t fixedNameLength) override {
    m_fs->Diagnostics().RegisterOpenFile(file, fixedName, mode, fixedNameLength);
  }
  void OnBackendFileClosing(CStdFilesystemFile* file) override { m_fs->Diagnostics().UnregisterOpenFile(file); }
  void OnBackendFclose(CStdFilesystemFile* file) override {
    if (m_fs->TrackingOn()) m_fs->Tracker().NoteClose(file);
  }
  void OnBackendFseek(CStdFilesystemFile* file, int64_t offset, int origin) override {
    if (m_fs->TrackingOn()) m_fs->Tracker().NoteSeek(file, offset, origin);
  }
  void OnBackendFread(CStdFilesystemFile* file, const void* dest, int bytesRead, int) override {
    CFsDiagnostics& diagnostics = m_fs->Diagnostics();
    if (diagnostics.WarningLevel() > FILESYSTEM_WARNING_REPORTALLACCESSES) diagnostics.ReportRead(file, bytesRead);
    if (m_fs->TrackingOn()) m_fs->Tracker().NoteRead(dest, bytesRead, file);
  }

 private:
  CBaseFileSystem* m_fs = nullptr;
};

constinit CBackendNotices g_backendNotices;  // constant-initialised: ready before any file system is made

}  // namespace

CFileSystem_Stdio::CFileSystem_Stdio() {
  g_backendNotices.Attach(this);
  BackendSetFileNotify(&g_backendNotices);
}

// Entries still listed at unload (and open finds) release their packs here, while
// the backend operations the packs close their files with still exist.
CFileSystem_Stdio::~CFileSystem_Stdio() {
  EndAllFinds();
  ClearSearchPaths();
  BackendSetFileNotify(nullptr);
}

// The core's backend open and close, with the open-file notices.
CStdFilesystemFile* CBaseFileSystem::OpenBackendFile(const char* fullName, const char* options, int flags,
                                                     int64_t* size, bool nameIsFixed, bool deferSize,
                                                     void* (*placeFile)(void* context, size_t size),
                                                     void* placeContext, size_t fixedNameLength) {
  if (!nameIsFixed) return OpenUnfixedBackendFile(fullName, options, flags, size, deferSize, placeFile, placeContext);
  return BackendOpenFile(fullName, options, flags, size,
                         CurrentBackendOptions(deferSize, placeFile, placeContext, fixedNameLength));
}

// Out of line: the name's buffer stays off the frame of the common (fixed) open.
CStdFilesystemFile* CBaseFileSystem::OpenUnfixedBackendFile(const char* fullName, const char* options, int flags,
                                                            int64_t* size, bool deferSize,
                                                            void* (*placeFile)(void* context, size_t size),
                                                            void* placeContext) {
  char fixed[MAX_PATH];
  FixUpPath(fullName, fixed, sizeof(fixed));
  return BackendOpenFile(fixed, options, flags, size, CurrentBackendOptions(deferSize, placeFile, placeContext));
}

// The stream is closed (writing out what it buffers) while the file is still in
// the registry, so that a failure can be reported with its name; the registry's
// close, the tracker's notice and the deletion follow as usual, the backend's own
// close then finding nothing left to do.
bool CBaseFileSystem::CloseBackendFile(CStdFilesystemFile* file) {
  if (!file) return true;
  const int before = file->FS_WriteError();
  file->FS_fclose();
  const int error = file->FS_WriteError();
  if (error != 0 && before == 0) Diagnostics().ReportWriteFailure(file, "Close", error);
  BackendCloseFile(file);
  return error == 0;
}

bool CFileSystem_Stdio::GetIoAlignment(FsFileHandle_t file, unsigned* offsetAlign, unsigned* sizeAlign,
                                       unsigned* bufferAlign) {
  BackendAlignTarget target;
  const bool known = DescribeForAlignment(file, &target);
  return BackendGetIoAlignment(known ? &target : nullptr, offsetAlign, sizeAlign, bufferAlign);
}

void* CFileSystem_Stdio::AllocAlignedReadBuffer(FsFileHandle_t file, int bytes, int offset) {
  BackendAlignTarget target;
  const bool known = DescribeForAlignment(file, &target);
  return BackendAllocAlignedReadBuffer(known ? &target : nullptr, bytes, offset);
}

void CFileSystem_Stdio::FreeAlignedReadBuffer(void* buffer) { BackendFreeAlignedReadBuffer(buffer); }

CStdFilesystemFile* CFileSystem_Stdio::FS_fopen(const char* fileName, const char* mode, int flags, int64_t* size) {
  char fixed[MAX_PATH];
  FixUpPath(fileName, fixed, sizeof(fixed));
  return BackendFopen(fixed, mode, flags, size, CurrentBackendOptions());
}

void CFileSystem_Stdio::FS_SetBufferSize(CStdFilesystemFile* file, unsigned bytes) { file->FS_SetBufferSize(bytes); }
void CFileSystem_Stdio::FS_fclose(CStdFilesystemFile* file) { BackendFclose(file); }
int CFileSystem_Stdio::FS_fseek(CStdFilesystemFile* file, int64_t offset, int origin) {
  return BackendFseek(file, offset, origin);
}
long CFileSystem_Stdio::FS_ftell(CStdFilesystemFile* file) { return file->FS_ftell(); }
int CFileSystem_Stdio::FS_feof(CStdFilesystemFile* file) { return file->FS_feof(); }
int CFileSystem_Stdio::FS_fread(void* dest, int destSize, int count, CStdFilesystemFile* file) {
  return BackendFread(dest, destSize, count, file);
}
int CFileSystem_Stdio::FS_fwrite(const void* src, int count, CStdFilesystemFile* file) {
  return BackendFwrite(src, count, file);
}
bool CFileSystem_Stdio::FS_SetMode(CStdFilesystemFile* file, bool text) { return file->FS_SetMode(text); }
int CFileSystem_Stdio::FS_vfprintf(CStdFilesystemFile* file, const char* format, va_list args) {
  return file->FS_vfprintf(format, args);
}
int CFileSystem_Stdio::FS_ferror(CStdFilesystemFile* file) { return file->FS_ferror(); }
int CFileSystem_Stdio::FS_fflush(CStdFilesystemFile* file) { return file->FS_fflush(); }
char* CFileSystem_Stdio::FS_fgets(char* dest, int destSize, CStdFilesystemFile* file) {
  return file->FS_fgets(dest, destSize);
}

int CFileSystem_Stdio::FS_stat(const char* path, FsStat_t* buf, bool* flag) {
  if (!path) {
    if (flag) *flag = false;
    return -1;
  }
  char fixed[MAX_PATH];
  FixUpPath(path, fixed, sizeof(fixed));
  return BackendStat(fixed, buf, flag);
}

bool CFileSystem_Stdio::BackendPathExists(const char* path) {
  if (!path) return false;
  char fixed[MAX_PATH];
  FixUpPath(path, fixed, sizeof(fixed));  // as FS_stat does
  return BackendExists(fixed);
}

int CFileSystem_Stdio::FS_chmod(const char* path, int mode) {
  if (!path) return -1;
  char fixed[MAX_PATH];
  FixUpPath(path, fixed, sizeof(fixed));
  return BackendChmod(fixed, mode);
}

FsBackendFindHandle_t CFileSystem_Stdio::FS_FindFirstFile(const char* pattern, FsFindData_t* data) {
  char fixed[MAX_PATH];
  FixUpPath(pattern, fixed, sizeof(fixed));
  return BackendFindFirstFile(fixed, data);
}

bool CFileSystem_Stdio::FS_FindNextFile(FsBackendFindHandle_t handle, FsFindData_t* data) {
  return BackendFindNextFile(handle, data);
}

bool CFileSystem_Stdio::FS_FindClose(FsBackendFindHandle_t handle) { return BackendFindClose(handle); }

unsigned CFileSystem_Stdio::FS_SectorSize(CStdFilesystemFile* file) { return file->FS_SectorSize(); }

int CFileSystem_Stdio::ReadBackendFileAt(CStdFilesystemFile* file, void* dest, int destSize, int count,
                                         int64_t offset) {
  return BackendReadAt(dest, destSize, count, offset, file);
}
