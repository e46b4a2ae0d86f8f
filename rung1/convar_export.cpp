// The exported copy of the console-variable service pointer. rung1 is built with
// hidden visibility; this one symbol is visible so that a module's version script
// can export it under the name hosts look for.
#include "rung1/convar.h"

__attribute__((visibility("default"))) ICvar* cvar = nullptr;
