// The module's merged find as the find and ls commands use it.
#pragma once

#include <string>
#include <vector>

#include "host.h"

struct MergedMatch {
  std::string name;       // bare name as the first providing search path spells it
  std::string relative;   // the pattern's directory part followed by the name, with '/'
  bool directory = false;
};

// Every match of the pattern through the module's find (merged over the search
// paths, each name once), without the "." and ".." entries, in the find's order.
std::vector<MergedMatch> MergedFind(IFileSystem* fs, const std::string& pattern, const char* pathId);

// Where a match comes from: the full path of the first search path that provides
// it, with '/' separators ("" when the interface cannot tell).
std::string MatchProvider(IFileSystem* fs, const MergedMatch& match, const char* pathId);
