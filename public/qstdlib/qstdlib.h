// Host library: export macro.
#pragma once

#if defined(QSTDLIB_BUILDING)
#define QSTDLIB_API __attribute__((visibility("default")))
#else
#define QSTDLIB_API
#endif
