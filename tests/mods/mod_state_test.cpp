// state.toml: the selections read back and written in their fixed form.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_state.h"
#include "support/flush_record.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

// Each test gets its own temporary root and a manager working on it, so no state.toml or package
// carries over from one test to the next.
class ModState : public ::testing::Test {
 protected:
  kvtest::TempDir root_;
  // Must stay below root_: members are built in the order they are declared, and this one needs
  // the path of the finished folder.
  ModPackageManager manager_{root_.path()};

  fs::path state() const { return root_ / "state.toml"; }
  // Loads `text`; empty on success, else the reason after "<path>: ".
  std::string load(const std::string& text) {
    kvtest::write_text(state(), text);
    // The marker shows whether a successful load left the caller's error string alone.
    std::string error = "untouched";
    if (manager_.load_state(&error)) {
      EXPECT_EQ(error, "untouched");
      return "";
    }
    // rfind with position 0 matches at the very start or not at all, so 0 means that the message
    // begins with the path of the state file.
    EXPECT_EQ(error.rfind(state().string() + ": ", 0), 0u) << error;
    // The 2 skips the ": " after the path, which lets the tests compare the bare reason.
    return error.substr(state().string().size() + 2);
  }
  // Returns what is on disk after the save, so callers compare the exact text of the file.
  std::string save() {
    std::string error;
    EXPECT_TRUE(manager_.save_state(&error)) << error;
    return kvtest::read_text(state());
  }
  // Writes a manifest and nothing else; the manager learns of the package at the next scan(). The
  // body stands before [[target]] because in TOML a key belongs to the last table header above it.
  void install(const std::string& id, const std::string& version, const std::string& body = "") {
    kvtest::write_text(root_ / ("packages/" + id + "/" + version + "/manifest.toml"),
                       "format_version = 5\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"N\"\n" +
                           body + "\n[[target]]\ngame_id = \"G\"\n");
  }
};

// A missing state.toml is a successful load with no selections, and saving that gives the version
// line alone. The temporary file must be gone once the save is done.
TEST_F(ModState, NoFileAndNoSelections) {
  EXPECT_TRUE(manager_.load_state(nullptr));
  EXPECT_TRUE(manager_.selections().empty());
  EXPECT_EQ(save(), "format_version = 2\n");
  EXPECT_FALSE(fs::exists(root_ / "state.toml.tmp"));
}

TEST_F(ModState, LoadsPackagesAndFeatures) {
  // The first "a" table has a number as version and a string as enabled; neither makes the load
  // fail.
  ASSERT_EQ(load("format_version = 2\n"
                 "[[package]]\nid = \"a\"\nversion = 3\nenabled = \"yes\"\n"
                 "[[package]]\nid = \"b\"\nversion = \"1.0.0\"\nenabled = true\n"
                 "[package.values]\nn = 3\nm = -12\non = false\ntext = \"x\"\n"
                 "[[package]]\nid = \"a\"\nenabled = true\n"
                 "[[feature]]\npackage_id = \"c\"\nid = \"f\"\nenabled = false\n"
                 "[feature.values]\nq = 1\n[feature.resources]\nmusic = \"/m\"\n"),
            "");
  const auto& s = manager_.selections();
  // Four tables give three entries: both "a" tables share one, "b" has its own, and "c" exists
  // through its [[feature]] record alone.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s.at("a").enabled);  // the later table wins
  EXPECT_EQ(s.at("a").version, "");
  EXPECT_EQ(s.at("b").version, "1.0.0");
  // Scalars are kept as text whatever their TOML type, so -12 becomes "-12" and false becomes
  // "false".
  EXPECT_EQ(s.at("b").values, (std::map<std::string, std::string>{{"m", "-12"}, {"n", "3"}, {"on", "false"}, {"text", "x"}}));
  EXPECT_FALSE(s.at("c").enabled);
  ASSERT_EQ(s.at("c").features.count("f"), 1u);
  // The switch is optional, which keeps an explicit false apart from a feature record that has no
  // switch yet.
  EXPECT_EQ(s.at("c").features.at("f").enabled, std::optional<bool>(false));
  EXPECT_EQ(s.at("c").features.at("f").values.at("q"), "1");
  EXPECT_EQ(s.at("c").features.at("f").resources.at("music"), "/m");

  // In format 1 the feature record is passed over. It lacks the enabled key, which a format 2 file
  // is refused for, and still the load succeeds.
  ASSERT_EQ(load("format_version = 1\n[[package]]\nid = \"a\"\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n"), "");
  EXPECT_TRUE(manager_.selections().at("a").features.empty());
}

// The rows hold the reason without the path, since load() has already checked that part and cut it
// off.
TEST_F(ModState, RefusedFiles) {
  struct Case {
    const char* text;
    const char* reason;  // null: any message of the TOML library
  };
  const Case cases[] = {
      {"", nullptr},
      {"format_version = \"2\"\n", nullptr},
      {"format_version = 3\n", "unsupported state format_version"},
      {"format_version = 2\n[[package]]\nid = \"A\"\n", "invalid state package id"},
      {"format_version = 2\n[[package]]\nversion = \"1.0.0\"\n", nullptr},
      {"format_version = 2\n[[package]]\nid = \"a\"\n[package.values]\nx = 1.5\n", "state option values must be scalar"},
      {"format_version = 2\n[[package]]\nid = \"a\"\n[package.values]\nx = { y = 1 }\n",
       "state option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \".f\"\nenabled = true\n",
       "invalid state feature identity"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", nullptr},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.values]\nx = [1]\n",
       "state feature option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\n"
       "\"A\" = \"p\"\n",
       "invalid state feature resource id"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\nm = 1\n",
       "state feature resource paths must be strings"},
      {"format_version = 2\nx = \"\xC0\xAF\"\n", "state file is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const std::string reason = load(c.text);
    if (c.reason) {
      EXPECT_EQ(reason, c.reason) << c.text;
    } else {
      // load() returns an empty string on success, so this also proves that the file was refused.
      EXPECT_FALSE(reason.empty()) << c.text;
    }
  }
  // A hundred opening brackets run into a nesting limit that has a fixed message of its own, so
  // the text can be compared exactly.
  EXPECT_EQ(load("format_version = 2\n" + std::string(100, '[')), "arrays or tables nested too deeply");
}

TEST_F(ModState, QuoteToml) {
  EXPECT_EQ(quote_toml(""), "\"\"");
  // Quote, backslash, newline and carriage return get short escapes, while a tab is passed through
  // as it is.
  EXPECT_EQ(quote_toml("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\tf\"");
  EXPECT_EQ(quote_toml(std::string("\x01\x1f\x7f\xc3\xa9", 5)), "\"\\u0001\\u001F\\u007F\xc3\xa9\"");
}

// Loads a hand-written file, changes the selections through the manager, compares the saved text
// in full, then loads and saves again. The two packages differ on purpose: legacy has no features,
// so its package values are kept, while feat has one and loses them.
TEST_F(ModState, SavesTheLineFormAndReadsItBack) {
  install("legacy", "1.0.0", "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"boolean\"\n");
  install("feat", "1.0.0", "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n");
  ASSERT_TRUE(manager_.scan(nullptr));
  ASSERT_EQ(load("format_version = 2\n"
                 "[[package]]\nid = \"legacy\"\nenabled = true\n[package.values]\nn = 3\n\"a.b\" = \"x\\ny\"\n"
                 "[[package]]\nid = \"feat\"\nversion = \"1.0.0\"\nenabled = true\n[package.values]\nz = \"1\"\n"
                 "[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\n[feature.values]\n"
                 "\"a.b\" = \"q\\\"\\\\\\u0001\"\n[feature.resources]\n\"r.s\" = \"/p\"\n"),
            "");
  // Feature records that never got a switch (only an option value), for
  // features the chosen version lacks (g, f2 exist in 0.9.0 only) and for a
  // package no longer installed (ghost): each is written as switched off.
  const std::string option = "[[option]]\nfeature = \"%\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n";
  // Puts the feature's id in place of the % marker, so the option belongs to the feature declared
  // just before it.
  const auto feature_with_option = [&](const std::string& id) {
    std::string o = option;
    o.replace(o.find('%'), 1, id);
    return "[[feature]]\nid = \"" + id + "\"\nname = \"N\"\n" + o;
  };
  install("feat", "0.9.0", feature_with_option("g") + feature_with_option("f2"));
  install("ghost", "1.0.0", feature_with_option("f"));
  // This second scan adds the new versions and leaves the selections loaded above in place, as the
  // saved text shows.
  ASSERT_TRUE(manager_.scan(nullptr));
  // The options of g and f2 are set while 0.9.0, the version that declares them, is chosen. Going
  // back to 1.0.0 keeps both records.
  ASSERT_TRUE(manager_.select_version("feat", "0.9.0", nullptr));
  ASSERT_TRUE(manager_.set_feature_option("feat", "g", "o", "true", nullptr));
  ASSERT_TRUE(manager_.set_feature_option("feat", "f2", "o", "false", nullptr));
  ASSERT_TRUE(manager_.select_version("feat", "1.0.0", nullptr));
  ASSERT_TRUE(manager_.set_feature_option("ghost", "f", "o", "true", nullptr));
  // Feature f of ghost has neither a switch nor default_enabled, so the package is not active and
  // its last version may go. The selection outlives it.
  ASSERT_TRUE(manager_.remove_version("ghost", "1.0.0", nullptr));
  const std::string text = save();
  // Packages come first, sorted by id, then the features by package and id. Option and resource
  // keys are written in quotes, which keeps "a.b" a single key where a bare a.b would mean a
  // nested table. The number 3 comes back as the string "3". The package tables of feat and ghost
  // carry no enabled line, because the switches of such packages stand in their feature records.
  EXPECT_EQ(text,
            "format_version = 2\n"
            "\n[[package]]\nid = \"feat\"\nversion = \"1.0.0\"\n"
            "\n[[package]]\nid = \"ghost\"\n"
            "\n[[package]]\nid = \"legacy\"\nenabled = true\n[package.values]\n\"a.b\" = \"x\\ny\"\n\"n\" = \"3\"\n"
            "\n[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\n[feature.values]\n"
            "\"a.b\" = \"q\\\"\\\\\\u0001\"\n[feature.resources]\n\"r.s\" = \"/p\"\n"
            "\n[[feature]]\npackage_id = \"feat\"\nid = \"f2\"\nenabled = false\n[feature.values]\n\"o\" = \"false\"\n"
            "\n[[feature]]\npackage_id = \"feat\"\nid = \"g\"\nenabled = false\n[feature.values]\n\"o\" = \"true\"\n"
            "\n[[feature]]\npackage_id = \"ghost\"\nid = \"f\"\nenabled = false\n[feature.values]\n\"o\" = \"true\"\n");

  // This has to be a copy: the load below replaces the map that selections() refers to.
  const auto before = manager_.selections();
  ASSERT_EQ(manager_.load_state(nullptr), true);
  const auto& after = manager_.selections();
  EXPECT_EQ(after.at("legacy").values, before.at("legacy").values);
  EXPECT_EQ(after.at("legacy").values.at("a.b"), "x\ny");
  EXPECT_EQ(after.at("feat").features.at("f").values.at("a.b"), "q\"\\\x01");
  EXPECT_EQ(after.at("feat").features.at("f").resources.at("r.s"), "/p");
  EXPECT_TRUE(after.at("feat").values.empty());  // a feature-style package keeps no package values
  // Saving what was just loaded must give the same bytes, so the written form is stable.
  EXPECT_EQ(save(), text);
}

// Keys that are not used are each named in a warning before a save drops them;
// the keys that count pass without one.
TEST_F(ModState, UnusedKeysAreNamedInAWarning) {
  install("legacy", "1.0.0");
  install("feat", "1.0.0", "[[feature]]\nid = \"f\"\nname = \"F\"\n");
  ASSERT_TRUE(manager_.scan(nullptr));
  struct Case {
    const char* text;
    std::vector<std::string> named;  // each appears in the warnings
  };
  // A feature record whose identity cannot be read is named by its position, counted from one: the
  // second [[feature]], with id = 3, is reported as #2.
  const Case cases[] = {
      {"format_version = 2\n[[package]]\nid = \"legacy\"\nenabled = true\n"
       "[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\n",
       {}},
      {"format_version = 2\n[[package]]\nid = \"feat\"\nenabled = true\n",
       {"[[package]] \"feat\": key \"enabled\" is not used", "package_id = \"feat\""}},
      {"format_version = 2\nmods = 1\n[[package]]\nid = \"legacy\"\nenable = true\n"
       "[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\non = 1\n",
       {"top-level key \"mods\"", "[[package]] \"legacy\" key \"enable\"", "[[feature]] \"feat/f\" key \"on\""}},
      // Package values count for a package without features only.
      {"format_version = 2\n[[package]]\nid = \"legacy\"\nenabled = true\n[package.values]\nn = 1\n", {}},
      {"format_version = 2\n[[package]]\nid = \"feat\"\n[package.values]\nn = 1\n",
       {"[[package]] \"feat\": table [package.values] is not used", "[feature.values]", "package_id = \"feat\""}},
      {"format_version = 2\n[[package]]\nid = \"ghost\"\n[package.values]\nn = 1\n",
       {"[[package]] \"ghost\": table [package.values] is not used"}},
      // A format-1 file has no feature selections.
      {"format_version = 1\n[[package]]\nid = \"legacy\"\n"
       "[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\n[[feature]]\nid = 3\n",
       {"[[feature]] \"feat/f\" is not used in a file of format_version = 1",
        "[[feature]] #2 is not used in a file of format_version = 1", "write format_version = 2 to keep it"}},
      {"format_version = 1\nfeature = 1\n", {"top-level key \"feature\" is not used"}},
  };
  for (const Case& c : cases) {
    // An unused key does not fail the load, so the warnings reach the user through stderr and not
    // through the error string.
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(c.text), "");
    const std::string err = testing::internal::GetCapturedStderr();
    // An empty list asks for complete silence. A filled one asks that its pieces appear somewhere
    // in the output, so further warnings would not fail the row.
    if (c.named.empty()) {
      EXPECT_EQ(err, "") << c.text;
    }
    for (const std::string& n : c.named) {
      EXPECT_NE(err.find("kestrovan: WARNING: " + state().string() + ": "), std::string::npos) << err;
      EXPECT_NE(err.find(n), std::string::npos) << n << "\n" << err;
    }
  }
}

// Setting an option creates a record for f without a switch. The save then takes the switch from
// default_enabled in the manifest and writes true, where features without that default are written
// as false.
TEST_F(ModState, DefaultEnabledFillsAnAbsentFeatureState) {
  install("feat", "1.0.0",
          "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
          "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n");
  ASSERT_TRUE(manager_.scan(nullptr));
  ASSERT_TRUE(manager_.set_feature_option("feat", "f", "o", "true", nullptr));  // a record without a switch
  EXPECT_NE(save().find("id = \"f\"\nenabled = true\n"), std::string::npos);
}

// Takes the place of the real rename: it touches neither file and reports its failure through ec,
// as the non-throwing std::filesystem::rename does.
void failing_rename(const fs::path&, const fs::path&, std::error_code& ec) {
  ec = std::make_error_code(std::errc::device_or_resource_busy);
}

TEST_F(ModState, FailedPublishKeepsTheOldFile) {
  install("new", "1.0.0");
  ASSERT_TRUE(manager_.scan(nullptr));
  ASSERT_TRUE(manager_.select_version("new", "1.0.0", nullptr));
  // Written straight to disk and not loaded, so the file says "old" while the manager holds "new".
  // The difference matters, because a save that would change nothing skips the rename.
  kvtest::write_text(state(), "format_version = 2\n\n[[package]]\nid = \"old\"\n");
  mod_state_set_rename_for_test(failing_rename);
  std::string error;
  EXPECT_FALSE(manager_.save_state(&error));
  // The hook outlives the manager and the test, so it is taken out before the checks. The save
  // further down needs the real rename.
  mod_state_set_rename_for_test(nullptr);
  EXPECT_EQ(error, "cannot publish state: " + std::make_error_code(std::errc::device_or_resource_busy).message());
  EXPECT_EQ(kvtest::read_text(state()), "format_version = 2\n\n[[package]]\nid = \"old\"\n");
  // The finished temporary file stays behind after a failed rename, and the next save has to cope
  // with finding it there.
  EXPECT_TRUE(fs::exists(root_ / "state.toml.tmp"));

  // The next save replaces both in one rename.
  EXPECT_EQ(save(), "format_version = 2\n\n[[package]]\nid = \"new\"\nversion = \"1.0.0\"\nenabled = false\n");
  EXPECT_FALSE(fs::exists(root_ / "state.toml.tmp"));
}

// Another program published the shared temporary file before this one's
// rename: the file is written again and published.
int s_renames = 0;
// The first call deletes the source and reports it missing. Later calls do a real rename, which
// can succeed only if the caller has written the temporary file again.
void rename_after_a_vanished_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (++s_renames == 1) {
    fs::remove(from);
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return;
  }
  fs::rename(from, to, ec);
}

TEST_F(ModState, TemporaryFileTakenByAnotherProgramIsWrittenAgain) {
  install("new", "1.0.0");
  ASSERT_TRUE(manager_.scan(nullptr));
  ASSERT_TRUE(manager_.select_version("new", "1.0.0", nullptr));
  // The counter is a global, so it is reset here for the case that the test runs more than once in
  // one process.
  s_renames = 0;
  mod_state_set_rename_for_test(rename_after_a_vanished_file);
  std::string error;
  const bool ok = manager_.save_state(&error);
  mod_state_set_rename_for_test(nullptr);
  EXPECT_TRUE(ok) << error;
  // One rename that found the file gone and one that published it; a higher count would mean
  // needless retries.
  EXPECT_EQ(s_renames, 2);
  EXPECT_EQ(kvtest::read_text(state()),
            "format_version = 2\n\n[[package]]\nid = \"new\"\nversion = \"1.0.0\"\nenabled = false\n");
  EXPECT_FALSE(fs::exists(root_ / "state.toml.tmp"));
}

// Every start commits the selections: when state.toml already says what
// would be written, nothing is created or renamed (a pipe at the temporary
// name would refuse any write), so programs starting side by side do not
// race for the file.
TEST_F(ModState, SavingWhatIsAlreadyThereWritesNothing) {
  install("new", "1.0.0");
  ASSERT_TRUE(manager_.scan(nullptr));
  ASSERT_TRUE(manager_.select_version("new", "1.0.0", nullptr));
  const std::string saved = save();
  const fs::path tmp = root_ / "state.toml.tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  EXPECT_EQ(save(), saved);
  // symlink_status looks at the name itself without opening it, so the check cannot block on the
  // pipe.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(tmp)));
  // A change is written, and the pipe is reported.
  ASSERT_TRUE(manager_.set_enabled("new", true, nullptr));
  std::string error;
  EXPECT_FALSE(manager_.save_state(&error));
  EXPECT_EQ(error, "cannot create " + tmp.string() + ": a named pipe is in its place");
  EXPECT_EQ(kvtest::read_text(state()), saved);
}

// The record is set up before the save so that it is in place while the file and its folder are
// flushed.
TEST_F(ModState, SavedStateIsFlushedWithItsFolder) {
  kvtest::FlushRecord flushed;
  save();
  EXPECT_TRUE(flushed.saw_store(state()));
}

// The temporary file's name is taken by something not ours, or its writing
// fails (a file size limit, as a full disk): each said with the temporary
// file's path, state.toml left as it was, and what stood there left alone.
TEST_F(ModState, UnwritableTargets) {
  const fs::path tmp = root_ / "state.toml.tmp";
  const std::string old = "format_version = 2\n\n[[package]]\nid = \"old\"\n";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; the path is
    // handed in as an argument.
    void (*make)(const fs::path& tmp);
    std::string message;
  };
  const Case cases[] = {
      {"a folder in its place", [](const fs::path& t) { fs::create_directories(t); },
       "cannot create " + tmp.string() + ": a folder is in its place"},
      {"a link in its place", [](const fs::path& t) { fs::create_symlink("/dev/null", t); },
       "cannot create " + tmp.string() + ": a symbolic link is in its place"},
      {"a pipe in its place", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
       "cannot create " + tmp.string() + ": a named pipe is in its place"},
      {"a write cut short", [](const fs::path&) {}, "cannot finish " + tmp.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the row before left at the name. For a symbolic link this removes the link and
    // leaves its target, /dev/null, alone.
    fs::remove_all(tmp);
    kvtest::write_text(state(), old);
    c.make(tmp);
    // False for the last row, which puts nothing there. The link is examined itself, not what it
    // points to.
    const bool placed = fs::exists(fs::symlink_status(tmp));
    std::string error;
    {
      // Only the last case writes past the limit.
      struct rlimit was{};
      ::getrlimit(RLIMIT_FSIZE, &was);
      struct rlimit small = was;
      // Eight bytes are fewer than the 19 of the line "format_version = 2" with its newline, so
      // the write has to stop early. Lowering the soft limit alone lets the process raise it again
      // afterwards.
      small.rlim_cur = 8;
      // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
      // ignored, the write returns an error that save_state can report.
      const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &small);
      EXPECT_FALSE(manager_.save_state(&error));
      ::setrlimit(RLIMIT_FSIZE, &was);
      // The limit is lifted before the signal's old handling returns, so no write can meet both
      // the small limit and the deadly default. The next row's write_text also needs more than
      // eight bytes.
      std::signal(SIGXFSZ, xfsz);
    }
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(kvtest::read_text(state()), old);
    if (placed) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(tmp)));
    }
  }
  fs::remove_all(tmp);
  std::string error;

  // A regular file stands where a parent folder would be needed, so the mods directory cannot be
  // created and the save fails before it gets to a temporary file.
  kvtest::write_text(root_ / "file", "x");
  ModPackageManager under_file(root_ / "file" / "mods");
  EXPECT_FALSE(under_file.save_state(&error));
  EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;
}

}  // namespace
