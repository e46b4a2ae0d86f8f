// The qfs host: loads the file-system module like an engine does, and the shape
// every command shares (the command table, exit codes, failure and usage
// reports). Output rendering for people lives in render.h.
#pragma once

#include <string>
#include <vector>

#include "filesystem/ifilesystem.h"

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // not found, or the work failed
constexpr int kExitUsage = 2;   // bad arguments

struct SearchPathArg {
  std::string pathId;
  std::string path;
};

class QfsHost {
 public:
  // Loads the module (modulePath, else next to the executable, else the
  // installed module directory relative to it), connects it to the host
  // library's services and starts it.
  bool Start(const std::string& modulePath);
  void Stop();
  IFileSystem* Fs() const { return m_fs; }
  // Another interface of the module (e.g. the queued loader), through its factory.
  void* Interface(const char* version) const { return m_factory ? m_factory(version, nullptr) : nullptr; }
  const std::string& ModulePath() const { return m_modulePath; }

 private:
  void* m_module = nullptr;
  CreateInterfaceFn m_factory = nullptr;
  IFileSystem* m_fs = nullptr;
  std::string m_modulePath;
};

// Where the module is looked for when --module is not given, in order.
std::vector<std::string> QfsModuleCandidates();

// A command: runs with the started host and its own arguments; returns the exit
// code. usage is "SYNOPSIS  summary" (the synopsis without "qfs "; two or more
// spaces before the summary); help, when given, is what `qfs help NAME` prints
// below them.
struct QfsCommand {
  const char* name;
  const char* usage;
  int (*run)(QfsHost& host, const std::vector<std::string>& args);
  const char* help = nullptr;
};

// Every command the tool knows, one entry per command (commands/*.cpp).
const std::vector<QfsCommand>& QfsCommands();
const QfsCommand* FindQfsCommand(const std::string& name);
// The synopsis part of a command's usage text.
std::string QfsSynopsis(const QfsCommand& command);
// Prints one command's help to standard output.
void PrintQfsCommandHelp(const QfsCommand& command);

// "qfs NAME: <message>" on standard error; returns kExitFailed.
int QfsFail(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "usage: qfs SYNOPSIS" and a pointer to the command's help on standard error;
// returns kExitUsage.
int QfsUsage(const char* command);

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
