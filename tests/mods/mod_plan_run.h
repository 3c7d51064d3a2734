// A mods root in a temporary folder whose packages and state.toml a test
// writes, then initialised and committed as the start-up does; the
// process-wide runtime is left uninitialised afterwards.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mods/mod_runtime.h"
#include "support/temp_dir.h"

namespace kvtest {

class ModPlanRun : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path mods_ = dir_ / "mods";

  void TearDown() override {
    write_text(dir_ / "broken/state.toml", "[[package]\n");
    std::string error;
    KestrovanV4::mod_runtime_initialize(dir_ / "broken", "", 0, "", error);
  }
  // A feature-style package for any game; `body` holds its features, options,
  // resources and plugins.
  void add_package(const std::string& id, const std::string& body) {
    write_text(mods_ / ("packages/" + id + "/1.0.0/manifest.toml"),
               "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n"
               "[[target]]\ngame_id = \"*\"\n" + body);
  }
  // One [[feature]] entry of state.toml; `extra` holds its [feature.values]
  // or [feature.resources] tables.
  static std::string feature_state(const std::string& package, const std::string& feature,
                                   const std::string& extra = "") {
    return "\n[[feature]]\npackage_id = \"" + package + "\"\nid = \"" + feature + "\"\nenabled = true\n" + extra;
  }
  void write_state(const std::string& features) { write_text(mods_ / "state.toml", "format_version = 2\n" + features); }
  // Initialises the runtime for game "G" and commits without a disc; "" on
  // success, else the error.
  std::string commit() {
    std::string error;
    if (!KestrovanV4::mod_runtime_initialize(mods_, "G", 0x80010000, "", error)) return "init: " + error;
    if (!KestrovanV4::mod_runtime_commit("", error)) return error.empty() ? "<empty>" : error;
    return "";
  }
};

}  // namespace kvtest
