#include "async/fileasyncjob.h"

#include <cstring>

#include "qstdlib/random.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"
#include "rung0/threadtools.h"
#include "settings/convars.h"

std::atomic<int> g_nLiveAsyncWriteJobs{0};

FsJobStatus CFileAsyncJob::GetJobResult(void** data, int* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  return GetStatus();
}

void SimulateAsyncDelay() {
  const int maxMs = async_simulate_delay.GetInt();
  if (maxMs == 0 || ThreadInMainThread()) return;
  ThreadSleep(static_cast<unsigned>(RandomInt(1, maxMs)));
}

char* CopyAsyncName(const char* name, bool normalize) {
  if (!name) name = "";
  const size_t n = strlen(name);
  auto* copy = static_cast<char*>(g_pMemAlloc->Alloc(n + 1));
  memcpy(copy, name, n + 1);
  if (normalize) Q_NormalizeSeparators(copy, '\\');
  return copy;
}
