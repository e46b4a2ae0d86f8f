// The queued loader through its interface: refusals while idle, the order of a
// batch, completions only on the servicing thread, the end of a load, anonymous
// jobs, errors, the spew levels and the job-table dump, and termination mid-load.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "filesystem/iqueuedloader.h"
#include "loader_test_util.h"
#include "rung0/memalloc.h"
#include "rung1/functor.h"

using namespace loader_test;
using zip_test::SpewCapture;

namespace {

// Checks the queued loader from outside, through its interface, the callbacks it makes and the
// text it prints. StartLoad runs the preloader for the named resource; jobs queued from inside
// that call are gathered into one batch, later ones go out singly. Job callbacks run inside
// ServiceLoad, so tests queue first, service until the load ends and then look at the recorded
// completions. The job table survives the end of a load, which lets DumpTable be checked
// afterwards. SlotOf turns a pointer to a virtual method into its table position for the layout
// test.
template <class F>
long SlotOf(F pmf) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // A member pointer is two words here: for a virtual method the first holds its byte offset in
  // the virtual table plus 1, the second an adjustment of this. The bytes are copied because the
  // language has no cast from a member pointer to an integer.
  memcpy(&rep, &pmf, sizeof(rep));
  // An odd first word marks a virtual method: with 8-byte pointers 17 gives (17 - 1) / 8 = slot 2.
  // A plain method has its even address there and yields -1.
  return (rep.ptr & 1) ? static_cast<long>((rep.ptr - 1) / sizeof(void*)) : -1;
}

// Compiled callers find a virtual method by its position, so one inserted or moved shifts the
// slots after it. The expected run goes from 0 for ConnectToHost to 22 for PurgePreloaded.
TEST(QueuedLoaderSlots, OperationsSitInTheirPositions) {
  const long slots[] = {
      SlotOf(&IQueuedLoader::ConnectToHost),       SlotOf(&IQueuedLoader::DisconnectFromHost),
      SlotOf(&IQueuedLoader::LookupInterface),     SlotOf(&IQueuedLoader::StartUp),
      SlotOf(&IQueuedLoader::Terminate),           SlotOf(&IQueuedLoader::SetTypePreloader),
      SlotOf(&IQueuedLoader::SetProgressSink),     SlotOf(&IQueuedLoader::StartMapPreload),
      SlotOf(&IQueuedLoader::FinishMapPreload),    SlotOf(&IQueuedLoader::QueueFileJob),
      SlotOf(&IQueuedLoader::NoteMapResource),     SlotOf(&IQueuedLoader::StartLoad),
      SlotOf(&IQueuedLoader::PostMainThreadCall),  SlotOf(&IQueuedLoader::ServiceLoad),
      SlotOf(&IQueuedLoader::TakeAnonymousResult), SlotOf(&IQueuedLoader::TakeAnonymousResultAsync),
      SlotOf(&IQueuedLoader::IsLoadActive),        SlotOf(&IQueuedLoader::IsLoadFlagged),
      SlotOf(&IQueuedLoader::IsIdle),              SlotOf(&IQueuedLoader::IsGatheringRequests),
      SlotOf(&IQueuedLoader::DefersCompletions),   SlotOf(&IQueuedLoader::GetSpewFlags),
      SlotOf(&IQueuedLoader::PurgePreloaded),
  };
  for (long i = 0; i < static_cast<long>(std::size(slots)); ++i) EXPECT_EQ(slots[i], i);
  EXPECT_EQ(SlotOf(&CFunctor::AddRef), 0);
  EXPECT_EQ(SlotOf(&CFunctor::Release), 1);
  EXPECT_EQ(SlotOf(&CFunctor::Destroy), 2);
  EXPECT_EQ(SlotOf(&CFunctor::Run), 3);
}

TEST_F(LoaderTest, AnIdleLoaderRefusesJobsAndItsMapPreloadCallsDoNothing) {
  IQueuedLoader& loader = m_loader;
  // A valid request for a file that exists, so the refusal below comes from there being no load.
  const LoaderJobRequest_t job = Job("materials/a.qmt", LOADERPRIORITY_BEFOREPLAY, "a");
  EXPECT_FALSE(loader.QueueFileJob(&job));
  EXPECT_FALSE(loader.StartMapPreload("a", "b", nullptr));
  loader.FinishMapPreload(nullptr);
  loader.NoteMapResource("materials/a.qmt");
  EXPECT_TRUE(loader.IsIdle());
  EXPECT_FALSE(loader.IsLoadActive());
  EXPECT_FALSE(loader.IsLoadFlagged());
  EXPECT_FALSE(loader.DefersCompletions());
  // With no load running a service reports done at once, the same answer that ends the loop in
  // ServiceUntilDone.
  EXPECT_TRUE(loader.ServiceLoad());
  EXPECT_EQ(loader.LookupInterface("anything"), nullptr);
  EXPECT_EQ(loader.StartUp(), 1);
  EXPECT_TRUE(loader.ConnectToHost(nullptr));
}

// Gathered jobs go out as one batch: higher priority first, one file's pieces by offset, then
// by place; a file of the map itself counts as priority 2 whatever was asked.
TEST_F(LoaderTest, ABatchIsIssuedByPriorityThenOffsetThenPlace) {
  const std::string mapFile = m_dir.File("content/maps/town.bsp");
  m_dir.Write("content/maps/town.bsp", "map bytes");
  // The jobs are queued from CreateResource, which StartLoad calls while it gathers, so all six
  // belong to one batch.
  CTestPreload preload([&](const char*) {
    // The expected issue order is map and b at the top priority, then c and the two pieces of e,
    // then a. The piece at 4096 is queued before the one at 0 and must still come out after it.
    const LoaderJobRequest_t jobs[] = {
        Job("materials/a.qmt", LOADERPRIORITY_ANYTIME, "a"),
        Job("sound/e.wav", LOADERPRIORITY_BEFOREPLAY, "e@4096", 4096, 20),
        Job("materials/b.qmt", LOADERPRIORITY_DURINGPRELOAD, "b"),
        Job("materials/c.qmt", LOADERPRIORITY_BEFOREPLAY, "c"),
        Job("sound/e.wav", LOADERPRIORITY_BEFOREPLAY, "e@0", 0, 10),
        Job(mapFile.c_str(), LOADERPRIORITY_ANYTIME, "map"),
    };
    for (const auto& job : jobs) EXPECT_TRUE(TheQueuedLoader().QueueFileJob(&job));
    return true;
  });
  m_loader.SetTypePreloader(RESOURCEPRELOAD_MATERIAL, &preload);
  m_loader.StartLoad("materials/brick.qmt", nullptr, nullptr, nullptr);
  // StartLoad has already called the preloader when it returns, with the leading "materials/"
  // taken off the name.
  EXPECT_EQ(preload.names, std::vector<std::string>{"brick.qmt"});
  ASSERT_TRUE(ServiceUntilDone());
  ASSERT_EQ(m_completions.size(), 6u);
  for (const Completion& c : m_completions) {
    EXPECT_EQ(c.error, LOADERERROR_NONE) << c.tag;
    const std::string want = c.tag == "e@4096" ? Content("sound/e.wav", 4096, 20)
                             : c.tag == "e@0"  ? Content("sound/e.wav", 0, 10)
                             : c.tag == "map"  ? std::string("map bytes")
                                               : Content("materials/" + c.tag + ".qmt");
    EXPECT_EQ(c.data, want) << c.tag;
  }

  SpewCapture spew;
  m_loader.DumpTable();
  const std::vector<std::string> rows = LinesWith(spew.All(), "Submit:");
  ASSERT_EQ(rows.size(), 6u);
  const char* order[] = {"maps\\town.bsp", "materials\\b.qmt", "materials\\c.qmt", "sound\\e.wav", "sound\\e.wav",
                         "materials\\a.qmt"};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_NE(rows[i].find(order[i]), std::string::npos) << rows[i];
  // Both pieces print the same file name, so the size tells them apart: 10 bytes is the piece at
  // offset 0, 20 bytes the one at 4096.
  EXPECT_NE(rows[3].find("Size:     10"), std::string::npos) << rows[3];
  EXPECT_NE(rows[4].find("Size:     20"), std::string::npos) << rows[4];
  // One batch: one tag.
  const std::string tag = rows[0].substr(rows[0].find("Tag:"), rows[0].find(" Thread") - rows[0].find("Tag:"));
  // The space added after the tag keeps a short tag from matching the start of a longer one.
  for (const std::string& row : rows) EXPECT_NE(row.find(tag + " "), std::string::npos) << row;
}

TEST_F(LoaderTest, FilesInTheMapPackAreHighPriority) {
  zip_test::ZipLayout zip;
  zip.entries = {zip_test::Entry("materials/mapmat.qmt", "from the map")};
  zip_test::MapLayout map;
  map.zip = zip_test::BuildZip(zip);
  m_dir.Write("maps/town.bsp", zip_test::BuildMap(map));
  // The map goes to the head, so its pack is searched ahead of the content directory, which has no
  // such file.
  m_fs.InsertSearchPath(m_dir.File("maps/town.bsp").c_str(), "GAME", PATH_ADD_TO_HEAD);
  CTestPreload preload([&](const char*) {
    // Asks for the lowest priority, so the high-priority header in the dump shows that the loader
    // raised it.
    const LoaderJobRequest_t job = Job("materials/mapmat.qmt", LOADERPRIORITY_ANYTIME, "mapmat");
    return TheQueuedLoader().QueueFileJob(&job);
  });
  m_loader.SetTypePreloader(RESOURCEPRELOAD_MATERIAL, &preload);
  m_loader.StartLoad("materials/x.qmt", nullptr, nullptr, nullptr);
  ASSERT_TRUE(ServiceUntilDone());
  ASSERT_EQ(m_completions.size(), 1u);
  EXPECT_EQ(m_completions[0].data, "from the map");
  SpewCapture spew;
  m_loader.DumpTable();
  EXPECT_NE(spew.All().find("---- FINISH DURING PRELOAD ( HIGH PRIORITY )----"), std::string::npos) << spew.All();
}

TEST_F(LoaderTest, CompletionsRunOnlyOnTheServicingThreadAndTheLoadEndsOnce) {
  SpewCapture spew;
  // Suspended before any job is queued, so no read can finish while the checks on the running load
  // are made.
  m_fs.AsyncSuspendQueue();
  m_loader.StartLoad("maps/town.bsp", &OnEnd, this, reinterpret_cast<void*>(7));
  EXPECT_TRUE(m_loader.IsLoadActive());
  EXPECT_TRUE(m_loader.DefersCompletions());
  // Gathering is over once StartLoad returns, which is why the three jobs queued next are accepted
  // but logged as late.
  EXPECT_FALSE(m_loader.IsGatheringRequests());
  for (const char* name : {"materials/a.qmt", "models/d.mdl", "materials/missing.qmt"}) {
    const LoaderJobRequest_t job = Job(name, LOADERPRIORITY_BEFOREPLAY, name);
    EXPECT_TRUE(m_loader.QueueFileJob(&job));
  }
  EXPECT_EQ(LinesWith(spew.Text(SpewKind::DevWarning), "QueuedLoader: Late Queued Job: ").size(), 3u);
  EXPECT_FALSE(m_loader.ServiceLoad());  // reads are held by the suspended queue
  EXPECT_FALSE(m_loader.IsIdle());
  m_fs.AsyncResumeQueue();
  ASSERT_TRUE(ServiceUntilDone());
  EXPECT_EQ(m_endCalls, std::vector<std::string>{"maps/town.bsp|7"});
  EXPECT_TRUE(m_loader.ServiceLoad());
  EXPECT_EQ(m_endCalls.size(), 1u);
  EXPECT_TRUE(m_loader.IsIdle());
  ASSERT_EQ(m_completions.size(), 3u);
  for (const Completion& c : m_completions) {
    EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.tag;
    if (c.tag == "materials/missing.qmt") {
      // A missing file still gets its completion, with an error and no bytes, and does not keep
      // the load from ending.
      EXPECT_EQ(c.error, LOADERERROR_FILEOPEN);
      EXPECT_EQ(c.bytes, 0);
    } else {
      EXPECT_EQ(c.error, LOADERERROR_NONE);
      EXPECT_EQ(c.data, Content(c.tag));
    }
  }
  // A name that resolves nowhere completes without I/O, so without the I/O warning.
  EXPECT_EQ(spew.Text(SpewKind::Warning).find("I/O Error"), std::string::npos);
}

TEST_F(LoaderTest, AFailedReadReportsAReadErrorWithAWarning) {
  SpewCapture spew;
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  // The file exists with 100 bytes, so it resolves, and the read at offset 5000 is what fails;
  // hence a read error and not the open error of a missing file.
  const LoaderJobRequest_t job = Job("materials/a.qmt", LOADERPRIORITY_BEFOREPLAY, "past-end", 5000, 10);
  ASSERT_TRUE(m_loader.QueueFileJob(&job));
  ASSERT_TRUE(ServiceUntilDone());
  ASSERT_EQ(m_completions.size(), 1u);
  EXPECT_EQ(m_completions[0].error, LOADERERROR_READING);
  EXPECT_NE(spew.Text(SpewKind::Warning).find("QueuedLoader:: I/O Error on "), std::string::npos)
      << spew.All();
}

TEST_F(LoaderTest, PostedCallsRunAtTheNextService) {
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  int runs = 0;
  std::thread::id where;
  m_loader.PostMainThreadCall(CreateFunctor(
      [](int* n, std::thread::id* t, int add, int) {
        *n += add;
        *t = std::this_thread::get_id();
      },
      &runs, &where, 5, 0));
  // Posting from the thread that will service the load still only queues the call; it does not run
  // in place.
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(ServiceUntilDone());
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST_F(LoaderTest, AnonymousJobsAreClaimedOnceByName) {
  SpewCapture spew;
  m_fs.AsyncSuspendQueue();
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  // No callback is set, which makes the job anonymous: its result stays with the loader until it
  // is claimed by name.
  LoaderJobRequest_t anonymous;
  anonymous.fileName = "scripts/anon.txt";
  anonymous.pathId = "GAME";
  anonymous.priority = LOADERPRIORITY_ANYTIME;
  // At ANYTIME priority an anonymous job is refused; the same request is accepted below at
  // BEFOREPLAY.
  EXPECT_FALSE(m_loader.QueueFileJob(&anonymous));
  EXPECT_NE(spew.Text(SpewKind::DevWarning).find("QueuedLoader: Ignoring Anonymous Job: scripts/anon.txt\n"),
            std::string::npos);
  anonymous.priority = LOADERPRIORITY_BEFOREPLAY;
  ASSERT_TRUE(m_loader.QueueFileJob(&anonymous));
  void* data = nullptr;
  int32_t bytes = -1;
  // A claim made too early fails without using up the job, so the later one still succeeds. Letter
  // case and slash direction make no difference to the match.
  EXPECT_FALSE(m_loader.TakeAnonymousResult("scripts\\ANON.txt", &data, &bytes, nullptr));  // not finished
  m_fs.AsyncResumeQueue();
  ASSERT_TRUE(ServiceUntilDone());
  LoaderError_t error = -9;
  ASSERT_TRUE(m_loader.TakeAnonymousResult("Scripts/Anon.TXT", &data, &bytes, &error));
  EXPECT_EQ(error, LOADERERROR_NONE);
  ASSERT_EQ(bytes, 777);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 777), Content("scripts/anon.txt"));
  // The claim handed the buffer over, so the caller frees it, through the file system that
  // allocated it.
  m_fs.FreeAlignedReadBuffer(data);
  spew.Clear();
  EXPECT_FALSE(m_loader.TakeAnonymousResult("scripts/anon.txt", &data, &bytes, &error));
  EXPECT_NE(spew.Text(SpewKind::DevWarning).find("QueuedLoader: Anonymous Job 'scripts/anon.txt' not found\n"),
            std::string::npos);
  SpewCapture dump;
  m_loader.DumpTable();
  EXPECT_NE(dump.All().find("(Claimed) "), std::string::npos);
  EXPECT_NE(dump.All().find("  Total Anonymous Claimed: 777\n"), std::string::npos);
}

// A caller's own buffer stays the caller's: claimed without taking it, or left unclaimed at
// termination, it is never freed by the loader.
TEST_F(LoaderTest, AnonymousJobsIntoTheCallersBufferNeverFreeIt) {
  std::string first(100, '\0'), second(100, '\0');
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  for (std::string* buffer : {&first, &second}) {
    LoaderJobRequest_t anonymous;
    anonymous.fileName = buffer == &first ? "materials/a.qmt" : "materials/b.qmt";
    anonymous.pathId = "GAME";
    anonymous.priority = LOADERPRIORITY_DURINGPRELOAD;
    anonymous.targetBuffer = buffer->data();
    // Limits the read to what the buffer holds: b.qmt has 2000 bytes and only its first 100
    // arrive.
    anonymous.bytes = 100;
    ASSERT_TRUE(m_loader.QueueFileJob(&anonymous));
  }
  ASSERT_TRUE(ServiceUntilDone());
  EXPECT_EQ(first, Content("materials/a.qmt"));
  EXPECT_EQ(second, Content("materials/b.qmt", 0, 100));
  // All outputs are null, so the job is marked as claimed without its data being handed out.
  ASSERT_TRUE(m_loader.TakeAnonymousResult("materials/a.qmt", nullptr, nullptr, nullptr));
  m_fs.Terminate();  // b.qmt is still unclaimed
  // TearDown terminates the file system again, so it is brought back to the state SetUp left.
  m_fs.StartUp();
  m_fs.InsertSearchPath(m_dir.File("content").c_str(), "GAME", PATH_ADD_TO_TAIL);
}

TEST_F(LoaderTest, AnonymousResultsCanBeDeliveredOnTheSharedPool) {
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  LoaderJobRequest_t anonymous;
  anonymous.fileName = "models/d.mdl";
  anonymous.pathId = "GAME";
  anonymous.priority = LOADERPRIORITY_DURINGPRELOAD;
  ASSERT_TRUE(m_loader.QueueFileJob(&anonymous));
  ASSERT_TRUE(ServiceUntilDone());
  // The callback stores done last and the test reads data and thread only after seeing it, so the
  // atomic orders the plain fields and no lock is needed. Only the address is passed on, so the
  // object has to outlive the callback.
  struct Seen {
    std::atomic<bool> done{false};
    std::string data;
    std::thread::id thread;
  } seen;
  ASSERT_TRUE(m_loader.TakeAnonymousResultAsync(
      "models/d.mdl",
      [](void* context, void*, const void* data, int32_t bytes, LoaderError_t) {
        auto* s = static_cast<Seen*>(context);
        s->data.assign(static_cast<const char*>(data), static_cast<size_t>(bytes));
        s->thread = std::this_thread::get_id();
        s->done.store(true);
      },
      &seen, nullptr));
  for (int i = 0; i < 5000 && !seen.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(seen.done.load());
  EXPECT_EQ(seen.data, Content("models/d.mdl"));
  EXPECT_NE(seen.thread, std::this_thread::get_id());
}

// A positive level n sets the single bit n - 1, so 3 gives 4 and 4 gives 8; 0 sets none and -1
// sets all 32. Levels 3 and 4 print neither timing nor completions, but the job summary comes with
// any flag.
TEST_F(LoaderTest, SpewLevelsChooseWhatPrints) {
  const struct {
    int level;
    uint32_t flags;
    bool timing, completions;
  } cases[] = {{0, 0, false, false}, {1, 1, true, false}, {2, 2, false, true}, {3, 4, false, false},
               {4, 8, false, false}, {-1, 0xFFFFFFFFu, true, true}};
  for (const auto& c : cases) {
    loader_spew_info.SetFromInt(c.level);
    EXPECT_EQ(m_loader.GetSpewFlags(), c.flags) << c.level;
    SpewCapture spew;
    m_loader.StartLoad("", nullptr, nullptr, nullptr);
    const LoaderJobRequest_t job = Job("materials/a.qmt", LOADERPRIORITY_BEFOREPLAY, "a");
    ASSERT_TRUE(m_loader.QueueFileJob(&job));
    ASSERT_TRUE(ServiceUntilDone());
    const std::string all = spew.Text(SpewKind::Msg);
    // Seven lines are six resource types and the total; the load without jobs further down prints
    // the same seven.
    EXPECT_EQ(LinesWith(all, " Creating: ").size(), c.timing ? 7u : 0u) << c.level;
    EXPECT_EQ(LinesWith(all, "QueuedLoader: Finished I/O of all queued jobs!").size(), c.timing ? 1u : 0u);
    EXPECT_EQ(LinesWith(all, "QueuedLoader: Computation:").size(), c.completions ? 1u : 0u) << c.level;
    // The one job has BEFOREPLAY priority, so the high-priority count is 0 even though a job ran.
    EXPECT_EQ(LinesWith(all, "QueuedLoader: High Priority Jobs: 0").size(), c.flags ? 1u : 0u) << c.level;
  }
  loader_spew_info.SetFromInt(1);
  SpewCapture spew;
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  ASSERT_TRUE(ServiceUntilDone());
  const std::vector<std::string> timing = LinesWith(spew.All(), " Creating: ");
  ASSERT_EQ(timing.size(), 7u);
  const char* types[] = {"Sounds", "Materials", "Models", "Cubemaps", "PropLighting", "Anonymous", "Total"};
  // A backward search from position 0 can match only at the start of the line, which makes this a
  // prefix test.
  for (size_t i = 0; i < 7; ++i)
    EXPECT_EQ(timing[i].rfind(std::string("QueuedLoader: ") + types[i] + " Creating: ", 0), 0u) << timing[i];
}

// Jobs queued after gathering go out one batch each, so the table keeps their order.
TEST_F(LoaderTest, TheDumpPrintsAPriorityHeaderWheneverThePriorityChanges) {
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  // The sequence high, high, normal, high opens three runs, so the dump shows two high headers and
  // one normal header for four jobs.
  for (LoaderPriority p : {LOADERPRIORITY_DURINGPRELOAD, LOADERPRIORITY_DURINGPRELOAD, LOADERPRIORITY_ANYTIME,
                           LOADERPRIORITY_DURINGPRELOAD}) {
    const LoaderJobRequest_t job = Job("materials/c.qmt", p, "c");
    ASSERT_TRUE(m_loader.QueueFileJob(&job));
  }
  ASSERT_TRUE(ServiceUntilDone());
  SpewCapture spew;
  m_loader.DumpTable();
  const std::string all = spew.All();
  EXPECT_EQ(all.rfind("Queued Loader:\n\n", 0), 0u);
  EXPECT_EQ(LinesWith(all, "---- FINISH DURING PRELOAD ( HIGH PRIORITY )----").size(), 2u);
  EXPECT_EQ(LinesWith(all, "---- FINISH ANYTIME ( NORMAL PRIORITY )----").size(), 1u);
  EXPECT_EQ(LinesWith(all, "---- FINISH BEFORE GAMEPLAY").size(), 0u);
  EXPECT_NE(all.find("4 Total Jobs\n0 Queued Jobs\n0 Active Jobs\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Peak IO Memory: "), std::string::npos);
  // The next load starts with an empty table.
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  ASSERT_TRUE(ServiceUntilDone());
  SpewCapture next;
  m_loader.DumpTable();
  EXPECT_NE(next.All().find("0 Total Jobs\n"), std::string::npos);
}

TEST_F(LoaderTest, TerminatingTheFileSystemDuringALoadEndsEveryJob) {
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  LoaderJobRequest_t anonymous;
  anonymous.fileName = "sound/e.wav";
  anonymous.pathId = "GAME";
  anonymous.priority = LOADERPRIORITY_DURINGPRELOAD;
  ASSERT_TRUE(m_loader.QueueFileJob(&anonymous));
  for (const char* name : {"materials/a.qmt", "materials/b.qmt", "models/d.mdl"}) {
    LoaderJobRequest_t job = Job(name, LOADERPRIORITY_BEFOREPLAY, name);
    job.keepBuffer = true;
    ASSERT_TRUE(m_loader.QueueFileJob(&job));
  }
  // No service runs before this, so the jobs are ended without their callbacks and m_completions
  // stays empty.
  m_fs.Terminate();
  EXPECT_TRUE(m_loader.IsIdle());
  EXPECT_FALSE(m_loader.IsLoadActive());
  EXPECT_TRUE(m_loader.ServiceLoad());
  EXPECT_TRUE(m_completions.empty());
  m_fs.StartUp();
  m_fs.InsertSearchPath(m_dir.File("content").c_str(), "GAME", PATH_ADD_TO_TAIL);
}

TEST_F(LoaderTest, PurgeAsksThePreloadersInTheirOrder) {
  std::vector<int> order;
  struct Purger final : IResourcePreload {
    std::vector<int>* order;
    int type;
    bool CreateResource(const char*) override { return true; }
    void PreloadReservedA(bool) override {}
    void PreloadReservedB() override {}
    void PurgeAll() override { order->push_back(type); }
  };
  // Indexed by type. Only entries 1 to 5 are filled in and registered; the fields of the others
  // stay unset.
  Purger purgers[RESOURCEPRELOAD_COUNT];
  for (int t = 1; t <= 5; ++t) {
    purgers[t].order = &order;
    purgers[t].type = t;
    EXPECT_EQ(m_loader.SetTypePreloader(t, &purgers[t]), &purgers[t]);
  }
  m_loader.PurgePreloaded();
  // The purge order is the loader's own, neither numeric nor the order of registration: types set
  // as 1 to 5 are purged as 1, 5, 3, 4, 2.
  EXPECT_EQ(order, (std::vector<int>{1, 5, 3, 4, 2}));
}

}  // namespace
