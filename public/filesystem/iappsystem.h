// The application-system face every interface object of a module starts with.
#pragma once

#include "rung1/interface.h"

class IAppSystem {
 public:
  // Connects to the host's services (the first connect of a module load wins); true.
  virtual bool ConnectToHost(CreateInterfaceFn factory) = 0;   // 0
  // Drops the host's service pointers.
  virtual void DisconnectFromHost() = 0;                       // 1
  // The object itself for "QFileSystem022", its base face for "QBaseFileSystem011", else null.
  virtual void* LookupInterface(const char* versionName) = 0;  // 2
  // Registers settings, opens the "-fs_log" batch, starts async I/O; 1, or 0 when the batch cannot be written.
  virtual int StartUp() = 0;                                   // 3: 1 success, 0 failure
  // Stops async I/O and the tracker, closes the logs, removes every search path, unregisters settings.
  virtual void Terminate() = 0;                                // 4
  // Always false.
  virtual bool ReservedQuery() = 0;                            // 5
  // Always null.
  virtual void* ReservedLookup(void* arg) = 0;                 // 6

 protected:
  ~IAppSystem() = default;
};
