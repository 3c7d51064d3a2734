/*
 * Exercises JSON string escaping and the checks made on an autocompile command: whether its
 * interpreter can be found and whether its path arguments exist. The checks report in two ways, a
 * line on stdout and a degraded reason kept between calls, so the tests capture the output and
 * then read the reason. The first reason stays until a reset, which is why the fixture and several
 * tests reset between scenarios. Temporary folders and a replaced PATH keep the outcome
 * independent of the host's tools.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_autocompile_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using kvtest::ScopedEnv;
using kvtest::TempDir;

namespace {

// Escapes into a buffer of the given size and returns the text without its terminator. The length
// must stay below size, which leaves room for the closing NUL.
std::string escaped(const std::string& in, size_t size = 720) {
  std::vector<char> buf(size);
  const size_t n = json_escape_into(buf.data(), size, in.data(), in.size());
  EXPECT_LT(n, size);
  return std::string(buf.data(), n);
}

class AutocompileChecks : public ::testing::Test {
 protected:
  void SetUp() override { autocompile_checks_reset_for_test(); }
  void TearDown() override { autocompile_checks_reset_for_test(); }
};

}  // namespace

// A carriage return before a newline is dropped, so the pair comes out as one newline escape.
// Bytes that do not form valid UTF-8 are escaped one by one from their own value: the surrogate ED
// A0 80 gives three escapes, not one.
TEST(AutocompileJsonEscape, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"l1\r\nl2\tx", "l1\\nl2\\tx"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid UTF-8 kept
      {"\xE9t\xE9", "\\u00e9t\\u00e9"},        // Latin-1 bytes are no UTF-8
      {"\xC3", "\\u00c3"},                      // cut sequence
      {"\xC0\xAF", "\\u00c0\\u00af"},           // overlong
      {"\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

TEST(AutocompileJsonEscape, StopsAtTheLimitAndAlwaysFits) {
  // The expected lengths are the buffer size less 8: 720 gives 712 and 2048 gives 2040.
  EXPECT_EQ(escaped(std::string(1000, 'x')).size(), 712u);
  EXPECT_EQ(escaped(std::string(3000, 'x'), 2048).size(), 2040u);
  const std::string worst = escaped(std::string(1000, '\x01'));
  // A 0x01 byte takes six characters and its escape is not cut, so the length passes 712 by
  // finishing the last one: 119 escapes make 714. The upper bound 717 is an escape begun at 711.
  EXPECT_GE(worst.size(), 712u);
  EXPECT_LE(worst.size(), 717u);
  // One byte has room for the terminator alone.
  char tiny[1];
  EXPECT_EQ(json_escape_into(tiny, 1, "abc", 3), 0u);
  EXPECT_EQ(tiny[0], '\0');
}

TEST_F(AutocompileChecks, InterpreterNotOnPathIsRecordedFirstReasonStays) {
  TempDir d;
  ScopedEnv path("PATH", d.path().c_str());
  testing::internal::CaptureStdout();
  autocompile_report_interpreter({"no-such-python", "x.py"}, "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kestrovan: overlay autocompile interpreter 'no-such-python' does not resolve on PATH"),
            std::string::npos);
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  const std::string first = autocompile_degraded_reason();
  EXPECT_NE(first.find("\"no-such-python\" does not resolve on PATH"), std::string::npos);
  autocompile_set_degraded("later %d", 1);
  EXPECT_EQ(autocompile_degraded_reason(), first);
}

TEST_F(AutocompileChecks, InterpreterBesideACygwinRuntime) {
  TempDir d;
  kvtest::write_text(d / "bin/python3", "#!/bin/sh\n");
  std::filesystem::permissions(d / "bin/python3", std::filesystem::perms::owner_all);
  // An empty file is enough: the warning depends on the name beside the interpreter, not on
  // content.
  kvtest::write_text(d / "bin/cygwin1.dll", "");
  ScopedEnv path("PATH", (d / "bin").c_str());
  testing::internal::CaptureStdout();
  autocompile_report_interpreter({"python3"}, "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kestrovan: overlay autocompile interpreter: " + (d / "bin/python3").string()), std::string::npos);
  EXPECT_NE(out.find("kestrovan: WARNING: that interpreter is an MSYS2/Cygwin build (cygwin1.dll beside it)."),
            std::string::npos);
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_NE(std::string(autocompile_degraded_reason()).find("(cygwin1.dll beside it)"), std::string::npos);

  // Without this reset the reason from the first half would stay and the null check below would
  // fail. An empty command and an empty first word both count as nothing to report.
  autocompile_checks_reset_for_test();
  testing::internal::CaptureStdout();
  autocompile_report_interpreter({}, "");
  autocompile_report_interpreter({""}, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(autocompile_degraded_reason(), nullptr);
}

// A relative interpreter path is looked for where the compile run starts it,
// in the working folder, as the run itself does; only a miss there degrades.
TEST_F(AutocompileChecks, RelativeInterpreterIsFoundInTheWorkingFolder) {
  TempDir d;
  const std::string cwd = (d / "work").string();
  kvtest::write_text(d / "work/bin/tool.sh", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(d / "work/bin/tool.sh", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (d / "empty").c_str());
  struct Case {
    const char* name;
    std::string cwd;
    std::string line;  // the whole output
    bool degraded;
  };
  // The form of the name picks the place searched: a relative one with a slash is taken from the
  // working folder, a bare one from PATH, an absolute one as it stands. The row with an empty
  // folder needs a current directory without bin/tool.sh.
  const Case cases[] = {
      {"bin/tool.sh", cwd, "kestrovan: overlay autocompile interpreter: " + cwd + "/bin/tool.sh\n", false},
      // A miss names the folder it was looked for in.
      {"bin/missing.sh", cwd,
       "kestrovan: overlay autocompile interpreter 'bin/missing.sh' is not found in the job's working folder \"" +
           cwd + "\" \xE2\x80\x94 every compile run will fail.\n",
       true},
      // Without a working folder the run starts from the runtime's own.
      {"bin/tool.sh", "",
       "kestrovan: overlay autocompile interpreter 'bin/tool.sh' is not found in the job's working folder \"" +
           std::filesystem::current_path().string() + "\" \xE2\x80\x94 every compile run will fail.\n",
       true},
      {"tool.sh", cwd,
       "kestrovan: overlay autocompile interpreter 'tool.sh' does not resolve on PATH \xE2\x80\x94 every compile "
       "run will fail.\n",
       true},
      {"/nonexistent/tool.sh", cwd,
       "kestrovan: overlay autocompile interpreter '/nonexistent/tool.sh' is not an executable file \xE2\x80\x94 "
       "every compile run will fail.\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in '" + c.cwd + "'");
    autocompile_checks_reset_for_test();
    testing::internal::CaptureStdout();
    autocompile_report_interpreter({c.name, "--x"}, c.cwd);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(autocompile_degraded_reason() != nullptr, c.degraded);
  }
}

// The two calls cover both spellings of a flag, with the value in the next argument and with it
// after '='.
TEST_F(AutocompileChecks, PathArguments) {
  TempDir d;
  // Writing the header also creates the include folder that the second call has to find.
  kvtest::write_text(d / "work/include/h.h", "");
  const std::string cwd = (d / "work").string();
  testing::internal::CaptureStdout();
  // Both missing: two warnings, the recompiler recorded.
  autocompile_check_path_args({"py", "--recompiler", "rec", "--runtime-include=/nonexistent/inc"}, cwd);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kestrovan: WARNING: overlay autocompile --recompiler \"rec\" does not exist (resolved to \"" +
                     cwd + "/rec\")."),
            std::string::npos);
  EXPECT_NE(out.find("--runtime-include \"/nonexistent/inc\" does not exist"), std::string::npos);
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_NE(std::string(autocompile_degraded_reason()).find("--recompiler \"rec\""), std::string::npos);

  autocompile_checks_reset_for_test();
  testing::internal::CaptureStdout();
  // Relative to the working directory; no --recompiler; a longer flag is another flag.
  autocompile_check_path_args({"py", "--recompilerX", "nope", "--runtime-include", "include"}, cwd);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(autocompile_degraded_reason(), nullptr);
}
