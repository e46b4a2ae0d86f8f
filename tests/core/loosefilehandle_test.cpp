// Storage of loose-file handles: a deleted handle's block is kept as a spare and
// serves the next handle made on the same thread.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/filehandle.h"

namespace {

TEST(LooseFileHandleStorage, ADeletedHandlesBlockServesTheNextOneAndLiveHandlesNeverShare) {
  auto* earlier = new CLooseFileHandle(nullptr);  // takes any spare an earlier test left
  auto* first = new CLooseFileHandle(nullptr);
  void* const firstBlock = first;
  delete first;
  auto* second = new CLooseFileHandle(nullptr);
  EXPECT_EQ(static_cast<void*>(second), firstBlock);  // the spare was taken
  EXPECT_EQ(second->m_magic, FILEHANDLE_MAGIC_LIVE);  // and made afresh
  EXPECT_EQ(second->m_backendFile, nullptr);
  auto* third = new CLooseFileHandle(nullptr);  // no spare left: a block of its own
  EXPECT_NE(third, second);
  delete second;  // becomes the spare
  delete third;   // the slot is taken: back to the heap
  auto* fourth = new CLooseFileHandle(nullptr);
  EXPECT_EQ(static_cast<void*>(fourth), firstBlock);
  delete fourth;
  delete earlier;
}

TEST(LooseFileHandleStorageThreaded, WorkersMakingAndDeletingHandlesEachKeepTheirOwn) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 20000;
  std::vector<int> failures(kWorkers, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        CLooseFileHandle* handles[3];
        for (int i = 0; i < 3; ++i) {
          handles[i] = new CLooseFileHandle(nullptr);
          memset(handles[i]->FileStorage(), w * 3 + i + 1, CLooseFileHandle::kFileStorageSize);
        }
        for (int i = 0; i < 3; ++i) {
          const auto* bytes = static_cast<const unsigned char*>(handles[i]->FileStorage());
          for (size_t b = 0; b < CLooseFileHandle::kFileStorageSize; ++b)
            if (bytes[b] != w * 3 + i + 1) ++failures[w];
          delete handles[i];
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], 0) << "worker " << w;
}

}  // namespace
