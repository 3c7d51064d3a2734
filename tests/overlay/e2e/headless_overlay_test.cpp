// The whole program with the overlay cache: `kestrovan --headless` runs the
// overlay test program from its disc with game.toml's overlay_cache on and
// the toolchain stand-in as its compile command. The routine is captured by
// the autocapture, compiled from the captured bytes, published and run
// natively; the run report written at exit counts the native dispatches,
// and the program's results equal those of a run without overlays (the
// same program with a batch phase of a few vblanks: its words do not depend
// on the phase's length). The test ends the batch phase through the debug
// server once the routine has run natively for a few batches, instead of
// letting the program's longest phase run out.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_loader.h"
#include "generated/codegen_fingerprint.h"
#include "platform/process.h"
#include "support/program_copy.h"
#include "support/child_output.h"
#include "support/self_child.h"
#include "support/temp_dir.h"
#include "tests/debug/debug_client.h"

extern "C" {
#include "guest/tests/ovl/routine.h"
}

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

const std::string& kProgram = kvtest::shared_program();
const std::string kBios = (std::filesystem::path(kProgram).parent_path() / "bios/openbios.bin").string();
// The program with the long batch phase (which the test ends once the
// routine ran natively), and the same with a phase of a few vblanks for the
// reference run (its words do not depend on the phase).
const std::string kExe = std::string(KV_BUILD_DIR) + "/guest/tests/test_ovld.exe";
const std::string kDisc = std::string(KV_BUILD_DIR) + "/guest/tests/test_ovld_disc.cue";
const std::string kShortExe = std::string(KV_BUILD_DIR) + "/guest/tests/test_ovlds.exe";
const std::string kShortDisc = std::string(KV_BUILD_DIR) + "/guest/tests/test_ovlds_disc.cue";
constexpr const char kDone[] = "test ovld: done";

// game.toml in dir (with the seeds file it names) for the program exe on
// disc, runtime lines added.
void write_game_toml(const fs::path& dir, const std::string& exe, const std::string& disc,
                     const std::string& runtime) {
  kvtest::write_text(dir / "seeds.txt", "0x80010000\n");
  kvtest::write_text(dir / "game.toml", "[game]\nname = \"Kestrovan Overlay Test\"\nid = \"KVOVLD\"\nexe = \"" + exe +
                                            "\"\ndisc = \"" + disc + "\"\n\n[recompiler]\nseeds = \"seeds.txt\"\n\n[runtime]\n" +
                                            runtime);
}

struct HeadlessRun {
  std::string out;
  int exit_code = -1;
  unsigned long long native_at_stop = 0;  // native dispatches when the phase was ended
};

// The first unsigned number after "key": in a debug server reply, or -1.
long long reply_number(const std::string& reply, const std::string& key) {
  const size_t at = reply.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(reply.c_str() + at + key.size() + 3);
}

// Runs program in dir until the guest is done, then stops it as a user
// would (SIGTERM) and collects the rest of its output up to its exit. With
// `debug_port`, the program serves its debug server there and, once it
// counts `native_calls` native dispatches of the routine, the stop word ends
// the batch phase.
HeadlessRun run_headless(const std::string& program, const fs::path& dir, const std::vector<std::string>& env,
                         uint16_t debug_port = 0, unsigned long long native_calls = 0) {
  platform::SpawnOptions opts;
  opts.working_dir = dir.string();
  opts.extra_env = env;
  platform::ChildProcess child;
  HeadlessRun r;
  std::vector<std::string> args = {program, "--headless", "--game", (dir / "game.toml").string(), "--bios", kBios};
  if (debug_port) args.insert(args.end(), {"--debug-port", std::to_string(debug_port)});
  if (!platform::spawn_process(args, opts, &child)) return r;
  std::atomic<bool> done{false};
  std::thread stopper;
  if (debug_port)
    stopper = std::thread([&] {
      while (!done) {
        const long long native = reply_number(
            kvtest::request(debug_port, "{\"cmd\":\"overlay_loader_status\"}\n", 2000), "dispatch_native");
        if (native >= 0 && static_cast<unsigned long long>(native) >= native_calls) {
          char req[96];
          std::snprintf(req, sizeof req, "{\"cmd\":\"write_ram\",\"addr\":\"0x%08X\",\"val\":\"0x1\"}\n",
                        OVLD_STOP_ADDR);
          if (kvtest::request(debug_port, req, 2000).find("\"ok\":true") != std::string::npos) {
            r.native_at_stop = static_cast<unsigned long long>(native);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  r.out = kvtest::read_until(child.output_fd, kDone, 300.0);
  // The rest of the done line, when it has not come with it.
  if (const size_t at = r.out.find(kDone); at != std::string::npos && r.out.find('\n', at) == std::string::npos)
    r.out += kvtest::read_until(child.output_fd, "\n", 5.0);
  done = true;
  if (stopper.joinable()) stopper.join();
  ::kill(child.pid, SIGTERM);
  r.out += kvtest::read_until(child.output_fd, "\x01 never printed", 60.0);
  r.exit_code = platform::wait_process(&child);
  ::close(child.output_fd);
  return r;
}

// The words the program printed, in order.
std::vector<std::string> words_of(const std::string& out) {
  std::vector<std::string> w;
  const std::regex line("test ovld: word [0-9]+ = ([0-9a-f]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    w.push_back((*it)[1]);
  return w;
}

unsigned long long report_number(const std::string& report, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("\"" + key + "\": ([0-9]+)"))) return ~0ull;
  return std::stoull(m[1]);
}

TEST(OverlayHeadless, RoutineCapturedCompiledAndRunNativelyWithTheSameResults) {
  TempDir plain_dir;
  write_game_toml(plain_dir.path(), kShortExe, kShortDisc, "");
  const HeadlessRun plain = run_headless(kProgram, plain_dir.path(), {});
  ASSERT_NE(plain.out.find(kDone), std::string::npos) << plain.out;
  const std::vector<std::string> want = words_of(plain.out);
  ASSERT_EQ(want.size(), 5u) << plain.out;
  // The routine's values as it computes them: a batch from 1, then the
  // calls after the rewrite.
  uint32_t v = 1;
  for (uint32_t i = 0; i < OVL_CHECKPOINT; ++i) v = i * 2 + v + OVL_ADD_BEFORE;
  const uint32_t first = v;
  for (uint32_t i = 0; i < OVL_CALLS_AFTER; ++i) v = i * 2 + v + OVL_ADD_AFTER;
  char hex[2][16];
  std::snprintf(hex[0], sizeof hex[0], "%x", first);
  std::snprintf(hex[1], sizeof hex[1], "%x", v);
  EXPECT_EQ(want, (std::vector<std::string>{"1", hex[0], "0", "1", hex[1]}))
      << "one sector read, the batch value, no batch differed, batches ran, the value after the rewrite";
  EXPECT_EQ(report_number(kvtest::read_text(plain_dir / "psx_last_run_report.json"), "disp_native"), 0u);

  // The cache and the store sit next to the executable: a copy of it in
  // the run's own folder keeps them there.
  TempDir dir;
  const fs::path program = dir / "kestrovan";
  fs::copy_file(kProgram, program);
  fs::create_directories(dir / "bios");
  fs::copy_file(kBios, dir / "bios" / "openbios.bin");  // the shipped BIOS is looked up beside it
  const fs::path cache = dir / "cache";
  const fs::path store = dir / "overlay_captures.json";
  const std::string q = "\"";
  const std::string cmd = q + KV_PYTHON3 + q + " " + q + KV_FAKE_TOOLCHAIN + q + " --captures " + q + store.string() +
                          q + " --game-toml " + q + (dir / "game.toml").string() + q + " --recompiler " + q +
                          KV_FAKE_TOOLCHAIN + q + " --runtime-include " + q + KV_SOURCE_DIR + q + " --out-dir " + q +
                          cache.string() + q + " --compiler gcc";
  write_game_toml(dir.path(), kExe, kDisc, "overlay_cache = true\noverlay_autocompile_cmd = '" + cmd + "'\n");
  const KestrovanV4::GameConfig config = KestrovanV4::load_game_config(dir / "game.toml");
  char fingerprint[16], config_hash[16];
  std::snprintf(fingerprint, sizeof fingerprint, "%08x", PSX_CODEGEN_FINGERPRINT);
  std::snprintf(config_hash, sizeof config_hash, "%08x", KestrovanV4::overlay_codegen_config_hash(config));
  // The phase ends once two whole batches' worth of calls ran natively:
  // at least one batch compared natively against the first.
  const HeadlessRun r = run_headless(
      program.string(), dir.path(),
      // The debug port only asks for the loader's counts and writes the stop
      // word: no picture ring (a frame's picture and VRAM copied every frame).
      {"PSX_DISPLAY_RING=0", "KV_FAKE_TOOLCHAIN_MODE=ok", "KV_FAKE_TOOLCHAIN_EXPORTED_ONLY=1",
       std::string("KV_FAKE_TOOLCHAIN_SOURCE=") + KV_SOURCE_DIR + "/tests/overlay/fixtures/routine_module.c",
       std::string("KV_FAKE_TOOLCHAIN_FINGERPRINT=") + fingerprint,
       std::string("KV_FAKE_TOOLCHAIN_CONFIG_HASH=") + config_hash},
      kvtest::free_loopback_port(), 2 * OVL_CHECKPOINT);
  ASSERT_NE(r.out.find(kDone), std::string::npos) << r.out;
  EXPECT_GE(r.native_at_stop, 2 * OVL_CHECKPOINT) << "the phase ended before the routine ran natively\n" << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("kestrovan: additive overlay capture store = " + store.string() + " (+ .d history)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kestrovan: overlay autocompile enabled (gcc); cache=" + cache.string() +
                       "; captures=" + store.string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(words_of(r.out), want) << "the results differ from the run without overlays\n" << r.out;

  // A capture taken by the tick while the routine ran holds its window
  // with the routine's entry (the store itself keeps the newest capture,
  // taken after the phase). The module built from it is in the cache.
  ASSERT_TRUE(fs::exists(store)) << r.out;
  char window[48], entry[16];
  std::snprintf(window, sizeof window, "\"load_addr\": \"0x%08X\"", OVL_ROUTINE_ADDR);
  std::snprintf(entry, sizeof entry, "\"0x%08X\"", OVL_ROUTINE_ADDR);
  int routine_captures = 0;
  for (const auto& e : fs::directory_iterator(store.string() + ".d")) {
    const std::string text = kvtest::read_text(e.path());
    const size_t at = text.find(window);
    if (at != std::string::npos && text.find(entry, at) != std::string::npos) ++routine_captures;
  }
  EXPECT_GE(routine_captures, 1) << "no capture holds the routine";
  char module_prefix[16];
  std::snprintf(module_prefix, sizeof module_prefix, "%08x_", OVL_ROUTINE_ADDR & 0x1FFFFFFFu);
  int modules = 0;
  if (fs::exists(cache))
    for (const auto& e : fs::recursive_directory_iterator(cache))
      if (e.path().extension() == ".so" && e.path().filename().string().rfind(module_prefix, 0) == 0) ++modules;
  EXPECT_EQ(modules, 1) << r.out;

  ASSERT_EQ(kvtest::json_problem((dir / "psx_last_run_report.json").string()), "");
  const std::string report = kvtest::read_text(dir / "psx_last_run_report.json");
  EXPECT_NE(report.find("\"reason\": \"atexit\""), std::string::npos) << report;
  const unsigned long long native = report_number(report, "disp_native");
  EXPECT_NE(native, ~0ull) << report;
  EXPECT_GT(native, 0u) << "the routine never ran natively\n" << r.out;
}

}  // namespace
