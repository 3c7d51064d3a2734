// User-facing messages and the open-file picker.
//
// A message always goes to stderr as one "kestrovan: " line; when the
// process is not headless and a display exists it is also shown in a message
// box. The picker runs `zenity --file-selection` when zenity is on the PATH;
// otherwise it prints which command-line option to use and reports
// "cancelled". Tests install a recorder and a scripted picker instead.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

enum class MessageKind { error, warning, info };

struct FileFilter {
  std::string name;                   // e.g. "BIOS images"
  std::vector<std::string> patterns;  // e.g. {"*.bin", "*.rom"}
};

// Headless mode suppresses the message boxes (stderr stays) and the picker.
void dialog_set_headless(bool headless);
bool dialog_headless();

void show_message(MessageKind kind, const std::string& title, const std::string& text);

// The message box (or the recorder) alone, for callers that write their own
// stderr line. The box shows the text wrapped by wrap_message_text; the
// recorder sees it as given.
void show_message_box(MessageKind kind, const std::string& title, const std::string& text);

// The width, in characters, of a message box's lines.
constexpr size_t kMessageBoxColumns = 80;

// `text` with every line longer than `columns` characters (UTF-8 code
// points) broken into lines of at most `columns`: at the last space that
// fits, which is dropped with the spaces around it, or, for a word longer
// than a line, inside the word. Existing line breaks and the spacing inside
// a line that fits stay as they are. A box draws each line at its full
// length, so an unbroken path or sentence would run past the screen.
std::string wrap_message_text(const std::string& text, size_t columns = kMessageBoxColumns);

// Asks the user for an existing file. Returns true and sets *out on a
// choice; false when cancelled, headless or no picker could run.
// `cli_option` ("--bios", "--disc") is named in the fallback hint.
bool pick_file(const std::string& title, const std::vector<FileFilter>& filters,
               const std::string& cli_option, std::filesystem::path* out);

// The program's stop request, for the time a box or the picker is up:
// `requested` is asked about every 20 ms; once it answers true the box or
// the picker is closed and `honour` runs (it ends the program; when it
// returns, the box counts as shown and the picker as cancelled). Without
// hooks a box or the picker is waited for until the user closes it. A box
// shown while SDL's video is initialised stays in this process and is
// waited for: its child would share the process's display connection.
struct DialogStopHooks {
  bool (*requested)() = nullptr;
  void (*honour)() = nullptr;
};
void dialog_set_stop_hooks(DialogStopHooks hooks);

// Test hooks. A recorder sees every message instead of the message box (the
// stderr line is still written). A scripted picker answers pick_file; it
// returns false for "cancelled". Passing empty functions restores the real
// behaviour.
using MessageRecorder =
    std::function<void(MessageKind, const std::string& title, const std::string& text)>;
using ScriptedPicker = std::function<bool(const std::string& title,
                                          const std::vector<FileFilter>& filters,
                                          std::filesystem::path* out)>;
void dialog_set_recorder(MessageRecorder recorder);
void dialog_set_picker(ScriptedPicker picker);

}  // namespace platform
