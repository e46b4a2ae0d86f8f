// The application-system face every interface object of a module starts with.
#pragma once

#include "rung1/interface.h"

class IAppSystem {
 public:
  virtual bool ConnectToHost(CreateInterfaceFn factory) = 0;   // 0
  virtual void DisconnectFromHost() = 0;                       // 1
  virtual void* LookupInterface(const char* versionName) = 0;  // 2
  virtual int StartUp() = 0;                                   // 3: 1 success, 0 failure
  virtual void Terminate() = 0;                                // 4
  virtual bool ReservedQuery() = 0;                            // 5
  virtual void* ReservedLookup(void* arg) = 0;                 // 6

 protected:
  ~IAppSystem() = default;
};
