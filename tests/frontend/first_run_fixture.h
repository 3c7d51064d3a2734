// Shared set-up of the first-run selection tests: a private BIOS registry,
// an executable placed in a temporary tree, a message recorder and a
// scripted picker with a queue of answers.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/psx_bios_backend.h"
#include "frontend/bios_selection.h"
#include "frontend/startup.h"
#include "platform/dialog.h"
#include "platform/exe_path.h"
#include "support/temp_dir.h"

namespace kvtest {

struct Box {
  platform::MessageKind kind;
  std::string title, text;
};

struct Pick {
  std::string title;
  std::vector<platform::FileFilter> filters;
};

// 524,288 bytes (or `size`) of a pattern that differs per seed.
inline std::string bios_bytes(uint32_t seed, size_t size = 524288) {
  // The generator is stepped once per byte, so the same seed and size give the same bytes in each
  // run. Multiplying by an odd constant is one-to-one modulo 2^32, so two different seeds cannot
  // start from the same state.
  std::string b(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : b) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of a generator modulo a power of two repeat after
    // a short cycle.
    c = static_cast<char>(x >> 24);
  }
  return b;
}

inline uint32_t crc_of(const std::string& b) {
  return crc32_compute(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// SetUp saves the registry globals before set_registry({}) overwrites them, and the two dialog
// hooks write into boxes and picks through `this`. TearDown must undo both, or the globals and
// hooks would point into a destroyed fixture.
class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_registry_ = psx_bios_registry;
    saved_count_ = psx_bios_registry_count;
    saved_active_ = psx_bios_active;
    exe_dir = tree.path() / "app/bin";
    std::filesystem::create_directories(exe_dir);
    platform::set_executable_path_for_test(exe_dir / "kestrovan");
    platform::dialog_set_recorder([this](platform::MessageKind k, const std::string& t, const std::string& x) {
      boxes.push_back({k, t, x});
    });
    platform::dialog_set_picker([this](const std::string& title, const std::vector<platform::FileFilter>& filters,
                                       std::filesystem::path* out) {
      // The request is recorded before any answer is looked at, so cancelled calls count too. An
      // exhausted queue and an empty answer both return false and leave *out unwritten.
      picks.push_back({title, filters});
      if (answers.empty()) return false;
      const std::string a = answers.front();
      answers.pop_front();
      if (a.empty()) return false;  // cancelled
      *out = a;
      return true;
    });
    set_registry({});
  }
  void TearDown() override {
    psx_bios_registry = saved_registry_;
    psx_bios_registry_count = saved_count_;
    psx_bios_active = saved_active_;
    platform::reset_executable_path();
    platform::dialog_set_recorder({});
    platform::dialog_set_picker({});
    g_headless = 0;
    s_openbios_allowed = true;
    s_bundled_bios_rel = "bios/openbios.bin";
    s_picker_game_name = "Kestrovan";
  }

  // An image record for `bytes`; `bundled` marks a shipped image.
  PsxBiosImage& image(const std::string& id, const std::string& bytes, bool bundled) {
    // The record keeps a pointer into the stored string. Appending to a deque does not move its
    // elements, whereas a growing vector would move short strings and leave image_id dangling.
    ids_.push_back(id);
    PsxBiosImage im{};
    im.size = static_cast<uint32_t>(bytes.size());
    im.crc32 = crc_of(bytes);
    im.image_id = ids_.back().c_str();
    im.bundled = bundled ? 1 : 0;
    images_.push_back(im);
    return images_.back();
  }
  const PsxBiosBackend* backend(const PsxBiosImage& im) {
    // The address of `im` is stored, so pass the reference that image() returned, not a copy that
    // dies earlier.
    backends_.push_back({&im, nullptr, nullptr, nullptr, 0});
    return &backends_.back();
  }
  void set_registry(std::vector<const PsxBiosBackend*> rows) {
    // rows_ must hold the array, because the registry global points straight at its data.
    rows_ = std::move(rows);
    psx_bios_registry = rows_.data();
    psx_bios_registry_count = static_cast<uint32_t>(rows_.size());
    psx_bios_active = nullptr;
  }
  const char* argv0() const { return "kestrovan"; }

  TempDir tree;
  std::filesystem::path exe_dir;
  std::vector<Box> boxes;
  std::vector<Pick> picks;
  std::deque<std::string> answers;

 private:
  const PsxBiosBackend* const* saved_registry_ = nullptr;
  uint32_t saved_count_ = 0;
  const PsxBiosBackend* saved_active_ = nullptr;
  std::deque<std::string> ids_;
  std::deque<PsxBiosImage> images_;
  std::deque<PsxBiosBackend> backends_;
  std::vector<const PsxBiosBackend*> rows_;
};

}  // namespace kvtest
