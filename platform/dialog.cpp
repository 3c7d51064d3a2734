#include "platform/dialog.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

namespace platform {
namespace {
bool s_headless = false;
MessageRecorder s_recorder;
ScriptedPicker s_picker;

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

const char* kind_prefix(MessageKind k) {
  switch (k) {
    case MessageKind::error: return "kestrovan: ERROR: ";
    case MessageKind::warning: return "kestrovan: WARNING: ";
    case MessageKind::info: break;
  }
  return "kestrovan: ";
}
}  // namespace

void dialog_set_headless(bool headless) { s_headless = headless; }
bool dialog_headless() { return s_headless; }
void dialog_set_recorder(MessageRecorder recorder) { s_recorder = std::move(recorder); }
void dialog_set_picker(ScriptedPicker picker) { s_picker = std::move(picker); }

void show_message(MessageKind kind, const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s%s: %s\n", kind_prefix(kind), title.c_str(), text.c_str());
  std::fflush(stderr);
  show_message_box(kind, title, text);
}

void show_message_box(MessageKind kind, const std::string& title, const std::string& text) {
  if (s_recorder) {
    s_recorder(kind, title, text);
    return;
  }
  if (s_headless || !display_available()) return;
  Uint32 flags = kind == MessageKind::error     ? SDL_MESSAGEBOX_ERROR
                 : kind == MessageKind::warning ? SDL_MESSAGEBOX_WARNING
                                                : SDL_MESSAGEBOX_INFORMATION;
  // SDL's box needs no initialised video. On X11 it needs the server's core
  // fonts; where they are missing (or SDL fails otherwise) zenity shows the
  // box, and when neither can, stderr says so instead of failing silently.
  if (SDL_ShowSimpleMessageBox(flags, title.c_str(), text.c_str(), nullptr) == 0) return;
  const std::string why = SDL_GetError();
  const std::string zenity = find_on_path("zenity");
  if (!zenity.empty()) {
    const char* type = kind == MessageKind::error     ? "--error"
                       : kind == MessageKind::warning ? "--warning"
                                                      : "--info";
    const ProcessResult r = run_process_capture({zenity, type, "--no-markup", "--title=" + title, "--text=" + text});
    if (r.started && (r.exit_code == 0 || r.exit_code == 1)) return;
  }
  std::fprintf(stderr, "kestrovan: WARNING: the message box \"%s\" could not be shown (%s)\n", title.c_str(),
               why.c_str());
  std::fflush(stderr);
}

bool pick_file(const std::string& title, const std::vector<FileFilter>& filters,
               const std::string& cli_option, std::filesystem::path* out) {
  if (s_picker) return s_picker(title, filters, out);
  if (s_headless) return false;
  std::string zenity = find_on_path("zenity");
  if (zenity.empty() || !display_available()) {
    std::fprintf(stderr, "kestrovan: %s: no file picker available; pass the file with %s <path>\n",
                 title.c_str(), cli_option.c_str());
    return false;
  }
  std::vector<std::string> argv = {zenity, "--file-selection", "--title=" + title};
  for (const auto& f : filters) {
    std::string arg = "--file-filter=" + f.name + " |";
    for (const auto& p : f.patterns) arg += " " + p;
    argv.push_back(arg);
  }
  argv.push_back("--file-filter=All files | *");
  // Only stdout is the answer: GTK's diagnostics on stderr (a dialog
  // without a parent window, a missing accessibility bus) would otherwise
  // be read as part of the chosen path.
  SpawnOptions opts;
  opts.capture_stderr = false;
  ProcessResult r = run_process_capture(argv, opts);
  if (!r.started || r.exit_code != 0) return false;
  std::string line = r.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return false;
  if (out) *out = std::filesystem::path(line);
  return true;
}

}  // namespace platform
