// Host runtime: the process command line.
#pragma once

#include "rung0/platform.h"

class ICommandLine {
 public:
  // Replaces the command line: one text split at blanks (double quotes group), or argv.
  virtual void CreateCmdLine(const char* commandLine) = 0;
  virtual void CreateCmdLine(int argc, const char* const* argv) = 0;
  // The whole command line as one text.
  virtual const char* GetCmdLine() const = 0;

  // Index (>= 1) of the switch when present, 0 otherwise. Switches compare without case.
  virtual int FindParm(const char* name) const = 0;
  // Text after the switch, or defaultValue when the switch is absent or is last
  // or is followed by another switch ('-' or '+' first).
  virtual const char* ParmValue(const char* name, const char* defaultValue = nullptr) const = 0;
  virtual int ParmValue(const char* name, int defaultValue) const = 0;

  // Number of arguments, the program name included.
  virtual int ParmCount() const = 0;
  virtual const char* GetParm(int index) const = 0;  // "" when out of range
  virtual void AppendParm(const char* name, const char* value) = 0;  // value may be null
  // Removes every occurrence of the switch with the value that follows it (if any).
  virtual void RemoveParm(const char* name) = 0;

 protected:
  ~ICommandLine() = default;
};

// Built from the process's own arguments on first use unless CreateCmdLine ran first.
RUNG0_API ICommandLine* CommandLine_Rung0();
