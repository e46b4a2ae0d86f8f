// The read requests of the asynchronous API: byte counts and offsets, buffer
// ownership, size queries, held files and the control operations.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "async_test_util.h"
#include "common/test_files.h"
#include "rung0/commandline.h"
#include "rung0/memalloc.h"

namespace {

using test_files::PatternBytes;

// Drives read requests through the module and compares what the completion callback recorded with
// the status the control reports. Most tests write a file, build a request with Request, pass it
// through Run, or through Queue and AsyncComplete, and then read the recorder. Where the thread or
// the order matters, the queue is suspended first, so jobs stay pending until the test completes,
// cancels or resumes them. Run releases its control itself; a control from Queue is released by
// the test, as a kept buffer is freed by it. Plain integer results are job states: 0 done, 1
// pending, 3 cancelled, with -5 for an invalid control.
TEST_F(AsyncTest, ByteCountZeroReadsFromTheOffsetToTheEnd) {
  const struct {
    size_t fileSize;
    // With the offset fixed at 100 the result is the file size less 100, but not below zero: 1000
    // gives 900 and 101 gives 1, while 50 and 100 give 0.
    int expectedBytes;
  } cases[] = {{1000, 900}, {50, 0}, {100, 0}, {101, 1}};
  for (const auto& c : cases) {
    const std::string content = PatternBytes(c.fileSize, static_cast<unsigned>(c.fileSize));
    WriteFile("a.bin", content);
    AsyncRecorder recorder;
    // Done is expected even when nothing is left to read, because a count of zero means "up to the
    // end"; a fixed count past the end gives ReadNothing instead.
    EXPECT_EQ(Run(Request("a.bin", &recorder, 100, 0)), FsJobStatus::Done) << c.fileSize;
    auto completions = recorder.Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, FsJobStatus::Done);
    EXPECT_EQ(completions[0].bytesRead, c.expectedBytes);
    // substr throws when its start lies beyond the string, so the start is clamped: for the
    // 50-byte file it becomes substr(50), an empty string.
    EXPECT_EQ(completions[0].bytes, content.substr(std::min<size_t>(100, content.size())));
  }
}

TEST_F(AsyncTest, ANegativeOffsetOrByteCountIsAnInvalidRead) {
  WriteFile("a.bin", PatternBytes(64));
  CaptureMessages();
  AsyncRecorder recorder;
  // This test does not write sub/a.bin, yet a message is expected below. A missing file fails
  // without one, so the message shows that the negative offset caused the failure.
  EXPECT_EQ(Run(Request("sub/a.bin", &recorder, -1, 10)), FsJobStatus::Failed);
  ASSERT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(recorder.Completions()[0].bytesRead, 0);
  EXPECT_EQ(recorder.Completions()[0].status, FsJobStatus::Failed);
  // The message spells the path with a backslash although the request used a slash.
  EXPECT_NE(Captured().find("Invalid async read of sub\\a.bin\n"), std::string::npos) << Captured();
}

TEST_F(AsyncTest, AMissingFileCompletesFailedWithoutAMessage) {
  CaptureMessages();
  AsyncRecorder recorder;
  EXPECT_EQ(Run(Request("missing.bin", &recorder)), FsJobStatus::Failed);
  ASSERT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(recorder.Completions()[0].status, FsJobStatus::Failed);
  EXPECT_EQ(recorder.Completions()[0].bytesRead, 0);
  EXPECT_EQ(Captured(), "");
}

TEST_F(AsyncTest, AReadPastTheEndOfWantedBytesReadsNothing) {
  WriteFile("a.bin", PatternBytes(10));
  AsyncRecorder recorder;
  // Five bytes are wanted at offset 20 of a 10-byte file. The file exists and the request is
  // valid, so the outcome is ReadNothing and not Failed.
  EXPECT_EQ(Run(Request("a.bin", &recorder, 20, 5)), FsJobStatus::ReadNothing);
  EXPECT_EQ(recorder.Completions()[0].status, FsJobStatus::ReadNothing);
  EXPECT_EQ(recorder.Completions()[0].bytesRead, 0);
}

TEST_F(AsyncTest, NullTerminationOfAnAllocatedBuffer) {
  WriteFile("ten.txt", "0123456789");
  AsyncRecorder recorder;
  // Keeping the buffer lets the test look at it after the callback. Without that flag it would be
  // freed by then, and the later read of its eleventh byte would touch freed memory.
  FileAsyncRequest_t request = Request("ten.txt", &recorder, 0, 0, AsyncFlag_NullTerminate | AsyncFlag_KeepAllocatedBuffer);
  FsAsyncControl_t control = Queue(request);
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
  auto c = recorder.Completions().at(0);
  EXPECT_EQ(c.bytes, "0123456789");
  EXPECT_TRUE(c.terminated);
  void* data = nullptr;
  int size = -1;
  EXPECT_EQ(m_fs->AsyncQueryResult(control, &data, &size), 0);
  EXPECT_EQ(data, c.data);
  // The size counts the data alone: ten bytes at indexes 0 to 9, with the terminator just behind
  // them at index 10.
  EXPECT_EQ(size, 10);
  EXPECT_EQ(static_cast<const char*>(data)[10], '\0');
  m_fs->FreeAlignedReadBuffer(data);  // a kept buffer is the caller's, freed with its pair
  m_fs->AsyncReleaseControl(control);
}

// With unbuffered I/O the buffer is sector-aligned and its room rounded up to
// the sector size; it must go back through FreeAlignedReadBuffer.
TEST_F(AsyncTest, NullTerminationOfAnAlignedBufferFromUnbufferedIo) {
  // The switch goes onto the command line while the module is down, so the restart sees it from
  // the beginning. The search path is then added again, as SetUp does after the first start.
  m_fs->Terminate();
  CommandLine_Rung0()->CreateCmdLine("host -unbuffered_io");
  ASSERT_EQ(m_fs->StartUp(), 1);
  m_fs->InsertSearchPath(m_root.c_str(), "GAME", PATH_ADD_TO_TAIL);
  WriteFile("ten.txt", "0123456789");
  FsFileHandle_t file = m_fs->Open("ten.txt", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  unsigned align = 0;
  // An ordinary handle on the same file tells the alignment that the request's buffer is checked
  // against below.
  const bool aligned = m_fs->GetIoAlignment(file, &align, nullptr, nullptr);
  m_fs->Close(file);

  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("ten.txt", &recorder, 0, 0, AsyncFlag_NullTerminate | AsyncFlag_KeepAllocatedBuffer);
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  auto c = recorder.Completions().at(0);
  EXPECT_EQ(c.bytes, "0123456789");
  EXPECT_TRUE(c.terminated);
  // This has to stop the test: if the query failed, align could still be 0 and the modulo below
  // would divide by zero.
  ASSERT_TRUE(aligned);
  EXPECT_GT(align, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data) % align, 0u);
  // Run has already released the control, so the pointer comes from the recorder, which stores it
  // as const. The buffer is still alive because the request kept it.
  m_fs->FreeAlignedReadBuffer(const_cast<void*>(c.data));
  // Puts the plain command line back so that tests running later in this process do not inherit
  // unbuffered I/O.
  CommandLine_Rung0()->CreateCmdLine("host");
}

// Who frees a buffer after the callback, and what AsyncQueryResult reports.
TEST_F(AsyncTest, BufferOwnershipFollowsTheRequestFlags) {
  WriteFile("a.bin", PatternBytes(300));
  const struct {
    bool callerBuffer;
    uint32_t flags;
    // True where the buffer outlives the callback; in those cases AsyncQueryResult gives its
    // address and the size 300, otherwise null and 0.
    bool resultReported;
  } cases[] = {
      {false, 0, false},                              // allocated and freed after the callback
      {false, AsyncFlag_KeepAllocatedBuffer, true},   // allocated and handed over
      {true, 0, true},                                // the caller's buffer stays the caller's
      {true, AsyncFlag_FreeCallerBuffer, false},      // the caller's buffer is freed for it
  };
  for (const auto& c : cases) {
    AsyncRecorder recorder;
    FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 300, c.flags);
    // Both caller-buffer cases allocate from g_pMemAlloc: in one the module frees the buffer, in
    // the other the test returns it to the same allocator.
    void* own = c.callerBuffer ? g_pMemAlloc->Alloc(300) : nullptr;
    request.data = own;
    FsAsyncControl_t control = Queue(request);
    EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.Completions()[0].bytes, PatternBytes(300));
    if (c.callerBuffer) {
      EXPECT_EQ(recorder.Completions()[0].data, own);
    }
    // The impossible start values prove that the query writes both outputs; a null pointer and a
    // size of 0 could otherwise be leftovers.
    void* data = reinterpret_cast<void*>(1);
    int size = -1;
    EXPECT_EQ(m_fs->AsyncQueryResult(control, &data, &size), 0);
    EXPECT_EQ(data != nullptr, c.resultReported) << c.flags;
    EXPECT_EQ(size, c.resultReported ? 300 : 0);
    if (c.resultReported) {
      EXPECT_EQ(data, recorder.Completions()[0].data);
    }
    // Whatever stayed with the caller is freed here; ASan reports a leak or a
    // double free otherwise.
    if (c.callerBuffer && !(c.flags & AsyncFlag_FreeCallerBuffer)) g_pMemAlloc->Free(own);
    // The address comes from AsyncQueryResult, so this must follow the query. The free above needs
    // a caller buffer and this one needs none, so a case never runs both.
    if (!c.callerBuffer && (c.flags & AsyncFlag_KeepAllocatedBuffer)) m_fs->FreeAlignedReadBuffer(data);
    m_fs->AsyncReleaseControl(control);
  }
}

TEST_F(AsyncTest, ARequestAllocatorMakesTheBufferAndTheModuleAllocatorFreesIt) {
  WriteFile("a.bin", PatternBytes(40));
  // The allocator lambda captures nothing and reports what it saw through statics. They survive a
  // repeated run in the same process, hence the clearing of the name.
  static std::string s_name;
  static int s_size;
  s_name.clear();
  FileAsyncRequest_t request;
  AsyncRecorder recorder;
  request = Request("A.bin", &recorder, 0, 0, AsyncFlag_NullTerminate);
  request.allocator = [](const char* name, int bytes, uint32_t) -> void* {
    s_name = name;
    s_size = bytes;
    return g_pMemAlloc->Alloc(static_cast<size_t>(bytes));
  };
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  // The allocator receives the name as the request spells it, not as the file was written, a.bin.
  EXPECT_EQ(s_name, "A.bin");
  // 40 data bytes and one terminator make 41 the minimum; a lower bound leaves room for a size
  // that is rounded up.
  EXPECT_GE(s_size, 41);
  EXPECT_EQ(recorder.Completions().at(0).bytes, PatternBytes(40));
  EXPECT_TRUE(recorder.Completions()[0].terminated);
}

TEST_F(AsyncTest, ANegativeByteCountAsksForTheFileSize) {
  WriteFile("a.bin", PatternBytes(1234));
  WriteFile("empty.bin", "");
  const struct {
    const char* name;
    int size;
    // The status handed to the callback. An empty and a missing file both report size 0 with
    // Failed, so a size query cannot tell them apart.
    FsJobStatus status;
  } cases[] = {{"a.bin", 1234, FsJobStatus::Done}, {"empty.bin", 0, FsJobStatus::Failed},
               {"missing.bin", 0, FsJobStatus::Failed}};
  for (const auto& c : cases) {
    AsyncRecorder recorder;
    EXPECT_EQ(Run(Request(c.name, &recorder, 0, -1)), FsJobStatus::Done) << c.name;  // the job itself ends Done
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.Completions()[0].bytesRead, c.size) << c.name;
    EXPECT_EQ(recorder.Completions()[0].status, c.status) << c.name;
  }
}

TEST_F(AsyncTest, SynchronousRequestsCompleteOnTheCallingThreadBeforeTheCallReturns) {
  WriteFile("a.bin", PatternBytes(100));
  AsyncRecorder recorder;
  FileAsyncRequest_t requests[2] = {Request("a.bin", &recorder, 0, 10, AsyncFlag_Synchronous),
                                    Request("a.bin", &recorder, 10, 10, AsyncFlag_Synchronous)};
  // No controls are asked for, so there is nothing to wait on; the recorder can be read at once
  // because both callbacks have run, in request order, by the time the call returns.
  EXPECT_EQ(m_fs->AsyncQueueReads(requests, 2, nullptr), 0);
  auto completions = recorder.Completions();
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[0].bytes, PatternBytes(100).substr(0, 10));
  EXPECT_EQ(completions[1].bytes, PatternBytes(100).substr(10, 10));
  EXPECT_EQ(completions[0].thread, ThreadGetCurrentId());
}

TEST_F(AsyncTest, NullControlsAreInvalid) {
  // Non-zero start values show that a failing query still resets its outputs to null and 0.
  void* data = reinterpret_cast<void*>(1);
  int size = 7;
  EXPECT_EQ(m_fs->AsyncQueryStatus(nullptr), -5);
  EXPECT_EQ(m_fs->AsyncComplete(nullptr, true), -5);
  // Without waiting, a null control gives 0 where the waiting form gives -5.
  EXPECT_EQ(m_fs->AsyncComplete(nullptr, false), 0);
  EXPECT_EQ(m_fs->AsyncQueryResult(nullptr, &data, &size), -5);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(m_fs->AsyncCancel(nullptr), -5);
  EXPECT_EQ(m_fs->AsyncChangePriority(nullptr, 1), -5);
  // Neither call returns anything to check; the test passes here if both accept null without
  // crashing.
  m_fs->AsyncRetainControl(nullptr);
  m_fs->AsyncReleaseControl(nullptr);
  EXPECT_EQ(m_fs->AsyncCancelAll(), 0);
  EXPECT_TRUE(m_fs->AsyncSuspendQueue());
  EXPECT_TRUE(m_fs->AsyncResumeQueue());
}

TEST_F(AsyncTest, CompleteWithWaitRunsAQueuedJobOnTheCallerAndThePoolSkipsIt) {
  WriteFile("a.bin", PatternBytes(100));
  AsyncRecorder recorder;
  // With the workers held back the job is certain to be pending in the checks below; otherwise a
  // worker could finish it first.
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  FsAsyncControl_t control = Queue(Request("a.bin", &recorder, 0, 100));
  EXPECT_EQ(m_fs->AsyncQueryStatus(control), 1);  // Pending
  void* data = nullptr;
  int size = 0;
  // While the job is unfinished, the query returns its state instead of a result.
  EXPECT_EQ(m_fs->AsyncQueryResult(control, &data, &size), 1);
  // The queue is still suspended, so waiting can end only because this thread runs the job itself;
  // the recorded thread id confirms it.
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
  ASSERT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(recorder.Completions()[0].thread, ThreadGetCurrentId());
  ASSERT_TRUE(m_fs->AsyncResumeQueue());
  // INT_MIN admits jobs of every priority, so anything left in the queue is dealt with here. The
  // count staying at 1 shows that the finished job was not run again.
  m_fs->AsyncCompleteAll(INT_MIN);
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
  EXPECT_EQ(recorder.Count(), 1u);
  m_fs->AsyncReleaseControl(control);
}

TEST_F(AsyncTest, ACancelledReadNeverCallsBackAndAFinishedOneKeepsItsStatus) {
  WriteFile("a.bin", PatternBytes(100));
  AsyncRecorder recorder;
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 100, AsyncFlag_KeepAllocatedBuffer);
  FsAsyncControl_t cancelled = Queue(request);
  // The same request is queued twice. Completing the second one first leaves the other in the
  // queue, where it can still be cancelled.
  FsAsyncControl_t finished = Queue(request);
  EXPECT_EQ(m_fs->AsyncComplete(finished, true), 0);
  EXPECT_EQ(m_fs->AsyncCancel(cancelled), 3);
  // Cancelling a finished job returns its final state, 0, and leaves its result available to the
  // query below.
  EXPECT_EQ(m_fs->AsyncCancel(finished), 0);
  // Waiting on a cancelled job returns 3 and does not run it, which is why the recorder ends with
  // one completion.
  EXPECT_EQ(m_fs->AsyncComplete(cancelled, true), 3);
  ASSERT_TRUE(m_fs->AsyncResumeQueue());
  m_fs->AsyncCompleteAll(INT_MIN);
  EXPECT_EQ(recorder.Count(), 1u);
  void* data = nullptr;
  int size = 0;
  EXPECT_EQ(m_fs->AsyncQueryResult(finished, &data, &size), 0);
  m_fs->FreeAlignedReadBuffer(data);
  m_fs->AsyncReleaseControl(cancelled);
  m_fs->AsyncReleaseControl(finished);
}

TEST_F(AsyncTest, ChangedPrioritiesDecideTheOrderOfQueuedReads) {
  WriteFile("a.bin", PatternBytes(100));
  AsyncRecorder recorder;
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  // Bytes read tell the requests apart: 1, 2, 3, 4.
  FsAsyncControl_t controls[4];
  FileAsyncRequest_t requests[4];
  // In bytes read: 1 and 3 start at normal priority, 2 at low and 4 at high. The two calls after
  // queueing then raise 2 and 3 to high.
  const int priorities[4] = {0, -1, 0, 5};
  for (int i = 0; i < 4; ++i) {
    requests[i] = Request("a.bin", &recorder, 0, i + 1);
    requests[i].priority = priorities[i];
  }
  EXPECT_EQ(m_fs->AsyncQueueReads(requests, 4, controls), 0);
  EXPECT_EQ(m_fs->AsyncChangePriority(controls[1], 1), 0);  // low -> high
  EXPECT_EQ(m_fs->AsyncComplete(controls[2], false), 0);    // normal -> high, behind the others
  ASSERT_TRUE(m_fs->AsyncResumeQueue());  // the one worker takes them in priority order
  // Polls the recorder because a waiting AsyncComplete would run jobs on this thread and disturb
  // the order being tested. The loop gives up after 5000 sleeps, so a stuck queue fails the
  // comparison instead of hanging.
  for (int i = 0; i < 5000 && recorder.Count() < 4; ++i) ThreadSleep(1);
  std::vector<int> order;
  for (const auto& c : recorder.Completions()) order.push_back(c.bytesRead);
  // High first in queue order (4 was queued high; 2 and 3 joined it), then normal.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 1}));
  for (FsAsyncControl_t c : controls) m_fs->AsyncReleaseControl(c);
}

TEST_F(AsyncTest, CompleteAllRunsQueuedJobsOfAtLeastThePriorityGiven) {
  WriteFile("a.bin", PatternBytes(100));
  AsyncRecorder recorder;
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  FileAsyncRequest_t requests[3] = {Request("a.bin", &recorder, 0, 1), Request("a.bin", &recorder, 0, 2),
                                    Request("a.bin", &recorder, 0, 3)};
  requests[0].priority = -1;
  requests[2].priority = 1;
  EXPECT_EQ(m_fs->AsyncQueueReads(requests, 3, nullptr), 0);
  // The queue is suspended, so the two reads run on this thread and the count is settled when the
  // call returns. The low-priority read stays queued until the INT_MIN call.
  m_fs->AsyncCompleteAll(0);  // normal and high
  EXPECT_EQ(recorder.Count(), 2u);
  m_fs->AsyncCompleteAll(INT_MIN);
  EXPECT_EQ(recorder.Count(), 3u);
  ASSERT_TRUE(m_fs->AsyncResumeQueue());
}

TEST_F(AsyncTest, HeldFilesShareOneHandleAcrossSpellingsAndReadsAtTheirOwnOffsets) {
  const std::string content = PatternBytes(4096);
  WriteFile("models/a.mdl", content);
  FsHeldFileHandle_t first = 0, second = 0;
  // The two spellings differ in case and in separator but must yield one handle. Each successful
  // begin needs its own AsyncEndRead, so this handle is ended twice.
  EXPECT_EQ(m_fs->AsyncBeginRead("Models/A.mdl", &first), 0);
  EXPECT_EQ(m_fs->AsyncBeginRead("models\\a.mdl", &second), 0);
  EXPECT_NE(first, FS_INVALID_HELD_FILE);
  EXPECT_EQ(first, second);

  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("models/a.mdl", &recorder, 1000, 100);
  request.heldFile = first;
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  // The file is held open: removing it from the disk does not stop later reads.
  ASSERT_EQ(unlink(Path("models/a.mdl").c_str()), 0);
  request.offset = 0;  // the shared handle stands at 1100 after the first read
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  request.offset = 4000;
  // A zero count works on a held file too: from 4000 to the end of the 4096 bytes leaves 96.
  request.bytes = 0;
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  auto c = recorder.Completions();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].bytes, content.substr(1000, 100));
  EXPECT_EQ(c[1].bytes, content.substr(0, 100));
  EXPECT_EQ(c[2].bytes, content.substr(4000));

  // A queued job naming the entry keeps it (and its open file) past both ends.
  ASSERT_TRUE(m_fs->AsyncSuspendQueue());
  request.offset = 10;
  request.bytes = 20;
  FsAsyncControl_t control = Queue(request);
  // Both ends come after the job was queued and before it runs. The file is already unlinked, so
  // the bytes checked below can come only from the handle that the entry still holds open.
  EXPECT_EQ(m_fs->AsyncEndRead(first), 0);
  EXPECT_EQ(m_fs->AsyncEndRead(second), 0);
  m_fs->AsyncCompleteAll(INT_MIN);  // runs it here, and the pool lets go of it
  EXPECT_EQ(m_fs->AsyncQueryStatus(control), 0);
  EXPECT_EQ(recorder.Completions().at(3).bytes, content.substr(10, 20));
  m_fs->AsyncReleaseControl(control);
  ASSERT_TRUE(m_fs->AsyncResumeQueue());

  // Now the entry is gone: the same name makes a new entry that opens afresh.
  FsHeldFileHandle_t again = 0;
  // Beginning a read succeeds although the file is gone from the disk; the failure appears when
  // the request tries to read.
  EXPECT_EQ(m_fs->AsyncBeginRead("models/a.mdl", &again), 0);
  request.heldFile = again;
  EXPECT_EQ(Run(request), FsJobStatus::Failed);
  EXPECT_EQ(m_fs->AsyncEndRead(again), 0);
}

// Termination closes what held files keep open (ASan checks that nothing
// leaks); the entries stay and open their files again when read after a restart.
TEST_F(AsyncTest, TerminateClosesHeldFilesAndTheirEntriesOpenAgainLater) {
  WriteFile("a.bin", PatternBytes(100));
  FsHeldFileHandle_t held = FS_INVALID_HELD_FILE;
  EXPECT_EQ(m_fs->AsyncBeginRead("a.bin", &held), 0);
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 10);
  request.heldFile = held;
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  // The held handle is deliberately not ended first: the same value is used again after the
  // restart, both for a read and for the final AsyncEndRead.
  m_fs->Terminate();
  ASSERT_EQ(m_fs->StartUp(), 1);
  m_fs->InsertSearchPath(m_root.c_str(), "GAME", PATH_ADD_TO_TAIL);
  // A different offset gives the second read bytes of its own, so they cannot be mistaken for
  // those of the first.
  request.offset = 50;
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  EXPECT_EQ(recorder.Completions().at(1).bytes, PatternBytes(100).substr(50, 10));
  EXPECT_EQ(m_fs->AsyncEndRead(held), 0);
}

TEST_F(AsyncTest, WithHeldFilesOffEveryReadOpensTheFile) {
  SetVar("async_allow_held_files", "0");
  WriteFile("a.bin", PatternBytes(100));
  FsHeldFileHandle_t held = 0;
  // The call still reports success when held files are off; the invalid handle is the sign that
  // nothing is held.
  EXPECT_EQ(m_fs->AsyncBeginRead("a.bin", &held), 0);
  EXPECT_EQ(held, FS_INVALID_HELD_FILE);
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 10);
  request.heldFile = held;
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  ASSERT_EQ(unlink(Path("a.bin").c_str()), 0);
  // The same request now fails because it has to open the file by name again; with a held file it
  // would survive the unlink.
  EXPECT_EQ(Run(request), FsJobStatus::Failed);
  EXPECT_EQ(m_fs->AsyncEndRead(held), 0);
}

TEST_F(AsyncTest, AHeldFileHandleThatNamesNoEntryReadsAsAPlainRequest) {
  WriteFile("a.bin", PatternBytes(100));
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("a.bin", &recorder, 5, 10);
  // AsyncBeginRead did not hand out this number in this test. The request falls back to its file
  // name, and ending the unknown handle returns 0.
  request.heldFile = 1234;
  EXPECT_EQ(Run(request), FsJobStatus::Done);
  EXPECT_EQ(recorder.Completions().at(0).bytes, PatternBytes(100).substr(5, 10));
  EXPECT_EQ(m_fs->AsyncEndRead(1234), 0);
}

TEST_F(AsyncTest, TaggedQueueingIsPlainQueueing) {
  WriteFile("a.bin", PatternBytes(100));
  AsyncRecorder recorder;
  FileAsyncRequest_t request = Request("a.bin", &recorder, 0, 10);
  FsAsyncControl_t control = nullptr;
  // The source file and line go along with the request but change nothing seen here: it still
  // gives a control, completes with 0 and calls back once.
  EXPECT_EQ(m_fs->AsyncQueueReadsTagged(&request, 1, __FILE__, __LINE__, &control), 0);
  EXPECT_EQ(m_fs->AsyncComplete(control, true), 0);
  EXPECT_EQ(recorder.Count(), 1u);
  m_fs->AsyncReleaseControl(control);
}

}  // namespace
