#include "qstdlib/hostfactory.h"

#include "rung1/interface.h"

// The interfaces this library registers (the console-variable service, ...) sit in
// its own copy of the interface registry.
void* QStdLib_CreateInterface(const char* name, int* returnCode) {
  return CreateInterfaceInternal(name, returnCode);
}
