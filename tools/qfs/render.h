// Rendering for people on Linux: '/' in printed names, a file inside a store or
// zip as ARCHIVE:inner/name, formatted times, aligned tables. The module's own
// texts (dumps, messages) are printed unchanged elsewhere; this is the tool's view.
#pragma once

#include <string>
#include <vector>

#include "filesystem/ifilesystem.h"

// A module name or path ('\\' separators) with '/' separators.
std::string DisplayPath(std::string internal);
// An absolute path ('/') with each component spelled as on disk where a
// component matches one without regard to case (the module keeps directory
// texts lower-cased); components that match nothing are kept as they are.
std::string OnDiskSpelling(const std::string& path);
// A time of the module (seconds since 1970) as "YYYY-MM-DD HH:MM:SS" local time.
std::string FormatTime(long time);

// One search path as the module lists it.
struct QfsSearchPath {
  std::string kind;     // "dir", "zip", "map" or "store"
  std::string pathId;   // as the module keeps it
  std::string path;     // the module's path text ('\\'); for a store its path ID
  std::string archive;  // the zip, map or store file ('\\'); empty for a directory
  std::string display;  // what to print: the directory or the archive file, '/' and spelled as on disk
  const std::string& Display() const { return display; }
};
// Every search path in search order (parsed from the module's dump).
std::vector<QfsSearchPath> ListSearchPaths(IFileSystem* fs);

// A full path the module resolved a name to: "ARCHIVE:inner/name" when it lies
// in one of the archives of entries, else the path with '/'.
std::string DisplayFullPath(const std::string& full, const std::vector<QfsSearchPath>& entries);

// Prints rows as columns separated by two spaces, the first row as the header.
void PrintTable(const std::vector<std::vector<std::string>>& rows);
