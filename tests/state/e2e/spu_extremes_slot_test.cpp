// The program's own save state of the SPU at its widest loads again: the
// SPU test program saturates the reverb (its output +0x8000 on both sides,
// at output volume 0x8000) with 24 voices sent to it at full volume;
// `kestrovan --headless` saves slot 3 at frame 200 (PSX_SAVE_SLOT_AT), well
// after the program says it is there, and a fresh start with
// PSX_LOAD_SLOT=3 loads the slot and resumes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {

const std::string& kProgram = kvtest::shared_program();
const std::string kBios = (std::filesystem::path(kProgram).parent_path() / "bios/openbios.bin").string();
const std::string kGuest = std::string(KV_BUILD_DIR) + "/guest/tests/";

// Runs the SPU test program with `env` until a line holding `until` shows,
// then ends it; everything it printed.
std::string run_until(const kvtest::TempDir& dir, const std::string& env, const std::string& until) {
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  opts.extra_env = {env};
  platform::ChildProcess child;
  if (!platform::spawn_process({kProgram, "--headless", "--memcard-dir", (dir / "cards").string(), "--game",
                                kGuest + "test_spu.toml", "--disc", kGuest + "test_spu_disc.cue", "--bios", kBios},
                               opts, &child))
    return "(not started)";
  std::string out = kvtest::read_until(child.output_fd, until, 120.0);
  const size_t at = out.find(until);
  if (at != std::string::npos && out.find('\n', at) == std::string::npos)
    out += kvtest::read_until(child.output_fd, "\n", 10.0);  // the rest of its line
  platform::terminate_process_group(&child);
  ::close(child.output_fd);
  return out;
}

TEST(SpuExtremesSlotE2e, ASlotSavedWithTheReverbSaturatedLoadsAgain) {
  kvtest::TempDir dir;
  const std::string saved = run_until(dir, "PSX_SAVE_SLOT_AT=200:3", "savestate: SAVED slot 3 ");
  const size_t there = saved.find("kestrovan guest: test spu: at the extremes\n");
  const size_t at = saved.find("savestate: SAVED slot 3 ");
  ASSERT_NE(at, std::string::npos) << saved;
  ASSERT_LT(there, at) << saved;

  const std::string loaded = run_until(dir, "PSX_LOAD_SLOT=3", "savestate: LOAD");
  EXPECT_NE(loaded.find("savestate: LOADED slot 3 -> resuming pc=0x"), std::string::npos) << loaded;
  EXPECT_EQ(loaded.find("LOAD FAILED"), std::string::npos) << loaded;
  EXPECT_EQ(loaded.find("refused by its device"), std::string::npos) << loaded;
}

}  // namespace
