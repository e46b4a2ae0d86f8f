// A test host: loads the module like an engine does, connects it to the host
// library's services, starts it, and hands each test a fresh temporary tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/ifilesystem.h"
#include "rung0/dbg.h"

class ModuleHost : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of a name inside the test's temporary tree (with '/').
  std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
  // Creates a file (and its directories) in the temporary tree.
  void WriteFile(const std::string& relative, const std::string& contents);
  void MakeDir(const std::string& relative);

  // Starts capturing every runtime message; Captured() returns them joined.
  void CaptureMessages();
  static std::string Captured();
  // The internal (lower-cased, '\\') form of an absolute directory, ending in '\\'.
  static std::string InternalDir(const std::string& path);

  void* m_module = nullptr;
  IFileSystem* m_fs = nullptr;
  IBaseFileSystem* m_baseFs = nullptr;
  CreateInterfaceFn m_factory = nullptr;
  std::string m_root;

 private:
  SpewOutputFunc_t m_oldSpew = nullptr;
  bool m_capturing = false;
};
