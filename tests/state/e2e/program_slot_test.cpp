// The program itself resuming from a slot: slot 3 is taken on the demo
// machine at the game's entry (before the demo reads its disc and writes its
// card), written where the program looks for it, and `kestrovan --headless`
// started with PSX_LOAD_SLOT=3 loads it, says where it resumes, and runs on
// until the demo's save lands on card 1 in the memory-card folder.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/memory.h"
#include "core/psx_dispatch.h"
#include "frontend/startup.h"
#include "host/host_loop.h"
#include "platform/process.h"
#include "state/savestate.h"
#include "support/program_copy.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/demo_machine.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

const std::string& kProgram = kvtest::shared_program();
const std::string kBios = (std::filesystem::path(kProgram).parent_path() / "bios/openbios.bin").string();
constexpr int kSlot = 3;

// At the entry's own dispatch: the save of slot 3 is requested and polled
// there, then the run ends.
struct EntrySave {
  int (*next)(CPUState*, uint32_t) = nullptr;
  uint32_t entry_phys = 0;
  bool tried = false;
  bool saved = false;
  std::string log;
};
EntrySave* s_save = nullptr;

int entry_hook(CPUState* ctx, uint32_t phys) {
  EntrySave& e = *s_save;
  if (!e.tried && phys == e.entry_phys && g_psx_dispatch_depth == 1) {
    e.tried = true;
    testing::internal::CaptureStderr();
    if (savestate_request_save(kSlot)) savestate_poll(ctx, 0x80000000u | phys);
    e.log = testing::internal::GetCapturedStderr();
    e.saved = savestate_slot_exists(kSlot) == 1;
    psx_request_return_to_lobby();
  }
  return e.next(ctx, phys);
}

TEST(ProgramSlotE2e, PsxLoadSlot3ResumesTheDemoAndItsCardSaveLands) {
  TempDir dir;
  const fs::path cards = dir / "cards";
  std::string slot_path;
  uint32_t entry = 0;
  {
    // Slot 3 at the entry, under the folder the program uses for the BIOS
    // it ships.
    const int saved_headless = g_headless;
    g_headless = 1;
    savestate_reset();
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    testing::internal::CaptureStdout();
    savestate_configure(cards.c_str(), memory_get_bios_checksum(), m.entry(), "openbios", 0);
    testing::internal::GetCapturedStdout();
    char buf[600];
    ASSERT_EQ(savestate_slot_path(kSlot, buf, sizeof buf), 1);
    slot_path = buf;
    EntrySave e;
    entry = m.entry();
    e.entry_phys = entry & 0x1FFFFFFFu;
    s_save = &e;
    // The machine puts its own hook in at the run's start; ours goes in
    // front of it at the first vblank, long before the entry.
    m.host_frame = [&e] {
      if (g_psx_bios_hle_hook != entry_hook) {
        e.next = g_psx_bios_hle_hook;
        g_psx_bios_hle_hook = entry_hook;
      }
    };
    const std::string why = m.boot_to_entry();
    g_headless = saved_headless;
    savestate_reset();
    s_save = nullptr;
    ASSERT_TRUE(e.saved) << why << "\n" << e.log;
    EXPECT_NE(e.log.find("savestate: SAVED slot 3 @ pc="), std::string::npos) << e.log;
  }
  char name[64];
  std::snprintf(name, sizeof name, "state_%08X_slot03.pst", entry);
  ASSERT_EQ(slot_path, (cards / "openbios" / name).string());
  ASSERT_TRUE(fs::exists(slot_path));
  ASSERT_FALSE(fs::exists(cards / "card1.mcd"));

  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  opts.extra_env = {"PSX_LOAD_SLOT=3"};
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({kProgram, "--headless", "--memcard-dir", cards.string(), "--game",
                                       demo + "game.toml", "--disc", demo + "demo_disc.cue", "--bios", kBios},
                                      opts, &child));
  bool saved = false;
  const std::string out = read_until_demo_saves(child.output_fd, cards / "card1.mcd", 60.0, saved);
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << out;
  platform::terminate_process_group(&child);
  EXPECT_NE(out.find("kestrovan: PSX_LOAD_SLOT=3 staged"), std::string::npos) << out;
  const size_t loaded = out.find("savestate: LOADED slot 3 -> resuming pc=0x");
  ASSERT_NE(loaded, std::string::npos) << out;
  // It resumes where the slot was taken: the game's entry.
  char want[64];
  std::snprintf(want, sizeof want, "resuming pc=0x%08X ", 0x80000000u | (entry & 0x1FFFFFFFu));
  EXPECT_EQ(out.compare(loaded + std::strlen("savestate: LOADED slot 3 -> "), std::strlen(want), want), 0) << out.substr(loaded, 120);
  EXPECT_EQ(out.find("LOAD FAILED"), std::string::npos) << out;
  EXPECT_TRUE(saved) << out;
  EXPECT_EQ(out.find("FAIL-FAST"), std::string::npos) << out;
}

}  // namespace
