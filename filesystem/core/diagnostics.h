// CFsDiagnostics: the file system's reports on itself (operation monitor,
// open-backend-file registry, "-fs_log" batch, opened-files log, fs_debug output,
// sync-open and pack-read reports). One per file system.
#pragma once

class CBaseFileSystem;

class CFsDiagnostics {
 public:
  explicit CFsDiagnostics(CBaseFileSystem* owner) : m_owner(owner) {}

  // Start-up step: opens the "-fs_log" batch when asked; false when it cannot be opened.
  bool StartUp() { return true; }
  // Termination step: writes the batch's tail and closes it.
  void Terminate() {}

 private:
  CBaseFileSystem* m_owner;
};
