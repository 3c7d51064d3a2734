// The message box's line wrapping, and the text each path of a message
// takes: stderr gets it as given, the box wrapped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using kvtest::TempDir;

// getline drops the breaks, and a break at the very end adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a character of valid text
// counts once: of C3 A9 only C3 counts, as A9 & C0 is 80.
size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Splits on any run of whitespace, so a space turned into a break leaves the list unchanged, while
// a word cut in two changes it.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(MessageWrap, BreaksLongLinesOnly) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // The width is 10. In "aaaa bbbb cccc" two words take 9 columns and the third would make 14, so
  // the break replaces the space before it. The 13-letter word after "ab" starts a new line and is
  // cut after 10, leaving "klm". Five two-byte letters, a space and four three-byte dashes are 23
  // bytes but 10 characters, so they stay on one line.
  const Case cases[] = {
      {"fits", "short", "short"},
      {"exactly the width", "abcdefghij", "abcdefghij"},
      {"at the last space that fits", "aaaa bbbb cccc", "aaaa bbbb\ncccc"},
      {"a space right after the width", "abcdefghij klm", "abcdefghij\nklm"},
      {"the spaces at a break go", "aaaa   bbbbbbb", "aaaa\nbbbbbbb"},
      {"a word longer than a line is cut", "abcdefghijklmnopqrstuvwxy", "abcdefghij\nklmnopqrst\nuvwxy"},
      {"a long word after a short one starts a line", "ab abcdefghijklm", "ab\nabcdefghij\nklm"},
      {"line breaks and empty lines stay", "aaaa bbbb cccc\nshort\n\nx\n", "aaaa bbbb\ncccc\nshort\n\nx\n"},
      {"spacing inside a line that fits stays", "a  b   c", "a  b   c"},
      {"an indent stays on the first line", "  Supply it on", "  Supply\nit on"},
      {"trailing spaces past the width leave no empty line", "abcdefghij   ", "abcdefghij"},
      {"characters are counted, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94"},
      {"a cut falls between characters",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xA9"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::wrap_message_text(c.in, 10), c.want);
  }
}

// A mount failure as the start-up reports it: a long path and sentences.
const std::string kLongMessage =
    "The disc image was found, but the CD-ROM drive could not mount it. The image may be damaged or in a form "
    "this build does not read.\n\nSelected:\n/home/someone/games/a-folder-with-a-long-name/another-one/"
    "Some Game (USA) (Disc 1) [the track that holds the data].bin\n\nTry another dump of the disc; a .cue "
    "sheet with its .bin next to it is preferred.";

TEST(MessageWrap, AMountFailureFitsTheBoxAndKeepsItsWords) {
  const std::string wrapped = platform::wrap_message_text(kLongMessage);
  // If the text came back unchanged, the word comparison below would pass without having tested a
  // single break.
  ASSERT_NE(wrapped, kLongMessage);
  for (const std::string& line : lines_of(wrapped))
    EXPECT_LE(code_points(line), platform::kMessageBoxColumns) << line;
  // Only breaks were added: the words and the empty lines are all there.
  EXPECT_EQ(words_of(wrapped), words_of(kLongMessage));
  // words_of cannot see line breaks, so the empty lines around the path are looked for in the text
  // itself.
  EXPECT_NE(wrapped.find("\n\nSelected:\n/home/someone/"), std::string::npos) << wrapped;
  EXPECT_NE(wrapped.find(".bin\n\nTry another dump"), std::string::npos) << wrapped;
}

// The box path itself: with no X server to talk to, the box is shown through
// zenity (by SDL, or by our fallback when SDL cannot); a stand-in zenity
// records the arguments it was given, one per entry.
TEST(MessageWrap, StderrKeepsTheTextAndTheBoxGetsItWrapped) {
  TempDir dir;
  const fs::path record = dir / "zenity-args";
  // Each argument is followed by a line holding only --, which marks where it ends even when it
  // contains breaks itself.
  kvtest::write_text(dir / "bin/zenity",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done >> '" + record.string() + "'\n");
  ::chmod((dir / "bin/zenity").c_str(), 0755);
  const std::string path = (dir / "bin").string() + ":/usr/bin:/bin";
  kvtest::ScopedEnv env_path("PATH", path.c_str());
  kvtest::ScopedEnv display("DISPLAY", ":kv-no-such-display");
  kvtest::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);

  const fs::path err = dir / "stderr";
  // Descriptor 2 itself is pointed at the file. Flushing before the switch keeps earlier buffered
  // output out of it; flushing again before the old descriptor comes back makes sure the message
  // lands in it.
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* f = std::fopen(err.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 2);
  platform::show_message(platform::MessageKind::warning, "Disc Could Not Be Mounted", kLongMessage);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);

  const std::string logged = kvtest::read_text(err);
  EXPECT_EQ(logged, "kestrovan: WARNING: Disc Could Not Be Mounted: " + kLongMessage + "\n");
  const std::string args = kvtest::read_text(record);
  const std::string wrapped = platform::wrap_message_text(kLongMessage) + "\n--\n";
  // The text may come as two arguments, --text and its value, or as one joined by an equals sign;
  // the separator at the end shows that nothing follows the wrapped text.
  EXPECT_TRUE(args.find("--text\n--\n" + wrapped) != std::string::npos ||
              args.find("--text=" + wrapped) != std::string::npos)
      << args;
  EXPECT_EQ(args.find(kLongMessage), std::string::npos) << args;
}

}  // namespace
