// Write, append and append-file jobs, synchronous modes, the job system's start
// and stop, suspend and resume, and async read handlers.
#include <climits>
#include <cstring>
#include <regex>
#include <thread>

#include "async_test_util.h"
#include "common/test_files.h"
#include "rung0/commandline.h"
#include "rung0/memalloc.h"
#include "rung1/growablebuffer.h"

namespace {

using test_files::PatternBytes;
using test_files::ReadFile;

// Submits jobs through the file system of AsyncTest and checks their status, the files they leave
// and the callbacks they make. Tests suspend the queue when a job must stay untouched by workers,
// and release each control they asked for. Statuses appear as numbers: 0 done, 1 queued, 2
// running, 3 aborted, negative values failed. This helper copies bytes into memory from
// g_pMemAlloc, which is what a write job told to free its data is given here.
void* CopyToModuleMemory(const std::string& bytes) {
  void* p = g_pMemAlloc->Alloc(bytes.size());
  memcpy(p, bytes.data(), bytes.size());
  return p;
}

TEST_F(AsyncTest, WriteAndAppendJobsWriteTheirBytesAndFreeThemWhenAsked) {
  const std::string path = Path("out.bin");
  FsAsyncControl_t control = nullptr;
  // The fourth argument hands the memory over to the job to free; the fifth chooses appending
  // instead of starting the file anew.
  EXPECT_EQ(m_fs->AsyncWriteData(path.c_str(), CopyToModuleMemory("first"), 5, true, false, &control), 0);
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
  m_fs->AsyncReleaseControl(control);
  // Static memory does not come from the allocator, so the job is told not to free it. It also has
  // to stay readable until the job has run.
  static const char kSecond[] = "+second";
  EXPECT_EQ(m_fs->AsyncAppendData(path.c_str(), kSecond, 7, false, &control), 0);
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
  m_fs->AsyncReleaseControl(control);
  // A growable buffer handed over with its memory: the job frees both.
  auto* buffer = new CGrowableBuffer;
  ASSERT_TRUE(buffer->EnsureCapacity(6));
  memcpy(buffer->PutPointer(), "+third", 6);
  // Copying through the put pointer does not move the put position, so it is advanced by hand over
  // the 6 bytes.
  buffer->SeekPut(6);
  // Held in the queue (a worker could otherwise take it first, and completing every
  // queued write does not wait for one a worker is running), then run here.
  EXPECT_TRUE(m_fs->AsyncSuspendQueue());
  // No control is requested, so there is no single job to wait for; completing the queued writes
  // is what makes this one run.
  EXPECT_EQ(m_fs->AsyncWriteBuffer(path.c_str(), buffer, 6, true, true, nullptr), 0);
  m_fs->AsyncCompleteAllWrites();
  EXPECT_TRUE(m_fs->AsyncResumeQueue());
  // One that wraps memory it does not own: only the object goes.
  static char wrapped[] = "+fourth";
  // Both sevens are the length of "+fourth" without its terminating zero.
  auto* attached = new CGrowableBuffer(wrapped, 7, 7, 0);
  EXPECT_EQ(m_fs->AsyncWriteBuffer(path.c_str(), attached, 7, true, true, &control), 0);
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
  m_fs->AsyncReleaseControl(control);
  // The pieces are in this order because each job was completed before the next one was submitted.
  EXPECT_EQ(ReadFile(path), "first+second+third+fourth");
}

TEST_F(AsyncTest, AWriteThatCannotOpenItsFileFails) {
  FsAsyncControl_t control = nullptr;
  const std::string path = Path("missing-dir/out.bin");
  ASSERT_EQ(m_fs->AsyncWriteData(path.c_str(), "x", 1, false, false, &control), 0);  // submission never fails
  // The missing directory shows up when the job runs, so the error is found in the completion
  // status and not in the submission's result.
  EXPECT_EQ(m_fs->AsyncComplete(control, true), -1);
  m_fs->AsyncReleaseControl(control);
}

TEST_F(AsyncTest, AbortingAQueuedWriteFreesItsDataAndWritesNothing) {
  // Keeps a worker from taking the write before it is cancelled; once running, it could no longer
  // be stopped this way.
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  FsAsyncControl_t control = nullptr;
  const std::string path = Path("never.bin");
  EXPECT_EQ(m_fs->AsyncWriteData(path.c_str(), CopyToModuleMemory("data"), 4, true, false, &control), 0);
  EXPECT_EQ(m_fs->AsyncQueryStatus(control), 1);
  EXPECT_EQ(m_fs->AsyncCancel(control), 3);  // ASan: the data is freed exactly once
  // Cancelling or completing a job that has already ended just returns its final status again.
  EXPECT_EQ(m_fs->AsyncCancel(control), 3);
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 3);
  ASSERT_TRUE(m_fs->AsyncResumeQueue());
  m_fs->AsyncReleaseControl(control);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The copy goes through one 128 KiB buffer: a source of exactly that size is one
// read and one write, one byte more makes two of each.
TEST_F(AsyncTest, AppendFromFileCopiesInPiecesOf128KiB) {
  // The output callback captures nothing, so what it writes to has to be static. The lock is
  // needed because the lines are printed by whichever thread runs the copy, while the test clears
  // and reads the string. Being static, the string also has to be cleared for each case.
  static std::mutex s_mutex;
  static std::string s_output;
  m_fs->SetWarningOutput([](const char* text) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_output += text;
  });
  // 128 KiB is 131072 bytes. A source of 131073 fills the buffer once and leaves a second piece of
  // 1 byte.
  const struct {
    size_t size;
    std::vector<int> pieces;
  } cases[] = {{131072, {131072}}, {131073, {131072, 1}}, {10, {10}}};
  for (const auto& c : cases) {
    const std::string source = PatternBytes(c.size, static_cast<unsigned>(c.size));
    WriteFile("src.bin", source);
    WriteFile("dst.bin", "head");
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_output.clear();
    }
    // At this level each read and write prints a line with its byte count, which is how the test
    // sees the pieces. The level goes back down once the job is complete.
    m_fs->SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES_READWRITE);
    FsAsyncControl_t control = nullptr;
    EXPECT_EQ(m_fs->AsyncAppendFromFile(Path("dst.bin").c_str(), Path("src.bin").c_str(), &control), 0);
    EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
    m_fs->AsyncReleaseControl(control);
    m_fs->SetWarningThreshold(FILESYSTEM_WARNING_REPORTUNCLOSED);
    // The leading "head" shows that the old content was kept and the copy went behind it.
    EXPECT_EQ(ReadFile(Path("dst.bin")), "head" + source);
    std::string output;
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      output = s_output;
    }
    std::vector<int> reads, writes;
    // The group in each pattern is the byte count. The file name keeps reads of the source apart
    // from writes to the destination, and matches come in the order the lines were printed.
    static const std::regex kRead("read [^ ]*src\\.bin (\\d+) "), kWrite("write [^ ]*dst\\.bin (\\d+) ");
    for (std::sregex_iterator it(output.begin(), output.end(), kRead), end; it != end; ++it)
      reads.push_back(std::stoi((*it)[1]));
    for (std::sregex_iterator it(output.begin(), output.end(), kWrite), end; it != end; ++it)
      writes.push_back(std::stoi((*it)[1]));
    EXPECT_EQ(reads, c.pieces) << c.size << "\n" << output;
    EXPECT_EQ(writes, c.pieces) << c.size;
  }
  // Takes the callback off again so that later tests do not write into this test's string.
  m_fs->SetWarningOutput(nullptr);
}

TEST_F(AsyncTest, AppendFromFileWithAFileThatCannotBeOpenedIsInvalid) {
  WriteFile("dst.bin", "unchanged");
  WriteFile("src.bin", "source");
  // The first pair fails on the destination, the second on the source. Both give -5, unlike the -1
  // of a plain write that cannot open its file.
  const struct {
    std::string destination, source;
  } cases[] = {{Path("no-dir/dst.bin"), Path("src.bin")}, {Path("dst.bin"), Path("missing.bin")}};
  for (const auto& c : cases) {
    FsAsyncControl_t control = nullptr;
    EXPECT_EQ(m_fs->AsyncAppendFromFile(c.destination.c_str(), c.source.c_str(), &control), 0);
    EXPECT_EQ(m_fs->AsyncComplete(control, true), -5) << c.destination << " " << c.source;
    m_fs->AsyncReleaseControl(control);
  }
  // The second pair names this existing file as destination; a missing source must leave its
  // content alone.
  EXPECT_EQ(ReadFile(Path("dst.bin")), "unchanged");
  EXPECT_FALSE(std::filesystem::exists(Path("no-dir")));
}

TEST_F(AsyncTest, CompleteAllWritesRunsOnlyTheQueuedWrites) {
  WriteFile("a.bin", PatternBytes(10));
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  AsyncRecorder recorder;
  FsAsyncControl_t read = Queue(Request("a.bin", &recorder, 0, 10));
  EXPECT_EQ(m_fs->AsyncWriteData(Path("w.bin").c_str(), "w", 1, false, false, nullptr), 0);
  // Works although the queue is suspended. The write runs, while the read stays at status 1 and
  // its callback is not called.
  m_fs->AsyncCompleteAllWrites();
  EXPECT_EQ(ReadFile(Path("w.bin")), "w");
  EXPECT_EQ(m_fs->AsyncQueryStatus(read), 1);
  EXPECT_EQ(recorder.Count(), 0u);
  ASSERT_TRUE(m_fs->AsyncResumeQueue());
  EXPECT_EQ(m_fs->AsyncComplete(read, true), 0);
  m_fs->AsyncReleaseControl(read);
}

// With async_mode 1 a submission first completes everything queued, then runs
// on the caller: the writes land in submission order before the call returns.
TEST_F(AsyncTest, SynchronousModeCompletesQueuedWorkFirstAndWritesBeforeReturning) {
  const std::string path = Path("log.txt");
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  EXPECT_EQ(m_fs->AsyncWriteData(path.c_str(), "one,", 4, false, true, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Set after the first write was queued, so "one," is still waiting when "two," is submitted and
  // has to be finished first to keep the order.
  SetVar("async_mode", "1");
  EXPECT_EQ(m_fs->AsyncWriteData(path.c_str(), "two,", 4, false, true, nullptr), 0);
  EXPECT_EQ(ReadFile(path), "one,two,");
  WriteFile("a.bin", PatternBytes(10));
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 4);
  EXPECT_EQ(m_fs->AsyncQueueReads(&request, 1, nullptr), 0);
  EXPECT_EQ(recorder.Count(), 1u);  // still suspended, yet done
  // The callback ran on the submitting thread, so no worker was involved.
  EXPECT_EQ(recorder.Completions()[0].thread, ThreadGetCurrentId());
  ASSERT_TRUE(m_fs->AsyncResumeQueue());
}

TEST_F(AsyncTest, NoAsyncOnTheCommandLineRunsEveryRequestOnTheCaller) {
  // The switch is read at start-up, so the file system is stopped, given the new command line and
  // started again.
  m_fs->Terminate();
  CommandLine_Rung0()->CreateCmdLine("host -noasync");
  CaptureMessages();
  ASSERT_EQ(m_fs->StartUp(), 1);
  // Put back right after start-up, so that a later start in the same process gets its workers
  // again.
  CommandLine_Rung0()->CreateCmdLine("host");
  EXPECT_EQ(Captured(), "Async I/O disabled from command line\n");
  // Sets the search path again after the restart, so that the relative name "a.bin" can be found
  // under the test directory.
  m_fs->InsertSearchPath(m_root.c_str(), "GAME", PATH_ADD_TO_TAIL);

  WriteFile("a.bin", PatternBytes(10));
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 10);
  FsAsyncControl_t control = nullptr;
  EXPECT_EQ(m_fs->AsyncQueueReads(&request, 1, &control), 0);
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(m_fs->AsyncQueryStatus(control), 0);
  EXPECT_EQ(m_fs->AsyncChangePriority(control, 1), 0);
  EXPECT_EQ(m_fs->AsyncChangePriority(nullptr, 1), 0);  // without a pool nothing is checked
  m_fs->AsyncReleaseControl(control);
  EXPECT_EQ(m_fs->AsyncWriteData(Path("w.bin").c_str(), "w", 1, false, false, nullptr), 0);
  EXPECT_EQ(ReadFile(Path("w.bin")), "w");
  // Suspending and resuming report success even though there is no pool to hold.
  EXPECT_TRUE(m_fs->AsyncSuspendQueue());
  EXPECT_TRUE(m_fs->AsyncResumeQueue());
}

TEST_F(AsyncTest, TheSuspendAndResumeCommandsHoldAndReleaseTheQueue) {
  WriteFile("a.bin", PatternBytes(10));
  ASSERT_TRUE(m_cvar->ExecuteCommandLine("async_suspend"));
  AsyncRecorder recorder;
  FsAsyncControl_t control = Queue(Request("a.bin", &recorder, 0, 10));
  // Gives the workers time to take the job if the command had not held the queue; status 1
  // afterwards shows that it did.
  ThreadSleep(20);
  EXPECT_EQ(m_fs->AsyncQueryStatus(control), 1);
  ASSERT_TRUE(m_cvar->ExecuteCommandLine("async_resume"));
  // Polls for about five seconds at most. Waiting with AsyncComplete could run the job on this
  // thread, and the thread check below would then fail.
  for (int i = 0; i < 5000 && recorder.Count() == 0; ++i) ThreadSleep(1);
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_NE(recorder.Completions()[0].thread, ThreadGetCurrentId());  // a worker ran it
  m_fs->AsyncReleaseControl(control);
}

// Terminate with work queued ends every job; ASan checks that nothing leaks.
TEST_F(AsyncTest, TerminateEndsQueuedWorkWithoutCallbacksOrLeaks) {
  WriteFile("a.bin", PatternBytes(100));
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  AsyncRecorder recorder;
  // Three sizes are queued, 10, 0 and -1, so that jobs of different kinds of request are pending
  // when the system stops.
  FileAsyncRequest_t requests[3] = {Request("a.bin", &recorder, 0, 10), Request("a.bin", &recorder, 0, 0),
                                    Request("a.bin", &recorder, 0, -1)};
  // With the flag set below, the job owns this buffer and has to free it even though the read
  // never runs.
  requests[0].data = g_pMemAlloc->Alloc(10);
  requests[0].flags = AsyncFlag_FreeCallerBuffer;
  FsAsyncControl_t controls[3];
  EXPECT_EQ(m_fs->AsyncQueueReads(requests, 3, controls), 0);
  EXPECT_EQ(m_fs->AsyncWriteData(Path("w.bin").c_str(), CopyToModuleMemory("w"), 1, true, false, nullptr), 0);
  m_fs->Terminate();
  // The controls outlive the job system: they can still be queried after Terminate and are valid
  // until released.
  for (FsAsyncControl_t c : controls) EXPECT_EQ(m_fs->AsyncQueryStatus(c), 3);
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(Path("w.bin")));
  for (FsAsyncControl_t c : controls) m_fs->AsyncReleaseControl(c);
  ASSERT_EQ(m_fs->StartUp(), 1);  // for the fixture's own Terminate
}

TEST_F(AsyncTest, FileJobsDescribeThemselvesByTheirFileName) {
  // Held so that the jobs can be described without running. They are cancelled before the queue
  // resumes, so nothing is written under these relative names.
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  FsAsyncControl_t write = nullptr, append = nullptr, read = nullptr;
  EXPECT_EQ(m_fs->AsyncWriteData("Some/Name.txt", "x", 1, false, false, &write), 0);
  EXPECT_EQ(m_fs->AsyncAppendFromFile("Dest/A.txt", "src/b.txt", &append), 0);
  AsyncRecorder recorder;
  read = Queue(Request("Models/X.mdl", &recorder));
  // Controls are jobs: the description is their third operation.
  auto describe = [](FsAsyncControl_t c) { return std::string(reinterpret_cast<CJob*>(c)->Describe()); };
  // A data write keeps the name as it was given; the append-file and read jobs show it with
  // backslashes.
  EXPECT_EQ(describe(write), "Some/Name.txt");
  EXPECT_EQ(describe(append), "Dest\\A.txt");
  EXPECT_EQ(describe(read), "Models\\X.mdl");
  for (FsAsyncControl_t c : {write, append, read}) {
    EXPECT_EQ(m_fs->AsyncCancel(c), 3);
    m_fs->AsyncReleaseControl(c);
  }
  ASSERT_TRUE(m_fs->AsyncResumeQueue());
}

TEST_F(AsyncTest, TheSimulatedDelaySleepsOnWorkersOnly) {
  WriteFile("a.bin", PatternBytes(10));
  AsyncRecorder recorder;
  SetVar("async_simulate_delay", "50");
  double start = Plat_FloatTime();
  FsAsyncControl_t control = Queue(Request("a.bin", &recorder, 0, 10));
  // Polls instead of completing the job, which could run it on the main thread, where the delay
  // does not apply.
  for (int i = 0; i < 5000 && recorder.Count() == 0; ++i) ThreadSleep(1);
  EXPECT_GE(Plat_FloatTime() - start, 0.001);  // 1 to 50 ms on the worker
  ASSERT_EQ(recorder.Count(), 1u);
  m_fs->AsyncReleaseControl(control);
  // On the main thread there is no delay, however long it could be.
  SetVar("async_simulate_delay", "1000000000");
  start = Plat_FloatTime();
  FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 10, AsyncFlag_Synchronous);
  EXPECT_EQ(m_fs->AsyncQueueReads(&request, 1, nullptr), 0);
  EXPECT_LT(Plat_FloatTime() - start, 5.0);
  EXPECT_EQ(recorder.Count(), 2u);
}

// --- Async read handlers ---

// Takes requests whose name contains "handled"; completes them when asked.
class TestReadHandler final : public IAsyncReadHandler {
 public:
  // Returning 0 accepts the request and anything else leaves it to the normal read. The handle is
  // the request's 1-based position: the first accepted request gets 1. It stays valid because
  // finished entries are set to null and not erased.
  int OfferRequest(FileAsyncRequest_t* request, uint32_t* handle, IThreadPool* pool) override {
    if (!strstr(request->fileName, "handled")) return 1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accepted.push_back(request);
    *handle = static_cast<uint32_t>(m_accepted.size());
    m_pool = pool;
    return 0;
  }
  // Called for a synchronous read. Takes the request out of its slot under the lock and calls back
  // after letting go of it, so the callback may use the handler again. An entry already taken
  // gives no second callback. The reported 42 bytes are an arbitrary amount; no file is read.
  int FinishRequest(uint32_t handle) override {
    FileAsyncRequest_t* request;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      request = m_accepted.at(handle - 1);
      m_accepted[handle - 1] = nullptr;
      ++m_finishCalls;
    }
    if (request) request->callback(request, 42, FsJobStatus::Done);
    return m_finishResult;
  }
  // Completes accepted request number n (1-based) as the handler's own thread would.
  void Complete(size_t n, int bytes, FsJobStatus status) {
    // The entry must not have been completed before: its slot would be null, and there is no check
    // here as in FinishRequest.
    FileAsyncRequest_t* request;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      request = m_accepted.at(n - 1);
      m_accepted[n - 1] = nullptr;
    }
    request->callback(request, bytes, status);
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted.size();
  }

  // Guards m_accepted, which the submitting thread and a completing thread both use.
  std::mutex m_mutex;
  // Requests are not owned. A slot holds its pointer until the callback is due and null
  // afterwards.
  std::vector<FileAsyncRequest_t*> m_accepted;
  IThreadPool* m_pool = nullptr;
  int m_finishCalls = 0;
  int m_finishResult = 0;
};

TEST_F(AsyncTest, AHandlerTakesTheRequestsItAcceptsAndCompletesThem) {
  WriteFile("plain.bin", PatternBytes(10));
  TestReadHandler handler;
  m_fs->AsyncAddReadHandler(&handler);
  AsyncRecorder recorder;
  // No "handled.bin" is written to disk in this test, so its result can come from nowhere but the
  // handler.
  FileAsyncRequest_t requests[2] = {Request("handled.bin", &recorder), Request("plain.bin", &recorder, 0, 10)};
  FsAsyncControl_t controls[2];
  EXPECT_EQ(m_fs->AsyncQueueReads(requests, 2, controls), 0);
  ASSERT_EQ(handler.Accepted(), 1u);
  EXPECT_NE(handler.m_pool, nullptr);
  EXPECT_EQ(m_fs->AsyncComplete(controls[0], true), 2);  // the handler owns it: Running, at once
  // Cancelling cannot take the request back from the handler; it stays running until the handler
  // calls back.
  EXPECT_EQ(m_fs->AsyncCancel(controls[0]), 2);
  EXPECT_EQ(m_fs->AsyncComplete(controls[1], true), 0);
  EXPECT_EQ(recorder.Count(), 1u);

  // Completes the request from a thread unknown to the job system. The join makes sure the
  // callback has returned before the status is read.
  std::thread handlerThread([&] { handler.Complete(1, 7, FsJobStatus::Done); });
  handlerThread.join();
  EXPECT_EQ(m_fs->AsyncQueryStatus(controls[0]), 0);
  auto c = recorder.Completions();
  ASSERT_EQ(c.size(), 2u);
  // The plain read was completed earlier and is entry 0, so the handler's completion is entry 1.
  EXPECT_EQ(c[1].bytesRead, 7);
  int size = 0;
  // The data pointer may be null when just the size is wanted.
  EXPECT_EQ(m_fs->AsyncQueryResult(controls[0], nullptr, &size), 0);
  EXPECT_EQ(size, 7);
  for (FsAsyncControl_t control : controls) m_fs->AsyncReleaseControl(control);
  m_fs->AsyncRemoveReadHandler(&handler);
}

TEST_F(AsyncTest, ASynchronousHandledReadRunsTheHandlersFinish) {
  TestReadHandler handler;
  m_fs->AsyncAddReadHandler(&handler);
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("handled.bin", &recorder, 0, 0, AsyncFlag_Synchronous);
  FsAsyncControl_t control = nullptr;
  // Submitting a synchronous request calls FinishRequest before it returns, so the count, callback
  // and status can be checked without waiting.
  EXPECT_EQ(m_fs->AsyncQueueReads(&request, 1, &control), 0);
  EXPECT_EQ(handler.m_finishCalls, 1);
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(m_fs->AsyncQueryStatus(control), 0);
  m_fs->AsyncReleaseControl(control);

  // The handler's callback still reports Done; the job's own status follows the return value of
  // FinishRequest.
  handler.m_finishResult = 1;  // a failing finish fails the job
  EXPECT_EQ(m_fs->AsyncQueueReads(&request, 1, &control), 0);
  EXPECT_EQ(m_fs->AsyncQueryStatus(control), -1);
  m_fs->AsyncReleaseControl(control);
  m_fs->AsyncRemoveReadHandler(&handler);
}

TEST_F(AsyncTest, RemovingAHandlerWaitsForItsReadsAndOffersItNothingMore) {
  TestReadHandler handler;
  m_fs->AsyncAddReadHandler(&handler);
  m_fs->AsyncAddReadHandler(&handler);  // twice: every occurrence goes
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("handled.bin", &recorder);
  EXPECT_EQ(m_fs->AsyncQueueReads(&request, 1, nullptr), 0);  // no control: the list keeps the job
  ASSERT_EQ(handler.Accepted(), 1u);
  std::thread completer([&] {
    // The pause makes it very likely that the removal below is already waiting when the completion
    // arrives.
    ThreadSleep(30);
    handler.Complete(1, 3, FsJobStatus::Failed);
  });
  m_fs->AsyncRemoveReadHandler(&handler);  // returns once the read is completed
  // Checked before the join, so it is the removal that waited for the callback. The handler lives
  // on this stack and must not be used once removed.
  EXPECT_EQ(recorder.Count(), 1u);
  completer.join();
  EXPECT_EQ(recorder.Completions()[0].status, FsJobStatus::Failed);
  WriteFile("handled.bin", PatternBytes(5));
  EXPECT_EQ(Run(Request("handled.bin", &recorder, 0, 5)), FsJobStatus::Done);  // read from disk now
  // The same name is now read without being offered to the handler, so its list has not grown.
  EXPECT_EQ(handler.Accepted(), 1u);
}

}  // namespace
