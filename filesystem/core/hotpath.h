// Placement of the code of the most common operation: open, read and close of a
// loose file (and the lookups it makes). GCC puts functions marked hot in one
// group of the text, so such an operation runs over a few pages of code instead
// of bits of many; the kernel's work between its calls evicts the lines it used,
// and fewer lines are fewer to bring back.
#pragma once

#define QFS_HOT __attribute__((hot))
