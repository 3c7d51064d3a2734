// The BIOS backend registry and activation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/psx_bios_backend.h"
#include "core/psx_dispatch.h"

namespace {

// Images built here share addresses and size and differ in id, checksum and bundled flag; fields
// not set below stay zero through the value initialisation.
PsxBiosImage image(const char* id, uint32_t bundled, uint32_t crc) {
  PsxBiosImage im{};
  im.kbless_ram_lo = 0x500;
  im.kbless_ram_hi = 0x4BA0;
  im.kbless_rom_off = 0x1E4D4;
  im.shell_entry_phys = 0x30000;
  im.size = 0x80000;
  im.crc32 = crc;
  im.image_id = id;
  im.bundled = bundled;
  return im;
}

// The registry, its count, the active backend and the image are globals, so they are saved before
// each test and put back after it. The hook is not saved but cleared to null.
class BiosRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_registry_ = psx_bios_registry;
    saved_count_ = psx_bios_registry_count;
    saved_active_ = psx_bios_active;
    saved_image_ = psx_bios_image;
  }
  void TearDown() override {
    psx_bios_registry = saved_registry_;
    psx_bios_registry_count = saved_count_;
    psx_bios_active = saved_active_;
    psx_bios_image = saved_image_;
    g_psx_bios_hle_hook = nullptr;
  }
  void use(std::initializer_list<const PsxBiosBackend*> rows) {
    // The registry is a bare pointer, so the row list is copied into rows_ to outlive the caller's
    // braces; a second call replaces the first list.
    rows_.assign(rows);
    psx_bios_registry = rows_.data();
    psx_bios_registry_count = uint32_t(rows_.size());
  }

  PsxBiosImage own_ = image("OPENBIOS", 1, 0x11111111);
  PsxBiosImage user_ = image("SCPH1001", 0, 0x22222222);
  PsxBiosImage no_id_ = image(nullptr, 0, 0x33333333);
  PsxKernelBody bodies_[2] = {{0x500, 0x500, 0x540}, {0x540, 0x540, 0x5C4}};
  PsxBiosBackend b_own_ = {&own_, nullptr, nullptr, bodies_, 2};
  PsxBiosBackend b_user_ = {&user_, nullptr, nullptr, nullptr, 0};
  PsxBiosBackend b_no_id_ = {&no_id_, nullptr, nullptr, nullptr, 0};
  PsxBiosBackend b_no_image_ = {nullptr, nullptr, nullptr, nullptr, 0};

 private:
  std::vector<const PsxBiosBackend*> rows_;
  const PsxBiosBackend* const* saved_registry_ = nullptr;
  uint32_t saved_count_ = 0;
  const PsxBiosBackend* saved_active_ = nullptr;
  PsxBiosImage saved_image_{};
};

}  // namespace

TEST_F(BiosRegistryTest, FindMatchesImageIdExactlyAndSkipsIncompleteRows) {
  // The incomplete rows come first, so the search must step over a null row, a null image and a
  // null id before it reaches a match.
  use({nullptr, &b_no_image_, &b_no_id_, &b_user_, &b_own_});
  EXPECT_EQ(psx_bios_find("OPENBIOS"), &b_own_);
  EXPECT_EQ(psx_bios_find("SCPH1001"), &b_user_);
  EXPECT_EQ(psx_bios_find("openbios"), nullptr);
  EXPECT_EQ(psx_bios_find("OPENBIOS "), nullptr);
  EXPECT_EQ(psx_bios_find(""), nullptr);
  EXPECT_EQ(psx_bios_find(nullptr), nullptr);
  use({});
  EXPECT_EQ(psx_bios_find("OPENBIOS"), nullptr);
}

// A complete row counts as selectable when its bundled flag is 0, so the own image alone gives 0
// and both together give 1, with the bundled one found even in second place.
TEST_F(BiosRegistryTest, BundledAndSelectable) {
  struct Case {
    const char* name;
    std::vector<const PsxBiosBackend*> rows;
    const PsxBiosBackend* bundled;
    int selectable;
  } cases[] = {
      {"empty", {}, nullptr, 0},
      {"own image only", {&b_own_}, &b_own_, 0},
      {"user image only", {&b_user_}, nullptr, 1},
      {"both, user first", {&b_user_, &b_own_}, &b_own_, 1},
      {"incomplete rows only", {nullptr, &b_no_image_}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Points straight into the case's own vector, which lives until the test body ends.
    psx_bios_registry = c.rows.data();
    psx_bios_registry_count = uint32_t(c.rows.size());
    EXPECT_EQ(psx_bios_bundled(), c.bundled);
    EXPECT_EQ(psx_bios_has_selectable(), c.selectable);
  }
}

TEST_F(BiosRegistryTest, ActivateCopiesTheImageAndInstallsTheKernelBodies) {
  g_psx_bios_hle_hook = [](CPUState*, uint32_t) { return 1; };
  // 0x100000002 is 2^32 + 2, so keeping the low 32 bits gives 2, the real length of bodies_.
  b_own_.kernel_body_count = 0x100000002ull;  // the count is kept as 32 bits
  ASSERT_EQ(psx_bios_activate(&b_own_), 1);
  EXPECT_EQ(psx_bios_active, &b_own_);
  EXPECT_EQ(std::memcmp(&psx_bios_image, &own_, sizeof own_), 0);
  EXPECT_EQ(psx_bios_kernel_bodies, bodies_);
  EXPECT_EQ(psx_bios_kernel_body_count, 2u);
  EXPECT_EQ(g_psx_bios_hle_hook, nullptr) << "activation switches BIOS HLE off";

  // A copy: later changes to the module's record do not reach it.
  own_.crc32 = 0;
  EXPECT_EQ(psx_bios_image.crc32, 0x11111111u);
}

TEST_F(BiosRegistryTest, ActivateRefusesNullAndKeepsThePreviousBackend) {
  // A backend is activated first so that the refusals have something to leave in place.
  ASSERT_EQ(psx_bios_activate(&b_own_), 1);
  EXPECT_EQ(psx_bios_activate(nullptr), 0);
  EXPECT_EQ(psx_bios_activate(&b_no_image_), 0);
  EXPECT_EQ(psx_bios_active, &b_own_);
  EXPECT_EQ(psx_bios_image.crc32, 0x11111111u);
  EXPECT_EQ(psx_bios_kernel_bodies, bodies_);

  // This backend has no kernel bodies. Activating it must replace the table and the count too, or
  // the previous backend's two bodies would stay registered for a different image.
  ASSERT_EQ(psx_bios_activate(&b_user_), 1);
  EXPECT_EQ(psx_bios_active, &b_user_);
  EXPECT_EQ(psx_bios_kernel_bodies, nullptr);
  EXPECT_EQ(psx_bios_kernel_body_count, 0u);
}
