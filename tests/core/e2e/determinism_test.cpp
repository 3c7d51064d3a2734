// Determinism with the services connected, as the program runs: every
// workload of support/determinism.h must match its recording.
#include <gtest/gtest.h>

#include <string>

#include "support/determinism.h"

namespace {

using kvtest::determinism::Determinism;
using kvtest::determinism::kWorkloads;

TEST_P(Determinism, RunMatchesItsRecording) { kvtest::determinism::run_and_check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Workloads, Determinism, ::testing::ValuesIn(kWorkloads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
