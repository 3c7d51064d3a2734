/*
 * Turns the BIOS settings into one activated backend and the path of its image.
 * resolve_bios_for_runtime chooses between the shipped image, a named or remembered file and the
 * first-run dialog. These routes meet in bios_backend_for_file, which sums the file in pieces and
 * looks up its size and CRC-32 in the registry; psx_bios_activate then switches to the match. A
 * path returned from the resolve therefore belongs to the backend just activated. User profiles
 * have to be registered before the resolve, because the registry is searched as it stands at that
 * moment.
 */
#include "frontend/bios_selection.h"

#include <cinttypes>
#include <exception>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "config/bios_registration.h"
#include "config/config_loader.h"
#include "core/crc32.h"
#include "core/psx_bios_backend.h"
#include "frontend/bios_location.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "platform/directory.h"

namespace fs = std::filesystem;

// These four are read while the BIOS is being resolved, so a change made afterwards has no effect
// on the choice.
bool s_openbios_allowed = true;
std::string s_bundled_bios_rel = "bios/openbios.bin";
std::string s_picker_game_name = "Kestrovan";
std::string s_bios_text_origin = "--bios";

namespace {

// The identification streams the file: a wrongly picked multi-gigabyte file
// costs time, not memory.
constexpr size_t kReadPiece = 64u << 10;

const std::vector<platform::FileFilter>& bios_filters() {
  static const std::vector<platform::FileFilter> k = {
      {"PlayStation BIOS (*.bin)", {"*.bin"}},
      {"All Files (*.*)", {"*.*"}},
  };
  return k;
}

const char* image_id_of(const PsxBiosBackend* b) {
  // Falls back to an empty text, never null, so callers can print it with %s or build a string
  // from it.
  return b && b->image && b->image->image_id ? b->image->image_id : "";
}

// The one start-up line that says which BIOS image runs, from where and why.
void say_bios_in_use(const fs::path& path, const std::string& why) {
  // Reads the active backend, not the path, so this must be called after the activation or the
  // line names the wrong image.
  const PsxBiosBackend* b = psx_bios_active;
  const bool bundled = b && b->image && b->image->bundled;
  std::printf("kestrovan: BIOS %s from %s (%s): %s\n", image_id_of(b), path.string().c_str(),
              bundled ? "the bundled image" : "a selectable image", why.c_str());
  std::fflush(stdout);
}

fs::path shipped_branch(const PsxBiosBackend* shipped, const char* argv0, const std::string& why) {
  // An empty setting is passed as null, which resolves to an empty path and so ends in the report
  // below.
  const fs::path p = resolve_bios_path(s_bundled_bios_rel.empty() ? nullptr : s_bundled_bios_rel.c_str(), argv0);
  // The file must match the shipped backend itself; another registered image lying at this place
  // is refused. Activation comes last, so a missing or different file leaves the active backend as
  // it was.
  if (!p.empty() && exists_quiet(p) && bios_backend_for_file(p, nullptr, nullptr) == shipped &&
      psx_bios_activate(shipped)) {
    say_bios_in_use(p, "openbios is on and " + why);
    return p;
  }
  startup_report(platform::MessageKind::warning, "Bundled BIOS Missing",
                 std::string("This build ships its own BIOS (") + image_id_of(shipped) +
                     "), but the bundled image is missing or does not match.\n\nExpected next to the executable:\n" +
                     (s_bundled_bios_rel.empty() ? std::string("(default path)") : s_bundled_bios_rel) +
                     "\n\nReinstall or rebuild.");
  return {};
}

// Whether an image the dialog can accept is a console's BIOS, named by its
// model token (SCPH...): only then is the file a dump from a console, and
// the first-run text says so. This build's own images (the bundled one, and
// images of its own BIOS made selectable under another id) are not.
bool accepts_a_console_bios() {
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (b && b->image && !b->image->bundled && std::string_view(image_id_of(b)).starts_with("SCPH")) return true;
  }
  return false;
}

fs::path first_run_dialog(const char* argv0) {
  const std::string accepted = bios_accepted_images();
  const std::string& game = s_picker_game_name;
  const bool console = accepts_a_console_bios();
  const std::string console_advice = console ? " Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own "
                                               "console or otherwise legally obtain it."
                                             : "";
  startup_report(platform::MessageKind::info, game + " \u2014 PlayStation BIOS needed",
                 game +
                     " requires a PlayStation BIOS.\n\nStep 1 of 2 \u2014 PlayStation BIOS\n\nIn the next window, select "
                     "your PlayStation BIOS" +
                     (console ? " dump" : "") + ". This build requires the exact image it was compiled from: " +
                     accepted + "." + console_advice +
                     "\n\n(This is NOT the game disc \u2014 that is asked for next.)");
  const std::string title = game + " \u2014 Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
  // Repeats until a picked file is accepted or the picker gives none. A wrong file has already
  // been reported by the validation, so the picker simply opens again; headless, the picker
  // returns false and the loop ends at once.
  for (;;) {
    fs::path chosen;
    if (!pick_runtime_file(title, bios_filters(), &chosen, "--bios")) return {};
    if (validate_bios_for_launch(chosen)) {
      // Stored only after validation, so a rejected pick is not remembered; the next start without
      // a named BIOS tries this path first.
      write_cached_path(argv0, "bios.cfg", chosen);
      say_bios_in_use(chosen, "picked in the first-run dialog");
      return chosen;
    }
  }
}

}  // namespace

void startup_report(platform::MessageKind icon, const std::string& caption, const std::string& text) {
  // The text goes out and is flushed before the message box, which waits for the user; a headless
  // run has only this output.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  if (!g_headless) platform::show_message_box(icon, caption, text);
}

const PsxBiosBackend* bios_backend_for_file(const fs::path& path, uint32_t* crc_out, uint64_t* size_out) {
  // Only a regular file is opened: a folder has no bytes, and a named pipe
  // or device would block or never end.
  std::FILE* in = platform::open_regular_file(path.string());
  if (!in) return nullptr;
  // Stays -1 when seeking fails, which becomes size 0 below and is refused like an empty file.
  long end = -1;
  if (std::fseek(in, 0, SEEK_END) == 0) end = std::ftell(in);
  const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
  if (size_out) *size_out = size;
  if (size < 1 || std::fseek(in, 0, SEEK_SET) != 0) {
    std::fclose(in);
    return nullptr;
  }
  // No larger than the file itself: a 512 KB image is read in eight pieces of 64 KB, a 100-byte
  // file in one of 100 bytes.
  std::vector<uint8_t> piece(static_cast<size_t>(size < kReadPiece ? size : kReadPiece));
  // CRC-32 starts from all ones and is inverted at the end; the running value between pieces must
  // stay uninverted.
  uint32_t running = 0xFFFFFFFFu;
  uint64_t got = 0;
  while (got < size) {
    const uint64_t want = size - got < piece.size() ? size - got : piece.size();
    const size_t n = std::fread(piece.data(), 1, static_cast<size_t>(want), in);
    // A read error or a file that has shrunk would otherwise loop forever; the incomplete sum is
    // thrown away after the close.
    if (n == 0) break;
    running = crc32_update(running, piece.data(), n);
    got += n;
  }
  std::fclose(in);
  if (got < size) return nullptr;
  const uint32_t crc = ~running;
  if (crc_out) *crc_out = crc;
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (!b || !b->image) continue;
    // Both values must agree, and the first matching registry entry wins.
    if (b->image->size == size && b->image->crc32 == crc) return b;
  }
  return nullptr;
}

bool validate_bios_for_launch(const fs::path& path) {
  // Both stay 0 when the file cannot be opened, so the mismatch text then shows 0 bytes and CRC32
  // 00000000.
  uint32_t crc = 0;
  uint64_t size = 0;
  if (const PsxBiosBackend* b = bios_backend_for_file(path, &crc, &size)) return psx_bios_activate(b) != 0;
  char text[512];
  std::snprintf(text, sizeof text,
                "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                static_cast<unsigned long long>(size), crc, bios_accepted_images().c_str());
  startup_report(platform::MessageKind::warning, "BIOS Mismatch", text);
  return false;
}

std::string bios_accepted_images() {
  std::string text;
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    // The bundled image is left out because this list tells the user what to supply.
    if (!b || !b->image || b->image->bundled) continue;
    if (!text.empty()) text += ", ";
    text += image_id_of(b);
    // Whole kilobytes, rounded down: 524288 bytes read as 512 KB.
    text += " (" + std::to_string(b->image->size / 1024) + " KB)";
  }
  return text.empty() ? "(this build ships its own BIOS)" : text;
}

bool pick_runtime_file(const std::string& title, const std::vector<platform::FileFilter>& filters, fs::path* out,
                       const char* cli_option) {
  const char* option = cli_option ? cli_option : "";
  if (g_headless) {
    // game.toml names a disc ([game] disc), but no BIOS.
    const bool in_game_toml = std::string_view(option) == "--disc";
    std::fprintf(stderr,
                 "kestrovan: headless \u2014 cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>%s\n",
                 title.c_str(), option, in_game_toml ? "   (or set it in game.toml)." : "");
    std::fflush(stderr);
    return false;
  }
  fs::path chosen;
  // An empty path counts as a cancelled dialog, and *out is written only on success, so the
  // caller's value survives a cancel.
  if (!platform::pick_file(title, filters, option, &chosen) || chosen.empty()) return false;
  if (out) *out = chosen;
  return true;
}

bool register_user_bios_profile(const fs::path& profile) {
  // Reading and registering both report by exception; catching here lets the start-up go on with
  // the images registered so far.
  try {
    const KestrovanV4::BiosProfile p = KestrovanV4::load_bios_config(profile);
    const PsxBiosBackend* b = KestrovanV4::register_bios_profile(p);
    std::printf("kestrovan: BIOS profile %s: image %s (%u bytes, CRC32 %08X)%s\n", p.profile_path.string().c_str(),
                image_id_of(b), b->image->size, b->image->crc32,
                b->image->bundled ? " is the shipped image" : " is selectable");
    std::fflush(stdout);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrovan: BIOS profile not used: %s\n", e.what());
    return false;
  }
}

fs::path resolve_bios_for_runtime(const char* bios_text, const char* argv0, bool explicit_bios) {
  const PsxBiosBackend* shipped = psx_bios_bundled();
  const bool selectable = psx_bios_has_selectable() != 0;
  const bool use_shipped = shipped && s_openbios_allowed;
  // The text alone is not enough, since the command line fills in a default path that the user
  // never gave.
  const bool named = bios_text && *bios_text && explicit_bios;
  // A name the search finds nothing under is said whatever follows: the
  // bundled image or the first-run dialog would not say it.
  if (named && !exists_quiet(resolve_bios_path(bios_text, argv0))) {
    std::fprintf(stderr, "kestrovan: %s %s: no such file\n", s_bios_text_origin.c_str(), bios_text);
    std::fflush(stderr);
  }
  // Without a selectable image the named file is not even examined, hence the line saying that it
  // is not used.
  if (!selectable && use_shipped) {
    if (named)
      std::printf("kestrovan: %s %s not used: the shipped BIOS image is in use (openbios is on and this build "
                  "has no selectable BIOS)\n",
                  s_bios_text_origin.c_str(), bios_text);
    return shipped_branch(shipped, argv0, "this build has no selectable BIOS");
  }

  fs::path candidate;
  std::string origin;  // why the candidate would run
  std::string which;   // the candidate, as the bundled image's reason names it
  if (named) {
    // The search returns the text itself when it finds nothing, so a non-empty candidate still
    // needs the existence test below.
    candidate = resolve_bios_path(bios_text, argv0);
    origin = "named by " + s_bios_text_origin;
    which = "the named BIOS";
  } else {
    // bios.cfg is consulted only when no BIOS was named; a named file that is missing does not
    // fall back to the remembered one.
    const fs::path cached = read_cached_path(argv0, "bios.cfg");
    if (!cached.empty() && exists_quiet(cached)) candidate = cached;
    origin = "remembered in bios.cfg";
    which = "the BIOS in bios.cfg";
  }

  if (!candidate.empty() && exists_quiet(candidate)) {
    if (validate_bios_for_launch(candidate)) {
      say_bios_in_use(candidate, origin);
      return candidate;
    }
    if (use_shipped) return shipped_branch(shipped, argv0, which + " is not an image of this build");
    // The validation has already told the user why, and the dialog is not opened for a file that
    // exists but does not match.
    return {};
  }
  if (use_shipped) return shipped_branch(shipped, argv0, named ? which + " was not found" : "no other BIOS was named");
  // With an empty registry no picked file could match, so the dialog would ask again until
  // cancelled; this message replaces it.
  if (psx_bios_registry_count == 0) {
    startup_report(platform::MessageKind::warning, "Setup host \u2014 finish Generate & rebuild",
                   "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild "
                   "in the launcher. After that succeeds, open this same shortcut again \u2014 it starts the game from "
                   "build-release/ (where bios/, mods/, and settings live).\n\nOr run build-release/<game>.exe "
                   "directly.");
    return {};
  }
  return first_run_dialog(argv0);
}
