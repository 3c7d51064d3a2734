/*
 * Checks how the command line becomes a CommandLineOptions record: which arguments end up as BIOS,
 * game, disc and memory card paths, which of several options wins, and what is printed on stderr.
 * Argv turns a table row into a writable argv, and CommandLine::parse prepares the record, runs
 * the parser and returns the captured warnings. Paths in the record are plain char pointers, and a
 * path joined from several arguments points into opts.joined_args, so Argv and the options have to
 * stay alive until the checks are done. The --headless switch goes to the global g_headless
 * instead of the record.
 */
#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend/startup.h"
#include "platform/dialog.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using kvtest::ScopedEnv;
using kvtest::TempDir;
using kvtest::write_text;

namespace {

// The tests append the ignored argument and a line end to this prefix.
const char kIgnored[] = "kestrovan: ignoring unexpected positional argument after BIOS selection: ";

// A mutable argv with "kestrovan" in front; "@" at the start of an argument
// stands for the test's temporary directory.
class Argv {
 public:
  // Pass root whenever an argument starts with "@"; with the default empty root the marker is
  // simply dropped, and "@/x" would become "/x".
  Argv(const std::vector<std::string>& args, const std::string& root = "") {
    strs_.push_back("kestrovan");
    for (const auto& a : args) strs_.push_back(!a.empty() && a[0] == '@' ? root + a.substr(1) : a);
    // Pointers are taken in a second loop, after the last push_back. A growing vector moves its
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would go stale.
    for (auto& s : strs_) ptrs_.push_back(s.data());
    // argv ends with a null pointer as in main. argc() counts strs_, so this entry is not
    // included.
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strs_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> strs_;
  std::vector<char*> ptrs_;
};

// Lets a null pointer be compared and printed like any other text; building a std::string from
// null is undefined.
std::string text_or_null(const char* p) { return p ? p : "(null)"; }

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's flag and the dialog layer's flag are separate, and both outlive a test, so
    // both are cleared before and after.
    g_headless = 0;
    platform::dialog_set_headless(false);
    root = tmp.path().string();
  }
  void TearDown() override {
    g_headless = 0;
    platform::dialog_set_headless(false);
    platform::dialog_set_recorder({});
  }
  // Parses like the start-up: storage reserved, netplay defaults first.
  std::string parse(Argv& a, CommandLineOptions& opts) {
    // Growth would move the joined strings and break the pointers already handed out. Each joined
    // path uses up at least two arguments, so argc entries are always enough.
    opts.joined_args.reserve(static_cast<size_t>(a.argc()));
    // Must come before parsing: the options overwrite single fields of this record, and filling in
    // the defaults afterwards would undo them.
    psx_netplay_config_defaults(&opts.netplay);
    testing::internal::CaptureStderr();
    parse_command_line(a.argc(), a.argv(), opts);
    return testing::internal::GetCapturedStderr();
  }
  TempDir tmp;
  std::string root;
};

}  // namespace

// Paths split at blanks are put back together only as far as the file system
// confirms them; the rest is parsed as ordinary arguments.
TEST_F(CommandLine, JoinedPathArguments) {
  // "x" and "x y z" exist but "x y" does not. The reader must therefore keep trying longer runs
  // after one that fails, or the third row would stop at "x".
  write_text(tmp / "My Files/bios.bin", "b");
  write_text(tmp / "x", "short");
  write_text(tmp / "x y z", "long");
  std::filesystem::create_directories(tmp / "dir with blank");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string bios;  // "(null)" is never expected: bios always has a text
    bool explicit_bios;
    std::string game, disc, memcard;
    std::string err;  // exact stderr
  };
  const std::string none = "(null)";
  // A piece that is not joined is parsed again as an ordinary argument. In the fourth row "x q"
  // does not exist, so the disc is "x" and "q" becomes the BIOS as first positional. Where --bios
  // already gave a path, the left-over piece is reported instead.
  const Case cases[] = {
      {"two pieces naming a file", {"--bios", "@/My", "Files/bios.bin"},
       root + "/My Files/bios.bin", true, none, none, none, ""},
      {"missing file: first piece, rest positional", {"--bios", "@/My", "Files/missing.bin"},
       root + "/My", true, none, none, none, std::string(kIgnored) + "Files/missing.bin\n"},
      {"longest existing run wins", {"--disc", "@/x", "y", "z"},
       "bios/SCPH1001.BIN", false, none, root + "/x y z", none, ""},
      {"pieces that do not extend it stay arguments", {"--disc", "@/x", "q", "--game", "g"},
       "q", true, "g", root + "/x", none, ""},
      {"never joins across an option", {"--game", "a", "b", "--disc", "d"},
       "b", true, "a", "d", none, ""},
      {"directory with blanks", {"--memcard-dir", "@/dir", "with", "blank", "--headless"},
       "bios/SCPH1001.BIN", false, none, none, root + "/dir with blank", ""},
      {"value taken even when it looks like an option", {"--bios", "--disc", "x"},
       "--disc", true, none, none, none, std::string(kIgnored) + "x\n"},
      {"all four joined at once",
       {"--bios", "@/My", "Files/bios.bin", "--game", "@/x", "y", "z", "--disc", "@/x",
        "--memcard-dir", "@/dir", "with", "blank"},
       root + "/My Files/bios.bin", true, root + "/x y z", root + "/x", root + "/dir with blank",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the options and kept for the whole round, since a path that was not joined
    // may point straight into these strings.
    Argv a(c.args, root);
    CommandLineOptions opts;
    std::string err = parse(a, opts);
    EXPECT_EQ(text_or_null(opts.bios_path), c.bios);
    EXPECT_EQ(opts.explicit_bios, c.explicit_bios);
    EXPECT_EQ(text_or_null(opts.game_path), c.game);
    EXPECT_EQ(text_or_null(opts.disc_path), c.disc);
    EXPECT_EQ(text_or_null(opts.memcard_dir), c.memcard);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(CommandLine, PathReaderLeavesTheIndexAtTheLastPieceUsed) {
  write_text(tmp / "My Files/bios.bin", "b");
  Argv a({"--bios", "@/My", "Files/bios.bin", "next"}, root);
  std::vector<std::string> storage;
  storage.reserve(8);
  // Index of the option itself: 0 is the program, 1 "--bios", 2 and 3 the two pieces, 4 "next".
  // Ending at 3 lets a loop that then adds one go on with "next".
  int i = 1;
  const char* p = read_path_argument(a.argc(), a.argv(), i, storage);
  EXPECT_EQ(std::string(p), root + "/My Files/bios.bin");
  EXPECT_EQ(i, 3);
  ASSERT_EQ(storage.size(), 1u);
  // The joined text is owned by storage, not by the reader, so storage must outlive the returned
  // pointer.
  EXPECT_EQ(p, storage[0].c_str());

  // No file is called "nothing here", so only the first piece is used and the index moves by one,
  // leaving "here" for the caller.
  Argv b({"--bios", "nothing", "here"});
  i = 1;
  EXPECT_STREQ(read_path_argument(b.argc(), b.argv(), i, storage), "nothing");
  EXPECT_EQ(i, 2);
}

TEST_F(CommandLine, OptionsAndPositionals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string bios;
    bool explicit_bios;
    // -1 means that no renderer was chosen; 0, 1 and 2 are software, opengl and vulkan.
    int renderer;
    std::string title;
    int headless;
    std::string err;
  };
  const std::string none = "(null)";
  // bios_path holds this text even when the user named nothing, so only explicit_bios tells a real
  // choice from the default.
  const std::string placeholder = "bios/SCPH1001.BIN";
  // An unknown option is skipped without taking a value. That is why "--BIOS b.bin" still sets a
  // BIOS: "b.bin" is left over and becomes the first positional. An unknown renderer name, by
  // contrast, is consumed together with its option.
  const Case cases[] = {
      {"no arguments", {}, placeholder, false, -1, none, 0, ""},
      {"software", {"--renderer", "software"}, placeholder, false, 0, none, 0, ""},
      {"opengl", {"--renderer", "opengl"}, placeholder, false, 1, none, 0, ""},
      {"vulkan", {"--renderer", "vulkan"}, placeholder, false, 2, none, 0, ""},
      {"unknown renderer is consumed, not a BIOS", {"--renderer", "metal"}, placeholder, false, -1,
       none, 0, ""},
      {"unknown renderer keeps an earlier choice", {"--renderer", "opengl", "--renderer", "metal"},
       placeholder, false, 1, none, 0, ""},
      {"renderer names are case-sensitive", {"--renderer", "Software"}, placeholder, false, -1,
       none, 0, ""},
      {"trailing --disc is skipped", {"--disc"}, placeholder, false, -1, none, 0, ""},
      {"trailing --renderer is skipped", {"--renderer"}, placeholder, false, -1, none, 0, ""},
      {"window title as given", {"--window-title", "My Game"}, placeholder, false, -1, "My Game",
       0, ""},
      {"window title may begin with dashes", {"--window-title", "--headless"}, placeholder, false,
       -1, "--headless", 0, ""},
      {"debug port consumes its value", {"--debug-port", "4370"}, placeholder, false, -1, none, 0,
       ""},
      {"launcher switches and unknown options", {"--launcher", "--no-launcher", "--help", "-x"},
       placeholder, false, -1, none, 0, ""},
      {"options are case-sensitive", {"--BIOS", "b.bin"}, "b.bin", true, -1, none, 0, ""},
      {"headless", {"--headless"}, placeholder, false, -1, none, 1, ""},
      {"first positional is the BIOS", {"one.bin"}, "one.bin", true, -1, none, 0, ""},
      {"positional taken as given, not joined", {"my", "bios.bin"}, "my", true, -1, none, 0,
       std::string(kIgnored) + "bios.bin\n"},
      {"later --bios replaces a positional silently", {"p.bin", "--bios", "q.bin"}, "q.bin", true,
       -1, none, 0, ""},
      {"positional after --bios is reported", {"--bios", "q.bin", "p.bin"}, "q.bin", true, -1,
       none, 0, std::string(kIgnored) + "p.bin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser sets this global but does not clear it, so the row with --headless would
    // otherwise change the rows after it.
    g_headless = 0;
    Argv a(c.args);
    CommandLineOptions opts;
    std::string err = parse(a, opts);
    EXPECT_EQ(text_or_null(opts.bios_path), c.bios);
    EXPECT_EQ(opts.explicit_bios, c.explicit_bios);
    EXPECT_EQ(opts.renderer_override, c.renderer);
    EXPECT_EQ(text_or_null(opts.window_title), c.title);
    EXPECT_EQ(g_headless, c.headless);
    // Holds for the row with a trailing --disc too: an option without its value leaves the path
    // null.
    EXPECT_EQ(opts.game_path, nullptr);
    EXPECT_EQ(opts.disc_path, nullptr);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(CommandLine, NetplayOptionsOverrideTheRecord) {
  const std::string peer80(80, 'p');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int enabled, slot, input_player, delay;
    uint32_t session;
    std::string bind, peer;
  };
  // Giving any of these options with a value switches netplay on, even if the number cannot be
  // read and becomes 0. An option whose value is missing changes nothing, as the last row shows.
  const Case cases[] = {
      {"defaults", {}, 0, 0, -1, 2, 1, "0.0.0.0:7777", ""},
      {"--netplay", {"--netplay"}, 1, 0, -1, 2, 1, "0.0.0.0:7777", ""},
      {"slot", {"--net-slot", "1"}, 1, 1, -1, 2, 1, "0.0.0.0:7777", ""},
      {"unparsable number reads 0", {"--net-slot", "one"}, 1, 0, -1, 2, 1, "0.0.0.0:7777", ""},
      {"input player", {"--net-input-player", "1"}, 1, 0, 1, 2, 1, "0.0.0.0:7777", ""},
      {"delay", {"--net-delay", "6"}, 1, 0, -1, 6, 1, "0.0.0.0:7777", ""},
      {"session id is unsigned", {"--net-session-id", "4294967295"}, 1, 0, -1, 2, 4294967295u,
       "0.0.0.0:7777", ""},
      {"bind", {"--net-bind", "127.0.0.1:9000"}, 1, 0, -1, 2, 1, "127.0.0.1:9000", ""},
      {"80-character peer keeps 63", {"--net-peer", peer80}, 1, 0, -1, 2, 1, "0.0.0.0:7777",
       std::string(63, 'p')},
      {"trailing value option does not enable", {"--net-slot"}, 0, 0, -1, 2, 1, "0.0.0.0:7777",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Argv a(c.args);
    CommandLineOptions opts;
    // An over-long peer is shortened and a bad number replaced without any warning.
    EXPECT_EQ(parse(a, opts), "");
    EXPECT_EQ(opts.netplay.enabled, c.enabled);
    EXPECT_EQ(opts.netplay.slot, c.slot);
    EXPECT_EQ(opts.netplay.input_player, c.input_player);
    EXPECT_EQ(opts.netplay.delay, c.delay);
    EXPECT_EQ(opts.netplay.session_id, c.session);
    EXPECT_EQ(std::string(opts.netplay.bind), c.bind);
    EXPECT_EQ(std::string(opts.netplay.peer), c.peer);
    // Shows that the values were consumed; a left-over "1" or "6" would have been taken as a
    // positional BIOS path.
    EXPECT_FALSE(opts.explicit_bios);
  }
}

TEST_F(CommandLine, HeadlessFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    bool flag;          // --headless given
    int expected;
  };
  // Only the first character counts: an empty value or one starting with "0" means off, so "0yes"
  // is off while a single blank is on. The last row shows that the variable cannot cancel
  // --headless.
  const Case cases[] = {
      {nullptr, false, 0}, {"", false, 0},   {"0", false, 0},  {"0yes", false, 0},
      {"yes", false, 1},   {"1", false, 1},  {" ", false, 1},  {"0", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + (c.flag ? " --headless" : ""));
    g_headless = 0;
    platform::dialog_set_headless(false);
    ScopedEnv env("PSX_HEADLESS", c.value);
    Argv a(c.flag ? std::vector<std::string>{"--headless"} : std::vector<std::string>{});
    CommandLineOptions opts;
    parse(a, opts);
    // Has to follow parsing, because it combines the flag already in g_headless with the variable
    // and hands the result to the dialog layer.
    apply_headless_switch();
    EXPECT_EQ(g_headless, c.expected);
    EXPECT_EQ(platform::dialog_headless(), c.expected != 0);
  }
}

// Only a whole number from 1 to 65535 starts the debug server; anything else
// leaves it off with one line saying so.
TEST_F(CommandLine, DebugPort) {
  // Port 0 in a row means that the server stays off and a warning is expected; it doubles as the
  // value of opts.debug_port in that case.
  struct Case {
    const char* value;
    int port;
  } cases[] = {{"4370", 4370}, {"1", 1}, {"65535", 65535}, {"0", 0}, {"65536", 0},
               {"-5", 0},      {"12x", 0}, {"", 0},      {"port", 0}};
  for (const Case& c : cases) {
    // The switch behind the value shows that exactly one argument was consumed, even for "-5",
    // which looks like an option, and for the empty text.
    Argv a({"--debug-port", c.value, "--headless"});
    CommandLineOptions opts;
    const std::string err = parse(a, opts);
    EXPECT_EQ(opts.debug_port, c.port) << c.value;
    EXPECT_EQ(g_headless, 1) << "the value is consumed: " << c.value;
    if (c.port)
      EXPECT_EQ(err, "") << c.value;
    else
      EXPECT_EQ(err, std::string("kestrovan: WARNING: --debug-port wants a port from 1 to 65535, not \"") + c.value +
                         "\"; the debug server stays off\n");
    // Cleared so that the next row's check of g_headless cannot pass on this row's value.
    g_headless = 0;
  }
}
