/*
 * Checks where the window icon is looked for, relative to the executable, and what happens when it
 * is applied to an SDL window. Each test puts files around a pretend bin folder and asks for the
 * path. The first answer is kept, even when nothing was found, so a new search needs a reset
 * first.
 */
#include "frontend/psx_window_icon.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <string>

#include "platform/exe_path.h"
#include "tests/support/temp_dir.h"

using namespace kvtest;

namespace {

struct IconFixture : testing::Test {
  TempDir dir;
  void SetUp() override {
    psx_window_icon_reset_for_test();
    std::filesystem::create_directories(dir / "bin");
    platform::set_executable_path_for_test(dir / "bin/kestrovan");
  }
  // The kept path may point into the temporary tree, so it is dropped before another test asks.
  void TearDown() override {
    platform::reset_executable_path();
    psx_window_icon_reset_for_test();
  }
};

TEST_F(IconFixture, AssetsFolderWinsOverTheOneBesideTheExecutable) {
  write_text(dir / "bin/kestrovan.png", "beside");
  write_text(dir / "bin/assets/kestrovan.png", "assets");
  write_text(dir / "assets/kestrovan.png", "parent");
  EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), (dir / "bin/assets/kestrovan.png").string());
}

TEST_F(IconFixture, CandidatesInOrderThenNoneFoundIsKeptWithoutSearchingAgain) {
  write_text(dir / "assets/kestrovan.png", "parent");
  EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), (dir / "bin/../assets/kestrovan.png").string());

  psx_window_icon_reset_for_test();
  std::filesystem::remove(dir / "assets/kestrovan.png");
  // A name that merely begins with the icon's name must not match.
  std::filesystem::create_directories(dir / "bin/kestrovan.png.d");
  EXPECT_STREQ(psx_window_icon_path(nullptr), "");
  write_text(dir / "bin/kestrovan.png", "appears later");
  EXPECT_STREQ(psx_window_icon_path(nullptr), "");
  // The count starts again at the reset above, so 1 means that the second call reused the empty
  // answer.
  EXPECT_EQ(psx_window_icon_search_count(), 1);
}

TEST_F(IconFixture, ADirectoryOfThatNameIsNoIcon) {
  // The directory takes the first-choice place, so the search must go on to the next candidate.
  std::filesystem::create_directories(dir / "bin/assets/kestrovan.png");
  write_text(dir / "bin/kestrovan.png", "beside");
  EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), (dir / "bin/kestrovan.png").string());
}

TEST_F(IconFixture, UnusableFilesLeaveTheWindowAlone) {
  // A zero-byte file and a file that is no PNG are found but silently ignored;
  // a null window is never touched.
  psx_apply_window_icon(nullptr, nullptr);
  // SDL's dummy driver needs no display, and it must be chosen before the video subsystem starts.
  ASSERT_EQ(SDL_setenv("SDL_VIDEODRIVER", "dummy", 1), 0);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* w = SDL_CreateWindow("t", 0, 0, 64, 64, 0);
  ASSERT_NE(w, nullptr) << SDL_GetError();
  write_text(dir / "bin/assets/kestrovan.png", "");
  psx_apply_window_icon(w, nullptr);
  psx_window_icon_reset_for_test();
  write_text(dir / "bin/assets/kestrovan.png", "not a png at all");
  psx_apply_window_icon(w, nullptr);
  SDL_DestroyWindow(w);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
