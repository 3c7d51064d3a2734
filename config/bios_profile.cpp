// The configuration loader's BIOS profile reader, and the BIOS file helpers
// it shares with the start-up (declared in config_loader.h).
#include <fmt/format.h>

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/config_loader.h"
#include "config/config_toml.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;
using toml::value;
using namespace detail;

namespace {

// An absolute `text` replaces `root` in the join, so absolute paths in a profile are kept and
// relative ones start at the project root.
fs::path resolve(const fs::path& root, const std::string& text) { return fs::absolute(root / fs::path(text)); }

// The value must be a TOML string. toml::find throws when the key is absent, so optional keys are
// tested with lookup before this is called. `context` is the field name shown in parse errors.
uint32_t hex_key(const value& t, const char* key, const char* context) {
  return parse_hex(toml::find<std::string>(t, key), context);
}

// A TOML integer kept in 32 bits.
uint32_t u32_key(const value& t, const char* key) {
  return static_cast<uint32_t>(toml::find<int64_t>(t, key));
}

// The tables of an array-of-tables key, or none when it is absent.
const toml::array* tables_of(const value& t, const char* key) {
  // The returned pointer refers into the document, so it is valid only while that document lives.
  // A key of another type makes as_array throw.
  const value* v = lookup(t, key);
  return v ? &v->as_array() : nullptr;
}

// The first regular .bin/.rom file in `dir` whose model token is `token`.
fs::path scan_for_token(const fs::path& dir, const std::string& token) {
  std::error_code ec;
  // An empty token would match files whose own token is empty, so it ends the search at once.
  if (dir.empty() || token.empty() || !fs::is_directory(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    // A separate error code, so that an entry whose type cannot be read is skipped without ending
    // the scan.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string ext = lower(it->path().extension().string());
    // Both sides are upper-case tokens and the extension was lowered, so letter case in file names
    // does not matter. Directory order is unspecified, so with several matches the one returned
    // can differ between systems.
    if ((ext == ".bin" || ext == ".rom") && bios_model_token(it->path()) == token) return it->path();
  }
  return {};
}

}  // namespace

// Takes the part of the stem after its last dash, in upper case: "region-abc1.bin" gives "ABC1".
// Without a dash the whole stem is used, and a stem that ends in a dash gives an empty token.
std::string bios_model_token(const fs::path& path) {
  std::string stem = path.filename().stem().string();
  const size_t dash = stem.rfind('-');
  if (dash != std::string::npos) stem = stem.substr(dash + 1);
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return stem;
}

// Tries the path itself, then a file with the same model token in its folder, then one in that
// folder's "bios" subfolder. It never fails: the caller learns of a missing image when it opens
// the result.
fs::path resolve_bios_rom(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Anything that exists and is not a directory is accepted here. Whether it is a regular file is
  // checked when the image is opened.
  if (fs::exists(st) && !fs::is_directory(st)) return path;
  const std::string token = bios_model_token(path);
  const fs::path dir = path.parent_path();
  if (fs::path hit = scan_for_token(dir, token); !hit.empty()) return hit;
  // A bare file name has an empty folder: its "bios" folder is the one in
  // the current directory.
  if (fs::path hit = scan_for_token(dir / "bios", token); !hit.empty()) return hit;
  // The path comes back unchanged so that a later open error names the file the profile asked for.
  return path;
}

// Reads one profile from top to bottom and throws on the first bad or missing required key.
// Optional keys that are absent keep the defaults of BiosProfile. Relative paths are resolved
// against the project root, not the profile's folder.
BiosProfile load_bios_config(const fs::path& path) {
  BiosProfile p;
  p.profile_path = fs::absolute(path);
  const std::string file = p.profile_path.string();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link passes here and is refused by
  // read_config_text instead.
  if (!fs::exists(fs::symlink_status(p.profile_path, ec))) fail(fmt::format("config file not found: {}", file));
  p.project_root = find_project_root(p.profile_path);
  const fs::path& root = p.project_root;

  value doc;
  {
    // The text has been checked for size and UTF-8 before the parser gets it. The file name passed
    // to the parser is used in its error messages.
    std::istringstream text(read_config_text(p.profile_path, file));
    try {
      doc = toml::parse(text, file);
    } catch (const toml::syntax_error& e) {
      fail(fmt::format("TOML syntax error in {}: {}", file, e.what()));
    }
  }

  if (doc.contains("runtime"))
    fail(fmt::format(
        "{}: a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options "
        "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
        "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
        "kernel-call HLE tier.)",
        file));

  const value* program = lookup(doc, "program");
  // The first block found wins, so [game] is ignored when [program] exists. The game loader
  // prefers them the other way round.
  if (!program) program = lookup(doc, "game");
  if (!program) fail(fmt::format("{}: missing [program] (or [game]) block", file));
  const value& g = *program;
  p.name = toml::find<std::string>(g, "name");
  if (const value* v = lookup(g, "id")) p.id = str(*v);
  const value* rom = lookup(g, "rom");
  if (!rom) rom = lookup(g, "exe");
  if (!rom) fail(fmt::format("{}: [program] missing 'rom' or 'exe' field", file));
  // The text is kept as written because the output stem is derived from it below, while rom_path
  // may have become a differently named file found by its token.
  const std::string rom_text = str(*rom);
  p.rom_path = resolve_bios_rom(resolve(root, rom_text));

  p.load_address = hex_key(g, "load_address", "program.load_address");
  // Without an entry_pc, execution starts at the load address.
  p.entry_pc = lookup(g, "entry_pc") ? hex_key(g, "entry_pc", "program.entry_pc") : p.load_address;
  p.text_size = hex_key(g, "text_size", "program.text_size");
  if (const value* image = lookup(g, "image"); image && image->is_table()) {
    if (const value* v = lookup(*image, "sha256")) p.sha256 = str(*v);
    if (const value* v = lookup(*image, "redistributable")) p.redistributable = boolean(*v);
  }

  const value* rec = lookup(doc, "recompiler");
  if (!rec) fail(fmt::format("{}: missing [recompiler] block", file));
  const value& r = *rec;
  const value* seeds = lookup(r, "seeds");
  if (!seeds) fail(fmt::format("{}: [recompiler] missing 'seeds' field", file));
  p.seeds_path = resolve(root, str(*seeds));
  const value* out_dir = lookup(r, "out_dir");
  // The default output folder is "generated" under the project root.
  p.out_dir = resolve(root, out_dir ? str(*out_dir) : std::string("generated"));
  if (const value* v = lookup(r, "strict")) p.strict = boolean(*v);
  if (const value* v = lookup(r, "out_stem")) {
    p.out_stem = str(*v);
  } else {
    p.out_stem = derive_out_stem(fs::path(rom_text).filename().string());
  }

  if (const toml::array* list = tables_of(r, "bios_vectors")) {
    for (const value& e : *list) {
      BiosVector bv;
      bv.ram_addr = hex_key(e, "ram_addr", "bios_vectors.ram_addr");
      bv.index_reg = u32_key(e, "index_reg");
      bv.table_rom_addr = hex_key(e, "table_rom_addr", "bios_vectors.table_rom_addr");
      bv.table_count = u32_key(e, "table_count");
      // Tested first because hex_key throws on an absent key.
      if (lookup(e, "table_ram_addr")) bv.table_ram_addr = hex_key(e, "table_ram_addr", "bios_vectors.table_ram_addr");
      p.bios_vectors.push_back(bv);
    }
  }
  if (const toml::array* list = tables_of(r, "bios_aliases")) {
    for (const value& e : *list)
      p.bios_aliases.push_back({hex_key(e, "ram_addr", "bios_aliases.ram_addr"),
                                hex_key(e, "target_key", "bios_aliases.target_key")});
  }
  if (const value* model = lookup(r, "address_model")) {
    // The mask drops the top three address bits. Only this value is accepted and nothing is
    // stored, so the key serves purely as a check.
    if (lookup(*model, "normalize_mask") &&
        hex_key(*model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
      fail(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", file));
    if (const toml::array* list = tables_of(*model, "copy")) {
      for (const value& e : *list) {
        AddressModelCopy c;
        c.name = toml::find<std::string>(e, "name");
        c.rom_lo = hex_key(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = hex_key(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = hex_key(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = hex_key(e, "runtime_base", "address_model.copy.runtime_base");
        const std::string key = toml::find<std::string>(e, "dispatch_key");
        if (key != "ram" && key != "rom")
          fail(fmt::format("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", file,
                           c.name, key));
        c.dispatch_ram = key == "ram";
        if (const value* v = lookup(e, "kernel_bless")) c.kernel_bless = boolean(*v);
        // File order is kept and matters: set_kernel_window uses the first copy that qualifies.
        p.copies.push_back(std::move(c));
      }
    }
  }
  if (const toml::array* list = tables_of(r, "install_slots")) {
    for (const value& e : *list) p.install_slots.push_back(hex_key(e, "ram_addr", "install_slots.ram_addr"));
  }
  if (const value* exports = lookup(r, "runtime_exports")) {
    // Each export is optional on its own, and an absent one leaves the profile's default in place.
    if (lookup(*exports, "shell_entry_phys"))
      p.shell_entry_phys = hex_key(*exports, "shell_entry_phys", "runtime_exports.shell_entry_phys");
    if (lookup(*exports, "deliver_event_ret"))
      p.deliver_event_ret = hex_key(*exports, "deliver_event_ret", "runtime_exports.deliver_event_ret");
  }
  return p;
}

}  // namespace KestrovanV4
