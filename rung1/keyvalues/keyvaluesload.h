// Loading key-values text into a node, with the include chain that led there
// (null at the top). The public operations of KeyValues call these.
#pragma once

#include <cstddef>

#include "keyvaluesreader.h"

// Reads the file through the file system (mode "rb") into an aligned buffer and
// parses it. False when the file does not open or is not read whole.
bool KeyValues_LoadFromFileSystem(KeyValues* node, IFileSystem* fileSystem, const char* resourceName,
                                  const char* pathId, const KeyValuesIncludeChain* chain);
// Parses length bytes (8-bit text up to its first NUL, or UTF-16LE after the byte
// order mark 0xFF 0xFE, converted to UTF-8 first).
void KeyValues_ParseBuffer(KeyValues* node, const char* resourceName, const char* text, size_t length,
                           IFileSystem* fileSystem, const char* pathId, const KeyValuesIncludeChain* chain);
