// The queued loader as a host reaches it: through the module's factory, driving
// one map load over the module's own search paths.
#include <chrono>
#include <string>
#include <thread>

#include "filesystem/iqueuedloader.h"
#include "module_host.h"

namespace {

// Drives one complete load from a single thread. SetUp takes the loader from the factory and
// mounts a directory holding one small file. The test then connects, starts up, begins a load,
// queues a job and polls ServiceLoad until the load reports its end, before shutting down in
// reverse order.
class QueuedLoaderModule : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    m_loader = static_cast<IQueuedLoader*>(m_factory(QUEUEDLOADER_INTERFACE_VERSION, nullptr));
    ASSERT_NE(m_loader, nullptr);
    WriteFile("game/materials/brick.qmt", "brick bytes");
    m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  IQueuedLoader* m_loader = nullptr;
};

struct Seen {
  std::string data;
  int calls = 0;
  bool ended = false;
};

TEST_F(QueuedLoaderModule, AHostDrivesAMapLoadThroughTheFactorysLoader) {
  EXPECT_NE(static_cast<void*>(m_loader), static_cast<void*>(m_fs));
  EXPECT_TRUE(m_loader->ConnectToHost(nullptr));
  EXPECT_EQ(m_loader->StartUp(), 1);
  Seen seen;
  LoaderJobRequest_t job;
  job.fileName = "materials/brick.qmt";
  job.pathId = "GAME";
  job.priority = LOADERPRIORITY_BEFOREPLAY;
  job.context = &seen;
  job.callback = [](void* context, void*, const void* data, int32_t bytes, LoaderError_t error) {
    auto* s = static_cast<Seen*>(context);
    // Bytes are copied only on success while the call is counted either way, so a failed read
    // shows as one call with empty data.
    if (error == LOADERERROR_NONE) s->data.assign(static_cast<const char*>(data), static_cast<size_t>(bytes));
    ++s->calls;
  };
  // A job is refused until StartLoad has run. The count of 1 checked below also proves that this
  // refused attempt left nothing queued.
  EXPECT_FALSE(m_loader->QueueFileJob(&job));
  m_loader->StartLoad("maps/town.bsp", [](const char*, void* context, void*) { static_cast<Seen*>(context)->ended = true; },
                      &seen, nullptr);
  EXPECT_TRUE(m_loader->QueueFileJob(&job));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a load that never finishes into failed expectations instead of a hang.
  while (!m_loader->ServiceLoad() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.data, "brick bytes");
  EXPECT_TRUE(m_loader->IsIdle());
  m_loader->Terminate();
  m_loader->DisconnectFromHost();
}

}  // namespace
