// The service and variable values read from other threads while the main thread
// registers, removes and sets.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "convar_test_support.h"

namespace {

// Three threads look variables up and read their values while the main thread adds, sets and
// removes sixteen of them in 200 rounds. The names and objects are built before the readers start
// and outlive their join, so a pointer from FindVar stays valid even when its variable is removed
// in the meantime.
TEST(CvarServiceThreadedTest, ReadersRunBesideRegistrationAndSets) {
  ICvar* svc = HostCvar();
  ASSERT_NE(svc, nullptr);
  DisconnectHostServices();  // direct adds only

  constexpr int kVars = 16;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<ConVar>> vars;
  for (int i = 0; i < kVars; ++i) names.push_back("test_thr_var_" + std::to_string(i));
  for (int i = 0; i < kVars; ++i)
    vars.push_back(std::make_unique<ConVar>(names[i].c_str(), "0", FCVAR_UNREGISTERED));

  std::atomic<bool> stop{false};
  auto reader = [&] {
    while (!stop.load()) {
      for (const std::string& name : names) {
        if (ConVar* var = svc->FindVar(name.c_str())) {
          EXPECT_GE(var->GetInt(), 0);
          EXPECT_GE(var->GetFloat(), 0.0f);
        }
      }
      // The result is not needed; the call only has to run beside the adds and removals.
      svc->CommandBaseCount();
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);

  for (int round = 0; round < 200; ++round) {
    for (auto& var : vars) svc->AddCommandBase(var.get());
    for (auto& var : vars) var->SetFromInt(round);
    for (auto& var : vars) svc->RemoveCommandBase(var.get());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  for (auto& var : vars) {
    // Rounds run from 0 to 199, and removal leaves the last value in place.
    EXPECT_EQ(var->GetInt(), 199);
    EXPECT_FALSE(svc->HoldsCommandBase(var.get()));
  }
}

}  // namespace
