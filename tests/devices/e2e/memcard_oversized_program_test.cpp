// The program on the demo with an oversized card image in its card folder:
// the demo's save cuts the file to a card only after the whole original is
// kept beside it as card1.mcd.bak.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devices/memcard.h"
#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

TEST(MemcardProgram, OversizedCardKeepsItsOriginalAsBak) {
  TempDir dir;
  const fs::path program = place_program(dir.path());
  const fs::path demo = fs::path(KV_BUILD_DIR) / "guest/demo";
  // A formatted card with 1000 bytes more behind it.
  std::string original(MEMCARD_SIZE, '\0');
  memcard_format(reinterpret_cast<uint8_t*>(original.data()));
  original += std::string(1000, '\xEE');
  write_text(dir / "cards/card1.mcd", original);

  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({program.string(), "--headless", "--memcard-dir", (dir / "cards").string(),
                                       "--game", (demo / "game.toml").string(), "--disc",
                                       (demo / "demo_disc.cue").string()},
                                      opts, &child));
  bool saved = false;
  const std::string out = read_until_demo_saves(child.output_fd, dir / "cards/card1.mcd", 120.0, saved);
  platform::terminate_process_group(&child);
  ASSERT_TRUE(saved) << out;
  EXPECT_EQ(fs::file_size(dir / "cards/card1.mcd"), MEMCARD_SIZE);
  ASSERT_TRUE(fs::exists(dir / "cards/card1.mcd.bak")) << out;
  EXPECT_TRUE(read_text(dir / "cards/card1.mcd.bak") == original) << "the .bak holds the whole original";
  EXPECT_NE(out.find("card1.mcd was rewritten as a 131072-byte card; the original is "), std::string::npos) << out;
}

}  // namespace
