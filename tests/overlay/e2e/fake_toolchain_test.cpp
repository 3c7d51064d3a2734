#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "overlay/overlay_module.h"
#include "overlay/overlay_toolchain.h"
#include "platform/process.h"
#include "platform/shared_library.h"
#include "support/temp_dir.h"
#include "overlay/fake_toolchain_support.h"

namespace fs = std::filesystem;

using kvtest::capture_file;
using kvtest::kWords;
using kvtest::window_bytes;

namespace {

// Splits at newlines and drops them. A last line without a newline still counts, so "a\nb" and
// "a\nb\n" both give two lines, and a check of the final newline has to look at the raw output.
// Empty output gives an empty vector, on which back() must not be called.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

class FakeToolchain : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::write_text(tmp_ / "game.toml", "[game]\nid = \"GAME1\"\n");
    kvtest::write_text(tmp_ / "overlay_captures.json", capture_file(window_bytes()));
  }

  // `built`: a folder the toolchain keeps its compiled modules in, for runs
  // that look at its output alone.
  platform::ProcessResult run(const char* mode, const fs::path& built = {}) {
    // Both paths go to the script twice, as arguments and in the environment, so they are built
    // once to keep the two in agreement.
    const std::string cache = (tmp_ / "cache").string();
    const std::string captures = (tmp_ / "overlay_captures.json").string();
    std::vector<std::string> argv = {KV_PYTHON3, KV_FAKE_TOOLCHAIN,
                                     kToolchainArgCaptures, captures,
                                     kToolchainArgGameToml, (tmp_ / "game.toml").string(),
                                     kToolchainArgRecompiler, (tmp_ / "no-recompiler").string(),
                                     kToolchainArgRuntimeInclude, KV_SOURCE_DIR,
                                     kToolchainArgOutDir, cache,
                                     kToolchainArgCompiler, "gcc"};
    platform::SpawnOptions opts;
    opts.working_dir = tmp_.path().string();
    opts.extra_env = {std::string(kToolchainEnvCacheDir) + "=" + cache,
                      std::string(kToolchainEnvCaptures) + "=" + captures,
                      std::string(kToolchainEnvLive) + "=" + kToolchainEnvLiveValue,
                      std::string(kToolchainEnvFlavor) + "=" + kToolchainEnvFlavorValue,
                      std::string("KV_FAKE_TOOLCHAIN_MODE=") + mode,
                      std::string("KV_FAKE_TOOLCHAIN_SOURCE=") + KV_FIXTURE_SOURCE_BASIC,
                      "KV_FAKE_TOOLCHAIN_FINGERPRINT=12345678",
                      "KV_FAKE_TOOLCHAIN_CONFIG_HASH=9abcdef0"};
    // With no folder given the variable is left out altogether, not set to an empty path.
    if (!built.empty()) opts.extra_env.push_back("KV_FAKE_TOOLCHAIN_BUILT_DIR=" + built.string());
    return platform::run_process_capture(argv, opts);
  }

  // The values here must agree with the rest of the fixture: GAME1 is the id SetUp writes to
  // game.toml, and the two numbers are the hex texts run() passes as fingerprint and config hash.
  // If one side changes alone, this names a folder the script does not write.
  std::string module_dir() const {
    return overlay_cache_module_dir((tmp_ / "cache").string(), "GAME1", OVERLAY_DIR_GCC, 0x12345678, 0x9abcdef0);
  }

  kvtest::TempDir tmp_;
};

}  // namespace

TEST_F(FakeToolchain, PublishesModuleWhoseManifestMatchesTheCapturedBytes) {
  platform::ProcessResult r = run("ok");
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_EQ(r.exit_code, 0) << r.output;

  std::vector<std::string> published;
  // rfind with position 0 matches only at the start of the line, so a prefix further along is not
  // counted.
  for (const std::string& l : lines_of(r.output))
    if (l.rfind(kToolchainPublishedPrefix, 0) == 0) published.push_back(l.substr(std::strlen(kToolchainPublishedPrefix)));
  ASSERT_EQ(published.size(), 1u) << r.output;
  EXPECT_EQ(lines_of(r.output).back(), "PSX_SHARD_RESULT ok=1 failed=0 skipped=0");

  // In the cache layout, under a name the loader accepts.
  const fs::path module = published[0];
  EXPECT_EQ(module.parent_path().string(), module_dir());
  uint32_t region = 0, key = 0;
  ASSERT_EQ(psx_overlay_cache_name_parse(module.filename().c_str(), &region, &key), 1) << module;
  // The region is the load address without its segment bits: 0x80010000 & 0x1FFFFFFF = 0x00010000.
  EXPECT_EQ(region, 0x00010000u);
  EXPECT_EQ(overlay_path_tier(module.c_str()), 2);

  // The manifest describes the bytes the toolchain was given: with them in
  // RAM every function matches, with one byte changed its function does not.
  const std::string manifest = overlay_module_sibling_path(module.string(), kOverlayManifestSuffix);
  int count = 0;
  // The record array is released with free, also when a failed ASSERT leaves the test early.
  std::unique_ptr<OverlayManifestFunc, decltype(&std::free)> recs(
      parse_manifest(manifest.c_str(), &count, nullptr, nullptr, nullptr), &std::free);
  ASSERT_NE(recs, nullptr) << kvtest::read_text(manifest);
  ASSERT_EQ(count, 2);
  uint8_t* ram = memory_get_ram_ptr();
  const std::string bytes = window_bytes();
  // Offset 0x10000 in RAM is guest address 0x80010000, where the first record starts.
  std::memcpy(ram + 0x10000, bytes.data(), bytes.size());
  EXPECT_EQ(recs.get()[0].addr, 0x80010000u);
  EXPECT_EQ(recs.get()[1].addr, 0x80010010u);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(man_structurally_valid(&recs.get()[i]), 1) << i;
    EXPECT_EQ(overlay_func_matches_ram(&recs.get()[i]), 1) << i;
  }
  // Offset 0x10014 is four bytes into the second function, which starts at 0x80010010, so the
  // first must still match. Flipping a bit changes the byte whatever its value was.
  ram[0x10014] ^= 1;
  EXPECT_EQ(overlay_func_matches_ram(&recs.get()[0]), 1);
  EXPECT_EQ(overlay_func_matches_ram(&recs.get()[1]), 0);
  // RAM belongs to the process, not to the fixture, so the bytes are cleared again for tests that
  // run later.
  std::memset(ram + 0x10000, 0, bytes.size());

  // The module exports a function for every record and answers interface 21.
  std::vector<std::string> names;
  std::string err;
  ASSERT_TRUE(platform::shared_library_exported_names(module.string(), &names, &err)) << err;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, kOverlayExportFuncFormat, recs.get()[i].addr);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  platform::SharedLibrary* lib = platform::shared_library_open(module.string(), &err);
  ASSERT_NE(lib, nullptr) << err;
  auto abi = reinterpret_cast<OverlayAbiFn>(platform::shared_library_symbol(lib, kOverlayExportAbi));
  ASSERT_NE(abi, nullptr);
  // The function lives in the loaded module, so it has to be called before the library is closed.
  EXPECT_EQ(abi(), OVERLAY_MODULE_ABI);
  platform::shared_library_close(lib);
}

TEST_F(FakeToolchain, ModesShapeTheProtocolOutput) {
  struct Case {
    const char* mode;
    bool exit_zero;
    bool module_written;
    int published;
    const char* last_line;  // null: no output at all
    bool final_newline;
  };
  const Case cases[] = {
      {"fail", false, false, 0, "PSX_SHARD_RESULT ok=0 failed=1 skipped=0", true},
      {"silent", true, false, 0, nullptr, false},
      {"bad-summary", true, true, 1, "PSX_SHARD_RESULT ok=1 failed=0 skipped=0 done", true},
      {"no-final-newline", true, true, 1, "PSX_SHARD_RESULT ok=1 failed=0 skipped=0", false},
      {"long-line", true, true, 1, "PSX_SHARD_RESULT ok=1 failed=0 skipped=0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    // Each mode starts without a cache, since a module left by an earlier one would make the
    // folder check pass or fail for the wrong reason.
    fs::remove_all(tmp_ / "cache", ec);
    // The module is compiled once, by the first mode that builds one.
    platform::ProcessResult r = run(c.mode, tmp_ / "built");
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code == 0, c.exit_zero) << r.output;
    EXPECT_EQ(fs::exists(module_dir()), c.module_written);
    const std::vector<std::string> lines = lines_of(r.output);
    int published = 0;
    size_t longest = 0;
    for (const std::string& l : lines) {
      published += l.rfind(kToolchainPublishedPrefix, 0) == 0;
      longest = std::max(longest, l.size());
    }
    EXPECT_EQ(published, c.published);
    if (!c.last_line) {
      EXPECT_TRUE(r.output.empty()) << r.output;
      // The checks below call back() on the lines and on the output, which is undefined when they
      // are empty.
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    EXPECT_EQ(r.output.back() == '\n', c.final_newline);
    // Holds in both directions: long-line must print a line of at least 2000 characters, and the
    // other modes that get here must not.
    EXPECT_EQ(longest >= 2000, std::string(c.mode) == "long-line");
  }
}
