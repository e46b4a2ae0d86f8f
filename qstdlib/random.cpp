/*
 * Draws uniform integers from per-thread engines, without locking.
 */
#include "qstdlib/random.h"

#include <random>

int RandomInt(int low, int high) {
  // The distribution below requires low <= high.
  if (low >= high) return low;
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(low, high)(engine);
}
