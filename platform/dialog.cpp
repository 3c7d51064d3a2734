#include "platform/dialog.h"

#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform {
namespace {
bool s_headless = false;
MessageRecorder s_recorder;
ScriptedPicker s_picker;
DialogStopHooks s_stop;

bool stop_requested() { return s_stop.requested && s_stop.requested(); }

// A stop request ended the box or the picker: the program ends.
void honour_stop() {
  if (s_stop.honour) s_stop.honour();
}

enum class BoxResult { shown, failed, stopped };

// SDL's box in a child process of its own group, so that a stop request can
// close it (SDL shows the box from a child of its own, which the group
// takes along). The child sends SDL's error text back when the box fails.
BoxResult sdl_box_in_child(Uint32 flags, const std::string& title, const std::string& text, std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return BoxResult::failed;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The parent's handlers (stop flags, crash reports) are not this
    // child's: a signal ends it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(sig, SIG_DFL);
    ::close(fds[0]);
    if (SDL_ShowSimpleMessageBox(flags, title.c_str(), text.c_str(), nullptr) == 0) ::_exit(0);
    const char* e = SDL_GetError();
    if (::write(fds[1], e, std::strlen(e)) < 0) ::_exit(2);
    ::_exit(1);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    *why = std::string("fork: ") + std::strerror(errno);
    return BoxResult::failed;
  }
  // Set from both sides: whichever runs first, the group exists before a
  // stop request can end it.
  ::setpgid(pid, pid);
  ChildProcess child;
  child.pid = pid;
  child.output_fd = fds[0];
  if (!read_child_output(&child, why, stop_requested)) return BoxResult::stopped;
  return wait_process(&child) == 0 ? BoxResult::shown : BoxResult::failed;
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte
// that starts none, so that any text splits into units).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// One line (no '\n') wrapped into `out`.
void wrap_line(std::string_view line, size_t columns, std::string& out) {
  std::vector<std::string_view> chars;
  for (size_t at = 0; at < line.size();) {
    const size_t n = std::min(sequence_length(static_cast<unsigned char>(line[at])), line.size() - at);
    chars.push_back(line.substr(at, n));
    at += n;
  }
  auto is_space = [&](size_t i) { return chars[i] == " "; };
  auto emit = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out += chars[i];
  };
  size_t start = 0;
  while (chars.size() - start > columns) {
    // The last space that leaves at most `columns` characters before it,
    // with something other than spaces ahead of it on the line.
    size_t end = 0, next = 0;
    bool at_space = false;
    for (size_t i = start + columns; i > start; --i) {
      if (!is_space(i)) continue;
      end = i;
      while (end > start && is_space(end - 1)) --end;
      if (end > start) {
        next = i;
        at_space = true;
      }
      break;
    }
    if (!at_space) end = next = start + columns;
    emit(start, end);
    start = next;
    while (start < chars.size() && is_space(start)) ++start;
    if (start == chars.size()) return;
    out += '\n';
  }
  emit(start, chars.size());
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
void dialog_set_stop_hooks(DialogStopHooks hooks) { s_stop = hooks; }

void show_message(MessageKind kind, const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s%s: %s\n", kind_prefix(kind), title.c_str(), text.c_str());
  std::fflush(stderr);
  show_message_box(kind, title, text);
}

std::string wrap_message_text(const std::string& text, size_t columns) {
  if (columns == 0) return text;
  std::string out;
  out.reserve(text.size() + text.size() / columns + 1);
  size_t from = 0;
  for (;;) {
    const size_t nl = text.find('\n', from);
    wrap_line(std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from), columns,
              out);
    if (nl == std::string::npos) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

void show_message_box(MessageKind kind, const std::string& title, const std::string& given) {
  if (s_recorder) {
    s_recorder(kind, title, given);
    return;
  }
  if (s_headless || !display_available()) return;
  const std::string text = wrap_message_text(given);
  Uint32 flags = kind == MessageKind::error     ? SDL_MESSAGEBOX_ERROR
                 : kind == MessageKind::warning ? SDL_MESSAGEBOX_WARNING
                                                : SDL_MESSAGEBOX_INFORMATION;
  if (stop_requested()) return honour_stop();
  // SDL's box needs no initialised video. On X11 it needs the server's core
  // fonts; where they are missing (or SDL fails otherwise) zenity shows the
  // box, and when neither can, stderr says so instead of failing silently.
  std::string why;
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
    if (SDL_ShowSimpleMessageBox(flags, title.c_str(), text.c_str(), nullptr) == 0) return;
    why = SDL_GetError();
  } else {
    const BoxResult shown = sdl_box_in_child(flags, title, text, &why);
    if (shown == BoxResult::stopped) return honour_stop();
    if (shown == BoxResult::shown) return;
  }
  const std::string zenity = find_on_path("zenity");
  if (!zenity.empty()) {
    const char* type = kind == MessageKind::error     ? "--error"
                       : kind == MessageKind::warning ? "--warning"
                                                      : "--info";
    const ProcessResult r = run_process_capture({zenity, type, "--no-markup", "--title=" + title, "--text=" + text},
                                                {}, stop_requested);
    if (r.stopped) return honour_stop();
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
  if (stop_requested()) {
    honour_stop();
    return false;
  }
  ProcessResult r = run_process_capture(argv, opts, stop_requested);
  if (r.stopped) {
    honour_stop();
    return false;
  }
  if (!r.started || r.exit_code != 0) return false;
  std::string line = r.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return false;
  if (out) *out = std::filesystem::path(line);
  return true;
}

}  // namespace platform
