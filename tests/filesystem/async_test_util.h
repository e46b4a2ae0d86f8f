// Fixture and helpers for the asynchronous request API: a started module with
// the test's tree as "GAME", console variables set through the host's service,
// and a recorder of completion callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/asyncrequest.h"
#include "module_host.h"
#include "qstdlib/hostfactory.h"
#include "qstdlib/icvar.h"
#include "rung0/threadtools.h"

// What one callback saw.
struct AsyncCompletion {
  std::string bytes;  // the delivered bytes (copied in the callback)
  int bytesRead = 0;
  FsJobStatus status = FsJobStatus::NotStarted;
  const void* data = nullptr;
  uint32_t flags = 0;
  ThreadId_t thread = 0;
  bool terminated = false;  // AsyncFlag_NullTerminate: a zero byte after the data
};

class AsyncRecorder {
 public:
  // The callback to put into a request whose context is the recorder.
  static void Callback(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status) {
    auto* self = static_cast<AsyncRecorder*>(request->context);
    AsyncCompletion c;
    c.bytesRead = bytesRead;
    c.status = status;
    c.data = request->data;
    c.flags = request->flags;
    c.thread = ThreadGetCurrentId();
    if (request->data && bytesRead > 0) c.bytes.assign(static_cast<const char*>(request->data), bytesRead);
    if (request->data && (request->flags & AsyncFlag_NullTerminate))
      c.terminated = static_cast<const char*>(request->data)[bytesRead] == '\0';
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_completions.push_back(c);
  }

  std::vector<AsyncCompletion> Completions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completions;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completions.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<AsyncCompletion> m_completions;
};

class AsyncTest : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    m_cvar = static_cast<ICvar*>(QStdLib_CreateInterface(CVAR_INTERFACE_VERSION, nullptr));
    ASSERT_NE(m_cvar, nullptr);
    m_fs->InsertSearchPath(m_root.c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  void TearDown() override {
    if (m_cvar && m_fs) {
      for (const char* name : {"async_mode", "async_simulate_delay", "async_allow_held_files"})
        m_cvar->ResetVar(name);
    }
    ModuleHost::TearDown();
  }

  void SetVar(const char* name, const char* value) { ASSERT_TRUE(m_cvar->SetVarFromText(name, value)) << name; }

  // A read request of name completing into recorder.
  static FileAsyncRequest_t Request(const char* name, AsyncRecorder* recorder, int offset = 0, int bytes = 0,
                                    uint32_t flags = 0) {
    FileAsyncRequest_t r;
    r.fileName = name;
    r.offset = offset;
    r.bytes = bytes;
    r.flags = flags;
    r.callback = &AsyncRecorder::Callback;
    r.context = recorder;
    r.pathId = "GAME";
    return r;
  }

  // Queues one request and returns its control.
  FsAsyncControl_t Queue(const FileAsyncRequest_t& request) {
    FsAsyncControl_t control = nullptr;
    EXPECT_EQ(m_fs->AsyncQueueReads(&request, 1, &control), 0);
    return control;
  }

  // Queues one request, waits for it and releases it; returns its final status.
  FsJobStatus Run(const FileAsyncRequest_t& request) {
    FsAsyncControl_t control = Queue(request);
    auto status = static_cast<FsJobStatus>(m_fs->AsyncComplete(control, true));
    m_fs->AsyncReleaseControl(control);
    return status;
  }

  ICvar* m_cvar = nullptr;
};
