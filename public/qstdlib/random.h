// Host library: random numbers.
#pragma once

#include "qstdlib/qstdlib.h"

// An integer from low to high inclusive (thread-safe). low > high returns low.
QSTDLIB_API int RandomInt(int low, int high);
