// The package store: scanning packages/<id>/<version>/manifest.toml and
// removing one installed version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "mods/mod_package.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

// Each test fills a store of its own under a temporary root; the manager sees a package only after
// a scan.
class ModStore : public ::testing::Test {
 protected:
  kvtest::TempDir root_;
  ModPackageManager manager_{root_.path()};

  // Writes one manifest and returns its version folder. An empty id or version means the folder's
  // own name, so passing one makes path and manifest disagree. The body comes before [[target]] so
  // that it may hold top-level keys such as resolver.
  fs::path add(const std::string& folder_id, const std::string& folder_version, const std::string& body = "",
               const std::string& id = "", const std::string& version = "") {
    const fs::path dir = root_ / ("packages/" + folder_id + "/" + folder_version);
    kvtest::write_text(dir / "manifest.toml",
                       "format_version = 5\nid = \"" + (id.empty() ? folder_id : id) + "\"\nversion = \"" +
                           (version.empty() ? folder_version : version) + "\"\nname = \"N\"\n" + body +
                           "\n[[target]]\ngame_id = \"G\"\n");
    return dir;
  }
  // Empty means success. The result "untouched" would show a scan that failed without giving a
  // reason.
  std::string scan_error() {
    std::string error = "untouched";
    return manager_.scan(&error) ? "" : error;
  }
};

// Makes a package active without any selection, which the removal test relies on.
const char* kOnByDefault = "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";

TEST_F(ModStore, NoPackagesFolderIsAnEmptyStore) {
  std::string error = "untouched";
  EXPECT_TRUE(manager_.scan(&error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(manager_.installed().empty());
}

// Stray files and a version folder without a manifest are passed over in silence. A manifest that
// cannot be used costs a warning and its own package, while the scan still succeeds.
TEST_F(ModStore, ScanSkipsWhatIsNotAPackageAndWarnsOnBadManifests) {
  add("hud", "1.9.0");
  add("hud", "1.10.0");
  kvtest::write_text(root_ / "packages/loose.txt", "x");
  kvtest::write_text(root_ / "packages/hud/notes.txt", "x");
  fs::create_directories(root_ / "packages/empty/1.0.0");
  add("bad", "1.0.0", "resolver = \"builtin\"\n");
  kvtest::write_text(root_ / "packages/worse/1.0.0/manifest.toml", "format_version = 5\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan_error(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string prefix = "kestrovan: WARNING: skipping mod package: ";
  EXPECT_NE(err.find(prefix + (root_ / "packages/bad/1.0.0/manifest.toml").string() +
                     ": resolver must be declarative or builtin:<id>\n"),
            std::string::npos)
      << err;
  // The parser's own message is cut to its first line.
  EXPECT_NE(err.find(prefix + (root_ / "packages/worse/1.0.0/manifest.toml").string() + ": "), std::string::npos)
      << err;
  // Two lines for two bad manifests, which also proves that loose.txt, notes.txt and the empty
  // folder caused none.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  ASSERT_EQ(manager_.installed().size(), 1u);
  const auto& versions = manager_.installed().at("hud");
  ASSERT_EQ(versions.size(), 2u);
  // At the third character '1' sorts before '9', so "1.10.0" comes first.
  EXPECT_EQ(versions.begin()->first, "1.10.0");  // byte order, not version order
  EXPECT_EQ(versions.at("1.9.0").directory, root_ / "packages/hud/1.9.0");

  ASSERT_TRUE(manager_.set_enabled("hud", true, nullptr));
  EXPECT_EQ(scan_error(), "");  // scanning again: same map, selections kept
  EXPECT_EQ(manager_.installed().at("hud").size(), 2u);
  EXPECT_TRUE(manager_.selections().at("hud").enabled);
}

// Unlike a bad manifest, a mismatch fails the whole scan. "Hud" against "hud" shows that letter
// case counts.
TEST_F(ModStore, FolderNamesMustMatchTheManifestExactly) {
  const fs::path dir = add("Hud", "1.0.0", "", "hud");
  EXPECT_EQ(scan_error(), "package path does not match manifest id/version: " + (dir / "manifest.toml").string());
  // The first mismatch has to go, or it would fail the second scan too.
  fs::remove_all(root_ / "packages");
  const fs::path dir2 = add("hud", "1.0.0", "", "", "1.0.1");
  EXPECT_EQ(scan_error(), "package path does not match manifest id/version: " + (dir2 / "manifest.toml").string());
}

TEST_F(ModStore, UnreadablePackagesFolderFailsTheScan) {
  // A packages "folder" that is a file, and one whose status cannot be read
  // (a link to itself): neither may pass as an empty store.
  kvtest::write_text(root_ / "packages", "not a folder");
  EXPECT_EQ(scan_error().rfind("cannot scan packages: ", 0), 0u);
  fs::remove(root_ / "packages");
  // A relative target is resolved from the link's own folder, so this link leads back to itself
  // and its status ends in an error instead of "not found".
  fs::create_symlink("packages", root_ / "packages");
  EXPECT_EQ(scan_error().rfind("cannot scan packages: ", 0), 0u);
}

// No version of base is selected, and 3.0.0 is the active one. The constraint ^1.0.0 of app covers
// 1.0.0 and also 1.5.0, so the requirement is checked before the question whether that version is
// installed. 4.0.0 lies outside it and gets the other message.
TEST_F(ModStore, RemoveVersionRefusals) {
  add("base", "1.0.0", kOnByDefault);
  add("base", "2.0.0", kOnByDefault);
  add("base", "3.0.0", kOnByDefault);
  add("app", "1.0.0", std::string("[[dependency]]\nid = \"base\"\nversion = \"^1.0.0\"\n") + kOnByDefault);
  add("off", "1.0.0", "[[dependency]]\nid = \"base\"\nversion = \"*\"\n");  // legacy, switched off
  ASSERT_EQ(scan_error(), "");

  struct Case {
    const char* id;
    const char* version;
    const char* error;
  };
  const Case cases[] = {
      {"base", "3.0.0", "cannot remove an active package version"},
      {"base", "1.0.0", "cannot remove a version required by app"},
      {"base", "1.5.0", "cannot remove a version required by app"},  // not installed, but accepted
      {"base", "4.0.0", "package version is not installed"},
      {"ghost", "1.0.0", "package version is not installed"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(manager_.remove_version(c.id, c.version, &error)) << c.id << " " << c.version;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(manager_.installed().at("base").size(), 3u);

  std::string error = "untouched";
  // 2.0.0 is neither active nor covered by ^1.0.0. The "*" of off would cover it, but a package
  // that is switched off holds nothing back.
  EXPECT_TRUE(manager_.remove_version("base", "2.0.0", &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(fs::exists(root_ / "packages/base/2.0.0"));
  // The package folder stays because two other versions still live in it.
  EXPECT_TRUE(fs::exists(root_ / "packages/base"));
  EXPECT_EQ(manager_.installed().at("base").size(), 2u);

  // Switched off, the last version goes; its selection stays.
  ASSERT_TRUE(manager_.set_feature_enabled("app", "f", false, nullptr));
  EXPECT_TRUE(manager_.remove_version("app", "1.0.0", nullptr));
  EXPECT_EQ(manager_.installed().count("app"), 0u);
  EXPECT_EQ(manager_.selections().count("app"), 1u);
}

TEST_F(ModStore, SetRootEmptiesBothMaps) {
  add("hud", "1.0.0");
  ASSERT_EQ(scan_error(), "");
  // Even switching a package off leaves a selection record, which gives set_root something to
  // clear.
  ASSERT_TRUE(manager_.set_enabled("hud", false, nullptr));
  ASSERT_EQ(manager_.selections().size(), 1u);
  // The new root does not exist on disk; it is taken over all the same, and both maps are empty
  // before another scan or load.
  manager_.set_root(root_ / "elsewhere");
  EXPECT_TRUE(manager_.installed().empty());
  EXPECT_TRUE(manager_.selections().empty());
  EXPECT_EQ(manager_.root(), root_ / "elsewhere");
}

}  // namespace
