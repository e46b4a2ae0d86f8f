// The module's statics, in the order they must be constructed: the path symbol
// table, the file-system singleton, its interface registrations, then the queued
// loader and its registration. Module
// unload destroys them in reverse order.
#include "core/pathsymbols.h"
#include "loader/queuedloader.h"
#include "rung1/interface.h"
#include "stdio/filesystem_stdio.h"

namespace {
CPathSymbolTable g_pathSymbols;
// Page-aligned: what an open reads of it then lies in its first page or two.
alignas(4096) CFileSystem_Stdio g_fileSystem;
}  // namespace

CPathSymbolTable& PathSymbols() { return g_pathSymbols; }
CFileSystem_Stdio& TheFileSystem() { return g_fileSystem; }

EXPOSE_INTERFACE_GLOBALVAR(CFileSystem_Stdio, IFileSystem, FILESYSTEM_INTERFACE_VERSION, g_fileSystem);
EXPOSE_INTERFACE_GLOBALVAR(CFileSystem_Stdio, IBaseFileSystem, BASEFILESYSTEM_INTERFACE_VERSION, g_fileSystem);

// The queued loader comes last: it calls into the file system.
namespace {
CQueuedLoader g_queuedLoader;
}  // namespace
CQueuedLoader& TheQueuedLoader() { return g_queuedLoader; }
EXPOSE_INTERFACE_GLOBALVAR(CQueuedLoader, IQueuedLoader, QUEUEDLOADER_INTERFACE_VERSION, g_queuedLoader);
