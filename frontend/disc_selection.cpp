/*
 * Settles which disc image a launch mounts by trying its sources in a fixed order. Each candidate
 * takes the same two steps: normalize_disc_path_for_launch picks the file to mount, then
 * validate_disc_for_launch identifies it and either refuses it or lets it through, with a warning
 * where needed. Two paths travel side by side, the one to mount and the one as named, and the
 * second reaches the caller only on success. The serial table has to be filled before the first
 * validation, because an empty table changes which serial is expected.
 */
#include "frontend/disc_selection.h"

#include <vector>

#include "disc/cdrom.h"
#include "disc/disc_identity.h"
#include "frontend/bios_selection.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"

namespace fs = std::filesystem;

std::unordered_map<std::string, std::string> g_disc_serials;

namespace {

const std::vector<platform::FileFilter>& disc_filters() {
  static const std::vector<platform::FileFilter> k = {
      {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", {"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"}},
      {"All Files (*.*)", {"*.*"}},
  };
  return k;
}

// Repeats the picker until an image validates or no file is picked; the latter returns an empty
// path and leaves disc.cfg as it was. The cache gets the normalized path while chosen_out gets the
// pick itself, so after picking Game.cue the cache may hold Game.bin.
fs::path first_run_dialog(const std::string& game_id, const char* argv0, fs::path* chosen_out) {
  const std::string& game = s_picker_game_name;
  const std::string suffix = game_id.empty() ? std::string() : " (" + game_id + ")";
  startup_report(platform::MessageKind::info, game + " \u2014 game disc image needed",
                 "Step 2 of 2 \u2014 game disc image\n\nIn the next window, select your " + game + suffix +
                     " disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its .bin next "
                     "to it), .bin, .img, .iso, .car (Steam), or .chd.\n\n(This is NOT the BIOS \u2014 the BIOS was "
                     "already chosen.)");
  const std::string title =
      game + " \u2014 Step 2 of 2: select " + game + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
  for (;;) {
    fs::path chosen;
    if (!pick_runtime_file(title, disc_filters(), &chosen, "--disc")) return {};
    const fs::path p = normalize_disc_path_for_launch(chosen);
    if (validate_disc_for_launch(p, game_id)) {
      write_cached_path(argv0, "disc.cfg", p);
      if (chosen_out) *chosen_out = absolute_or_self(chosen);
      return p;
    }
  }
}

// Comparing the files themselves lets two spellings of one file match. That comparison reports an
// error for a path that does not exist, and the lexical one then still equates a/./x.bin with
// a/x.bin.
bool same_mount(const fs::path& x, const fs::path& y) {
  std::error_code ec;
  if (fs::equivalent(x, y, ec) && !ec) return true;
  return x.lexically_normal() == y.lexically_normal();
}

}  // namespace

fs::path normalize_disc_path_for_launch(const fs::path& path) {
  const fs::path a = absolute_or_self(path);
  if (uppercase_ascii(a.extension().string()) != ".CUE") return a;
  // The data file stands for the cue sheet only when the drive, given it,
  // mounts what it mounts for the cue sheet; otherwise the cue sheet stays,
  // so that its tracks do.
  const std::string mounted = cdrom_mount_path(a.string().c_str());
  // Both spellings are tried because file names may be case-sensitive. A Game.bin that exists but
  // mounts differently from Game.cue is passed over, and the cue sheet is returned when neither
  // fits.
  for (const char* ext : {".bin", ".BIN"}) {
    fs::path b = a;
    b.replace_extension(ext);
    if (!exists_quiet(b)) continue;
    b = absolute_or_self(b);
    if (same_mount(cdrom_mount_path(b.string().c_str()), mounted)) return b;
  }
  return a;
}

std::string expected_serial_for_disc(const fs::path& path, const std::string& game_id) {
  // A filled table replaces the game id altogether: disc2.bin is looked up as DISC2, and a miss
  // gives an empty serial, which turns the check off instead of falling back to game_id.
  if (g_disc_serials.empty()) return game_id;
  const auto it = g_disc_serials.find(uppercase_ascii(path.filename().stem().string()));
  return it == g_disc_serials.end() ? std::string() : it->second;
}

bool validate_disc_for_launch(const fs::path& path, const std::string& game_id) {
  const std::string expected = expected_serial_for_disc(path, game_id);
  const KestrovanV4::DiscIdentity id = KestrovanV4::identify_disc(path, expected, 0, false, false, nullptr);
  const bool matched = expected.empty() || id.serial_match;
  std::string message = id.error_message;
  // A message from the identification takes precedence; this text only fills the gap when the
  // header was read, the serial differs and no reason was given.
  if (id.image_opened && id.iso_header_found && !matched && message.empty())
    message = "The disc header is readable, but it does not contain the expected game ID " + uppercase_ascii(expected) +
              " in the early disc metadata.";
  if (!id.image_opened) {
    startup_report(platform::MessageKind::warning, "Disc Image Not Found",
                   message + "\n\nSelected path:\n" + path.string());
    return false;
  }
  // An image the drive's reader cannot open is reported once, by the mount
  // that follows, with the reader's reason; a warning first that the run
  // "will try anyway" would only contradict it.
  if (!id.toc_ok) return true;
  // A truncated image warns even when its header and serial are right.
  if (!id.iso_header_found || !matched || id.truncated)
    startup_report(platform::MessageKind::warning, "Disc Image Warning",
                   message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.");
  return true;
}

namespace {

// The configured path, looked up beside the executable when relative.
fs::path configured_lookup(const fs::path& configured, const char* argv0) {
  fs::path c = configured;
  if (!c.is_absolute()) {
    const std::string text = c.string();
    if (fs::path r = resolve_existing_runtime_path(text.c_str(), argv0); !r.empty()) c = r;
  }
  return c;
}

// The image to mount for a path the user named, and that path (made
// absolute) as the selection.
fs::path take(const fs::path& named, fs::path* chosen) {
  const fs::path p = normalize_disc_path_for_launch(named);
  if (chosen) *chosen = absolute_or_self(named);
  return p;
}

}  // namespace

fs::path resolve_disc_for_runtime(const fs::path& configured, const char* disc_text, const std::string& game_id,
                                  const char* argv0, fs::path* chosen) {
  if (chosen) chosen->clear();
  fs::path named;
  // An explicit option ends the search either way: if its image is refused, the result is empty
  // and no other source is tried. Existence is not tested first, so a mistyped path gets reported
  // by the validation.
  if (disc_text && *disc_text) {
    const fs::path p = take(fs::path(disc_text), &named);
    if (!validate_disc_for_launch(p, game_id)) return {};
    if (chosen) *chosen = named;
    return p;
  }
  if (!configured.empty()) {
    const fs::path p = take(configured_lookup(configured, argv0), &named);
    // A configured file that is missing is skipped without a message, and the search moves on to
    // the remembered path.
    if (exists_quiet(p) && validate_disc_for_launch(p, game_id)) {
      if (chosen) *chosen = named;
      return p;
    }
  }
  if (const fs::path q = read_cached_path(argv0, "disc.cfg"); !q.empty()) {
    const fs::path p = take(q, &named);
    if (!p.empty() && exists_quiet(p) && validate_disc_for_launch(p, game_id)) {
      if (chosen) *chosen = named;
      return p;
    }
  }
  return first_run_dialog(game_id, argv0, chosen);
}
