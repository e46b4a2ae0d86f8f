// The qfs host: loads the file-system module like an engine does.
#pragma once

#include <string>
#include <vector>

#include "filesystem/ifilesystem.h"

struct SearchPathArg {
  std::string pathId;
  std::string path;
};

class QfsHost {
 public:
  // Loads the module (from next to the executable unless modulePath is given),
  // connects it to the host library's services and starts it.
  bool Start(const std::string& modulePath);
  void Stop();
  IFileSystem* Fs() const { return m_fs; }
  // Another interface of the module (e.g. the queued loader), through its factory.
  void* Interface(const char* version) const { return m_factory ? m_factory(version, nullptr) : nullptr; }

 private:
  void* m_module = nullptr;
  CreateInterfaceFn m_factory = nullptr;
  IFileSystem* m_fs = nullptr;
};

// A command: runs with the started host and its own arguments; returns the exit code.
struct QfsCommand {
  const char* name;
  const char* usage;
  int (*run)(QfsHost& host, const std::vector<std::string>& args);
};

// Every command the tool knows (commands/*.cpp register themselves here).
const std::vector<QfsCommand>& QfsCommands();

int RunPaths(QfsHost& host, const std::vector<std::string>& args);
int RunPack(QfsHost& host, const std::vector<std::string>& args);
int RunLs(QfsHost& host, const std::vector<std::string>& args);
int RunWhich(QfsHost& host, const std::vector<std::string>& args);
int RunCat(QfsHost& host, const std::vector<std::string>& args);
int RunStat(QfsHost& host, const std::vector<std::string>& args);
int RunCp(QfsHost& host, const std::vector<std::string>& args);
int RunZip(QfsHost& host, const std::vector<std::string>& args);
int RunExtract(QfsHost& host, const std::vector<std::string>& args);
int RunSign(QfsHost& host, const std::vector<std::string>& args);
int RunVerify(QfsHost& host, const std::vector<std::string>& args);
int RunFind(QfsHost& host, const std::vector<std::string>& args);
int RunLoad(QfsHost& host, const std::vector<std::string>& args);
int RunKv(QfsHost& host, const std::vector<std::string>& args);
