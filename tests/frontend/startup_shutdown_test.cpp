/*
 * Runs the whole shutdown twice and checks the order of its steps through an observer. Both runs
 * must report every step, including those whose service was never started.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/startup.h"

namespace {

std::vector<std::string> s_steps;
void record(const char* step) { s_steps.push_back(step); }

TEST(ShutdownRuntime, RunsItsStepsInOrderAndToleratesServicesNeverStarted) {
  s_steps.clear();
  shutdown_runtime_set_step_observer(record);
  // The counter covers the whole process, so only the increase of 2 is checked.
  const int before = shutdown_runtime_calls();
  shutdown_runtime();
  shutdown_runtime();  // a second run finds everything already released
  shutdown_runtime_set_step_observer(nullptr);
  const std::vector<std::string> order = {"netplay",         "rewind", "memcards",    "autocompile",
                                          "overlay_capture", "audio",  "controllers", "debug_server"};
  std::vector<std::string> twice = order;
  twice.insert(twice.end(), order.begin(), order.end());
  EXPECT_EQ(s_steps, twice);
  EXPECT_EQ(shutdown_runtime_calls(), before + 2);
}

}  // namespace
