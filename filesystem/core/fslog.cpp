// The "-fs_log" batch: a script that copies every file the run used from a plain
// directory (and every module it loaded) under the current directory to the same
// place under %fs_target%.
//
// Layout of the batch:
//   head     @echo off / setlocal / set fs_target="<-fs_target>" /
//            if "%fs_target%" == "" goto error / @echo on
//   body     per file: mkdir "<target directory>" / copy "<full path>" "<target>"
//   tail     with -fs_logbins: set binsrc="<current directory>", mkdir and copy
//            lines for the module and its companions under bin\; then always
//            goto done / :error / the three-line error banner / :done
#include <unistd.h>

#include <cstring>

#include "core/basefilesystem.h"
#include "rung0/commandline.h"
#include "rung1/strtools.h"

namespace {

constexpr int kFullPathSize = 512;

// The current directory in the file system's form ('\\' separators) with a
// trailing '\\'; "" when it cannot be read.
void CurrentDirectoryWithSlash(char* dest, int destSize) {
  if (!getcwd(dest, static_cast<size_t>(destSize))) {
    dest[0] = '\0';
    return;
  }
  Q_NormalizeSeparators(dest, '\\');
  const int length = static_cast<int>(strlen(dest));
  if (length > 0 && dest[length - 1] != '\\') {
    if (length + 2 > destSize) {  // no room for the separator: no prefix can match
      dest[0] = '\0';
      return;
    }
    Q_AppendString(dest, "\\", destSize, -1);
  }
}

// The binaries "-fs_logbins" copies: this product's module, the runtime and host
// library it runs beside, and the command-line tool, all in the bin directory.
constexpr const char* kBinaryLines[] = {
    "mkdir \"%fs_target%\\bin\"\n",
    "copy \"%binsrc%\\bin\\filesystem_stdio.so\" \"%fs_target%\\bin\\filesystem_stdio.so\"\n",
    "copy \"%binsrc%\\bin\\librung0.so\" \"%fs_target%\\bin\\librung0.so\"\n",
    "copy \"%binsrc%\\bin\\libqstdlib.so\" \"%fs_target%\\bin\\libqstdlib.so\"\n",
    "copy \"%binsrc%\\bin\\qfs\" \"%fs_target%\\bin\\qfs\"\n",
};

}  // namespace

bool CFsDiagnostics::StartUp() {
  const char* logName = CommandLine_Rung0()->ParmValue("-fs_log", nullptr);
  if (!logName) return true;

  CAutoLock lock(m_batchMutex);
  CloseBatch();                       // a start-up without termination: the earlier batch ends unfinished
  m_batchFile = fopen(logName, "w");  // text, truncating
  if (!m_batchFile) return false;
  m_batchOpen.store(true, std::memory_order_release);

  fprintf(m_batchFile, "@echo off\n");
  fprintf(m_batchFile, "setlocal\n");
  if (const char* target = CommandLine_Rung0()->ParmValue("-fs_target", nullptr))
    fprintf(m_batchFile, "set fs_target=\"%s\"\n", target);
  fprintf(m_batchFile, "if \"%%fs_target%%\" == \"\" goto error\n");
  fprintf(m_batchFile, "@echo on\n");
  return true;
}

void CFsDiagnostics::Terminate() {
  CAutoLock lock(m_batchMutex);
  if (!m_batchFile) return;

  if (CommandLine_Rung0()->FindParm("-fs_logbins")) {
    char cwd[kFullPathSize];
    CurrentDirectoryWithSlash(cwd, sizeof(cwd));
    Q_RemoveTrailingSeparator(cwd);
    fprintf(m_batchFile, "set binsrc=\"%s\"\n", cwd);
    fprintf(m_batchFile, "mkdir \"%%fs_target%%\"\n");
    for (const char* line : kBinaryLines) fputs(line, m_batchFile);
  }
  fprintf(m_batchFile, "goto done\n");
  fprintf(m_batchFile, ":error\n");
  fprintf(m_batchFile, "echo !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\"\n");
  fprintf(m_batchFile, "echo ERROR: must set fs_target=targetpath (ie. \"set fs_target=u:\\destdir\")!\n");
  fprintf(m_batchFile, "echo !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\"\n");
  fprintf(m_batchFile, ":done\n");
  CloseBatch();
}

void CFsDiagnostics::CloseBatch() {
  if (!m_batchFile) return;
  fclose(m_batchFile);
  m_batchFile = nullptr;
  m_batchOpen.store(false, std::memory_order_release);
}

void CFsDiagnostics::LogBatchCopy(const char* fullPath) {
  if (!fullPath) return;
  CAutoLock lock(m_batchMutex);
  if (!m_batchFile) return;

  char cwd[kFullPathSize];
  CurrentDirectoryWithSlash(cwd, sizeof(cwd));
  const int prefixLength = static_cast<int>(strlen(cwd));
  if (prefixLength == 0 || static_cast<int>(strlen(fullPath)) < prefixLength) return;
  // Separators compare alike: the path may carry either kind.
  for (int i = 0; i < prefixLength; ++i) {
    if (Q_IsPathSeparator(fullPath[i]) && Q_IsPathSeparator(cwd[i])) continue;
    if (Q_CompareNoCaseN(fullPath + i, cwd + i, 1) != 0) return;
  }

  char target[kFullPathSize];
  Q_FormatString(target, sizeof(target), "%%fs_target%%\\%s", fullPath + prefixLength);
  char targetDirectory[kFullPathSize];
  Q_CopyString(targetDirectory, target, sizeof(targetDirectory));
  Q_CutLastComponent(targetDirectory);
  fprintf(m_batchFile, "mkdir \"%s\"\n", targetDirectory);
  fprintf(m_batchFile, "copy \"%s\" \"%s\"\n", fullPath, target);
}
