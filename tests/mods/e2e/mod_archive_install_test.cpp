// A package installed from a ZIP archive is found by a fresh scan of the same
// mods root and resolves, once selected, into the plan its manifest declares.
#include <gtest/gtest.h>

#include <string>

#include "mods/mod_file_utils.h"
#include "mods/mod_package.h"
#include "mods/mod_resolution.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

// Installs with one manager and does the rest with a second, so the package reaches the plan only
// through what the first left on disk. The second scans, enables the package, sets its option, and
// resolves for the game id the manifest targets.
TEST(ModArchiveInstall, InstalledArchiveScansAndResolves) {
  kvtest::TempDir dir;
  const fs::path zip = dir / "widescreen.zip";
  const std::string manifest =
      "format_version = 5\nid = \"widescreen\"\nversion = \"2.0.1\"\nname = \"Wide\"\n"
      "[[target]]\ngame_id = \"KVDEMO\"\n"
      "[[option]]\nid = \"width\"\nlabel = \"Width\"\ntype = \"integer\"\ndefault = 320\nmin = 256\nmax = 640\n"
      "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"4001\"\n"
      "replace_from = { option = \"width\", encoding = \"u16le\" }\n";
  // The second entry is named with a backslash; the last check expects it unpacked as readme.txt
  // inside a docs folder.
  ASSERT_TRUE(kvtest::make_zip(zip, {{"manifest.toml", manifest, ""}, {"docs\\readme.txt", "wider", ""}}));

  std::string id, version, error;
  {
    ModPackageManager installer(dir / "mods");
    ASSERT_TRUE(installer.install_archive(zip, &id, &version, &error)) << error;
  }
  EXPECT_EQ(id, "widescreen");
  EXPECT_EQ(version, "2.0.1");

  ModPackageManager manager(dir / "mods");
  ASSERT_TRUE(manager.scan(&error)) << error;
  ASSERT_TRUE(manager.set_enabled("widescreen", true, &error)) << error;
  ASSERT_TRUE(manager.set_option("widescreen", "width", "384", &error)) << error;
  ASSERT_TRUE(manager.save_state(&error)) << error;
  // The enabled flag and the width must survive both the save and the load to reach the plan.
  ASSERT_TRUE(manager.load_state(&error)) << error;

  const ModResolution plan = manager.resolve("KVDEMO", "", "");
  ASSERT_TRUE(plan.ok) << (plan.errors.empty() ? "" : plan.errors[0]);
  ASSERT_EQ(plan.writes.size(), 1u);
  // 384 is 0x0180, so u16le gives 80 01; the default 320 is 0x0140, the 40 01 the patch expects.
  EXPECT_EQ(plan.writes[0].replacement, (std::vector<uint8_t>{0x80, 0x01}));
  // The manifest declares no [[feature]], so its option and patch count under the feature name
  // "legacy".
  EXPECT_EQ(plan.fingerprint, fingerprint_text("source_disc=\n"
                                               "widescreen@2.0.1\n"
                                               "feature:legacy=enabled\n"
                                               "feature:legacy:width=384\n"
                                               "main_exe@80010000:4001>8001:widescreen:legacy\n"));
  EXPECT_EQ(plan.packages[0]->directory, dir / "mods/packages/widescreen/2.0.1");
  EXPECT_TRUE(fs::exists(dir / "mods/packages/widescreen/2.0.1/docs/readme.txt"));
}

}  // namespace
