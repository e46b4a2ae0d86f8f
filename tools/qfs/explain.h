// Explaining a name that resolves nowhere: the search paths tried and the
// closest spellings found in them.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "render.h"

// The search paths a lookup with pathId (null: any) visits, in order.
std::vector<QfsSearchPath> SearchPathsFor(const std::vector<QfsSearchPath>& entries, const char* pathId);
// Prints "qfs COMMAND: NAME: not found" with the explanation; returns kExitFailed.
int QfsNotFound(QfsHost& host, const char* command, const std::string& name, const char* pathId);
