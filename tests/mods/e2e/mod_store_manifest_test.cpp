// Manifests of a package store on the real file system, read back the way the
// store's scan walks it: packages/<id>/<version>/manifest.toml.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "mods/mod_file_utils.h"
#include "mods/mod_package.h"
#include "mods/mod_selection.h"
#include "mods/mod_version_choice.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

// The body goes in ahead of the [[target]] table, so a bare key such as resolver = "builtin" is
// still read as a top-level key. After that header TOML would make it part of the target.
std::string manifest(const std::string& id, const std::string& version, const std::string& body) {
  return "format_version = 5\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id + " package\"\n" +
         body + "\n[[target]]\ngame_id = \"DEMO00001\"\n";
}

TEST(ModStoreManifests, ReadBackFromAStoreOnDisk) {
  kvtest::TempDir root;
  const fs::path packages = root / "packages";
  struct Entry {
    std::string id, version, body;
  };
  // The three hud entries differ only in version text and features. "01.10.0" is there to tie with
  // "1.10.0", and "broken" is valid TOML whose resolver value is refused.
  const Entry entries[] = {
      {"hud", "1.9.0", ""},
      {"hud", "1.10.0", "[[feature]]\nid = \"wide\"\nname = \"Wide HUD\"\ndefault_enabled = true\n"},
      {"hud", "01.10.0", ""},
      {"font", "0.1.0-beta", "[[feature]]\nid = \"big\"\nname = \"Big\"\n[[feature]]\nid = \"crisp\"\nname = \"Crisp\"\n"},
      {"broken", "1.0.0", "resolver = \"builtin\""},
  };
  for (const Entry& e : entries) kvtest::write_text(packages / e.id / e.version / "manifest.toml", manifest(e.id, e.version, e.body));
  // Unlike "broken", this one fails as TOML: the array is never closed.
  kvtest::write_text(packages / "bad" / "1.0.0" / "manifest.toml", "format_version = [\n");

  ModInstalledMap installed;
  std::map<std::string, std::string> errors;
  for (const auto& id_dir : fs::directory_iterator(packages)) {
    for (const auto& version_dir : fs::directory_iterator(id_dir.path())) {
      const fs::path m = version_dir.path() / "manifest.toml";
      ModPackage p;
      std::string error;
      if (ModPackageManager::read_manifest(m, p, &error)) {
        EXPECT_EQ(p.directory, version_dir.path());
        // The keys come from the manifest, not from the folder names. The version stays as text,
        // so "1.10.0" and "01.10.0" are two entries although they compare equal.
        installed[p.id][p.version] = p;
      } else {
        // rfind from position 0 is a prefix test: each message starts with the manifest's path.
        // The path lies in a temporary folder, so it is cut off and only the reason is kept.
        EXPECT_EQ(error.rfind(m.string() + ": ", 0), 0u) << error;
        errors[id_dir.path().filename().string()] = error.substr(m.string().size() + 2);
      }
    }
  }
  // Checked before the lookups below, because operator[] would add an empty entry for a missing
  // key.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors["broken"], "resolver must be declarative or builtin:<id>");
  EXPECT_FALSE(errors["bad"].empty());
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed["hud"].size(), 3u);

  // The highest version: 1.10.0 and 01.10.0 compare equal, the first in byte
  // order ("01.10.0") wins.
  const ModPackage* hud = find_selected(installed, "hud", ModSelection{});
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->version, "01.10.0");
  // This version declares no [[feature]], yet features[0] exists: the reader gives such a package
  // one entry marked legacy.
  EXPECT_TRUE(hud->features[0].legacy);
  ModSelection pinned;
  pinned.version = "1.10.0";
  hud = find_selected(installed, "hud", pinned);
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->features[0].id, "wide");
  // The selection names no feature, so the manifest's default_enabled = true decides.
  EXPECT_TRUE(has_enabled_feature(*hud, pinned));
  pinned.version = "2.0.0";
  // A pinned version that is not installed gives null; there is no fall back to the highest one.
  EXPECT_EQ(find_selected(installed, "hud", pinned), nullptr);

  const ModPackage* font = find_selected(installed, "font", ModSelection{});
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->features.size(), 2u);
  // Neither font feature sets default_enabled, so an empty selection leaves both off.
  EXPECT_FALSE(has_enabled_feature(*font, ModSelection{}));
}

TEST(ModStoreManifests, OversizedPayloadIsRefusedUnread) {
  kvtest::TempDir root;
  const fs::path folder = root / "packages" / "big" / "1.0.0";
  kvtest::write_text(folder / "manifest.toml", manifest("big", "1.0.0", ""));
  ModPackage p;
  ASSERT_TRUE(ModPackageManager::read_manifest(folder / "manifest.toml", p, nullptr));

  // 256 MiB + 1 byte, sparse: nothing is allocated and nothing read.
  const fs::path payload = p.directory / "payload.bin";
  kvtest::write_text(payload, "");
  ASSERT_EQ(::truncate(payload.c_str(), static_cast<off_t>(kModReadFileLimit) + 1), 0);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(read_file(payload, out, &error));
  EXPECT_EQ(error, "archive is too large");
  // A capacity of zero shows that the size was checked before the buffer was grown, not after a
  // read.
  EXPECT_EQ(out.capacity(), 0u);

  const fs::path small = p.directory / "small.bin";
  kvtest::write_text(small, "payload");
  ASSERT_TRUE(read_file(small, out, &error));
  EXPECT_EQ(fingerprint_text(std::string(out.begin(), out.end())), fingerprint_text("payload"));
}

}  // namespace
