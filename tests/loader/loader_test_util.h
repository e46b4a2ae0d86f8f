// Fixture of the queued-loader tests: the file system started over a temporary
// content tree, recording callbacks and preloaders, and a bounded service loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/iqueuedloader.h"
#include "loader/queuedloader.h"
#include "settings/convars.h"
#include "stdio/filesystem_stdio.h"
#include "zip/zip_test_util.h"

// Brings up the file system over six generated files, gives each test the process-wide loader and
// records what its callbacks deliver. SetUp writes the files and adds the search path; a test
// builds requests with Job, runs ServiceUntilDone on its own thread and then reads m_completions
// and m_endCalls. The loader outlives each test, so TearDown puts its preloaders and spew level
// back.
IResourcePreload* BuiltInAnonymousPreloader();

namespace loader_test {

// A preloader whose CreateResource runs a function; records the names it was given.
class CTestPreload final : public IResourcePreload {
 public:
  explicit CTestPreload(std::function<bool(const char*)> create = nullptr) : m_create(std::move(create)) {}
  // The name is recorded before the function runs, so a refused resource is listed too; without a
  // function every name is accepted.
  bool CreateResource(const char* name) override {
    names.push_back(name);
    return m_create ? m_create(name) : true;
  }
  void PreloadReservedA(bool) override {}
  void PreloadReservedB() override {}
  void PurgeAll() override { ++purges; }
  std::vector<std::string> names;
  int purges = 0;

 private:
  std::function<bool(const char*)> m_create;
};

// What a job's callback saw.
struct Completion {
  std::string tag;
  std::string data;
  int32_t bytes;
  LoaderError_t error;
  std::thread::id thread;
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fs.StartUp();
    for (const auto& [name, size] : kFiles) m_dir.Write("content/" + name, zip_test::PatternBytes(size, Seed(name)));
    m_fs.InsertSearchPath(m_dir.File("content").c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  // Preloaders that a test registered from its locals are already destroyed here, so they are
  // replaced before Terminate runs.
  void TearDown() override {
    loader_spew_info.SetFromInt(0);
    for (int type = 0; type < RESOURCEPRELOAD_COUNT; ++type) m_loader.SetTypePreloader(type, nullptr);
    m_loader.SetTypePreloader(RESOURCEPRELOAD_ANONYMOUS, BuiltInAnonymousPreloader());
    m_fs.Terminate();
  }

  // The value only has to agree between SetUp and Content within one run, so a hash that differs
  // between platforms does no harm.
  static unsigned Seed(const std::string& name) { return static_cast<unsigned>(std::hash<std::string>()(name)); }
  // With bytes at 0 the text runs from offset to the end; an offset past the end makes substr
  // throw. An unknown name gives an empty string.
  static std::string Content(const std::string& name, int32_t offset = 0, int32_t bytes = 0) {
    for (const auto& [n, size] : kFiles)
      if (n == name) {
        const std::string all = zip_test::PatternBytes(size, Seed(name));
        return bytes ? all.substr(static_cast<size_t>(offset), static_cast<size_t>(bytes))
                     : all.substr(static_cast<size_t>(offset));
      }
    return "";
  }

  // A job with a callback that records into m_completions under the given tag.
  LoaderJobRequest_t Job(const char* name, LoaderPriority priority, const char* tag, int32_t offset = 0,
                         int32_t bytes = 0) {
    LoaderJobRequest_t r;
    r.fileName = name;
    r.pathId = "GAME";
    r.callback = &Record;
    r.context = this;
    // Only the pointer is stored, so the tag has to live until the callback has run. Record only
    // reads it.
    r.context2 = const_cast<char*>(tag);
    r.priority = priority;
    r.startOffset = offset;
    r.bytes = bytes;
    return r;
  }
  // Copies the data during the callback, and takes the lock because which thread calls is itself
  // something the tests check.
  static void Record(void* context, void* context2, const void* data, int32_t bytes, LoaderError_t error) {
    auto* self = static_cast<LoaderTest*>(context);
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_completions.push_back({static_cast<const char*>(context2),
                                   data ? std::string(static_cast<const char*>(data), bytes > 0 ? bytes : 0) : "",
                                   bytes, error, std::this_thread::get_id()});
  }
  static void OnEnd(const char* mapName, void* context, void* value) {
    auto* self = static_cast<LoaderTest*>(context);
    self->m_endCalls.push_back(std::string(mapName) + "|" + std::to_string(reinterpret_cast<uintptr_t>(value)));
  }

  // Services the load until it ends (true) or 10 s pass (false).
  bool ServiceUntilDone() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_loader.ServiceLoad()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  static inline const std::vector<std::pair<std::string, size_t>> kFiles = {
      {"materials/a.qmt", 100},   {"materials/b.qmt", 2000}, {"materials/c.qmt", 3000},
      {"models/d.mdl", 8192},     {"sound/e.wav", 50000},     {"scripts/anon.txt", 777},
  };

  CFileSystem_Stdio& m_fs = TheFileSystem();
  CQueuedLoader& m_loader = TheQueuedLoader();
  // Destroyed with the fixture, which is after TearDown has shut the file system down.
  zip_test::TempDir m_dir;
  std::mutex m_lock;
  std::vector<Completion> m_completions;
  std::vector<std::string> m_endCalls;
};

// Lines of the captured messages that contain text.
inline std::vector<std::string> LinesWith(const std::string& all, const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    if (line.find(text) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace loader_test
