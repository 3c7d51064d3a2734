// End to end: what programs built with a public SDK do at start, on the
// kernel built here (guest/tests/sdk): the custom exit from exceptions, a
// VSync wait and a CD-ROM initialisation through it, the other start-up
// calls and a COP0 operation the CPU ignores; and the kernel's printf over
// the cases of guest/tests/printf, line by line against C's printf.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "guest/printf_reference.h"
#include "support/guest_program.h"

extern "C" {
#include "guest/tests/sdk/expected.h"
}

namespace {

using namespace kvtest;

TEST(KernelSdkE2e, StartUpCallsCustomExitVsyncAndCdInitialisation) {
  ::testing::internal::CaptureStderr();
  const std::string why = run_guest_program("test_sdk");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text() << err;
  const std::vector<uint32_t> w = guest_result_words();
  ASSERT_EQ(w.size(), SDK_EXPECTED_COUNT) << err;
  for (size_t i = 0; i < w.size(); i++)
    EXPECT_EQ(w[i], sdk_expected[i].value) << "word " << i << ": " << sdk_expected[i].what;
  EXPECT_NE(err.find("kestrovan guest: k\n"), std::string::npos) << "putchar (B0:3Dh)\n" << err;
  EXPECT_NE(err.find("kestrovan guest: test sdk: puts through B0\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("unimplemented"), std::string::npos) << err;
  EXPECT_EQ(err.find("unexpected exception"), std::string::npos) << err;
}


TEST(KernelSdkE2e, PrintfPrintsWhatCsPrintfPrints) {
  ::testing::internal::CaptureStderr();
  const std::string why = run_guest_program("test_printf");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  const std::vector<uint32_t> w = guest_result_words();
  ASSERT_EQ(w.size(), PRINTF_INT_COUNT + PRINTF_STR_COUNT);
  auto check = [&](const std::string& key, const char* fmt, const std::string& want, uint32_t length) {
    SCOPED_TRACE(std::string(fmt));
    const std::string line = "kestrovan guest: pf " + key + "[" + want + "]\n";
    EXPECT_NE(err.find(line), std::string::npos) << "want " << line << err;
    EXPECT_EQ(length, want.size()) << "printf's result";
  };
  for (size_t i = 0; i < PRINTF_INT_COUNT; i++)
    check("i" + std::to_string(i), printf_int_cases[i].fmt, c_printf_case(printf_int_cases[i]), w[i]);
  for (size_t i = 0; i < PRINTF_STR_COUNT; i++)
    check("s" + std::to_string(i), printf_str_cases[i].fmt, c_printf_case(printf_str_cases[i]), w[PRINTF_INT_COUNT + i]);
}

}  // namespace
