// BIOS profiles: the reader, the model token and ROM search it shares with
// the start-up, and the registration of a user's own image through a profile
// (shown with the second BIOS image the build makes from the same sources).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>

#include "config/bios_registration.h"
#include "config/config_loader.h"
#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/psx_dispatch.h"
#include "core/psx_sha256.h"
#include "support/temp_dir.h"

using KestrovanV4::bios_model_token;
using KestrovanV4::BiosProfile;
using KestrovanV4::load_bios_config;
using KestrovanV4::resolve_bios_rom;
namespace fs = std::filesystem;

namespace {

// A project directory with a marker file, so that the project root is known.
struct Project {
  kvtest::TempDir dir;
  Project() { kvtest::write_text(dir / "CMakeLists.txt", ""); }
  fs::path root() const { return dir.path(); }
  // The profile goes one folder below the root by default, so a relative path that resolves to
  // root / "roms/..." shows it was joined to the project root and not to the profile's own folder.
  fs::path write(const std::string& text, const std::string& rel = "bios/profile.toml") const {
    kvtest::write_text(dir / rel, text);
    return dir / rel;
  }
};

// Returns the text of the exception the loader throws. A load that succeeds gives "<no error>", so
// a case that expected a refusal fails its comparison with a readable value.
std::string error_of(const fs::path& p) {
  try {
    load_bios_config(p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The smallest [program] table the loader takes. It leaves out id and entry_pc so that the
// defaults test can see what replaces them. Addresses are hex text in quotes, not TOML integers.
const char kProgram[] =
    "[program]\nname = \"Test BIOS\"\nrom = \"roms/openbios.bin\"\nload_address = \"0xBFC00000\"\n"
    "text_size = \"0x80000\"\n";
const char kRecompiler[] = "[recompiler]\nseeds = \"seeds.toml\"\n";

// The token is the file name without its last extension, cut after the last '-' and put in upper
// case. "psx-scph1001.rom" gives "SCPH1001", "scph-1001.bin" gives only "1001", and "bios.tar.gz"
// loses just ".gz". A path with no file name, or with nothing after the dash, gives an empty
// token.
TEST(BiosModelToken, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"SCPH1001.BIN", "SCPH1001"}, {"psx-scph1001.rom", "SCPH1001"}, {"openbios.bin", "OPENBIOS"},
      {"scph-1001.bin", "1001"},    {"/dumps/a-b-scph7502", "SCPH7502"}, {"bios.tar.gz", "BIOS.TAR"},
      {"dumps/", ""},               {"", ""},                            {"x-.bin", ""},
  };
  for (const auto& [path, token] : cases) EXPECT_EQ(bios_model_token(path), token) << path;
}

// An existing regular file is returned as named. Otherwise the search takes a .bin or .rom file
// with the same model token, first in the named file's folder and then in its "bios" subfolder.
// When nothing matches, the path comes back unchanged, so the caller finds out about the missing
// file when it opens it.
TEST(ResolveBiosRom, SearchOrder) {
  kvtest::TempDir dir;
  const fs::path d = dir.path();
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created relative to d; a trailing '/' makes a directory
    std::string asked;               // relative to d
    std::string expected;            // relative to d
  };
  const Case cases[] = {
      {"an existing file is used as it is", {"X-SCPH1001.bin", "scph1001.bin"}, "X-SCPH1001.bin", "X-SCPH1001.bin"},
      {"the bios subdirectory", {"bios/scph1001.BIN"}, "X-SCPH1001.bin", "bios/scph1001.BIN"},
      {"the same directory before bios/", {"psx-scph1001.rom", "bios/scph1001.bin"}, "X-SCPH1001.bin",
       "psx-scph1001.rom"},
      {"other extensions and other models do not count", {"scph1001.txt", "scph1002.bin", "bios/SCPH1001.img"},
       "X-SCPH1001.bin", "X-SCPH1001.bin"},
      {"a directory does not count as a match", {"scph1001.bin/", "bios/scph1001.rom"}, "X-SCPH1001.bin",
       "bios/scph1001.rom"},
      {"a directory as the named path is searched past", {"SCPH1001.bin/", "psx-scph1001.bin"}, "SCPH1001.bin",
       "psx-scph1001.bin"},
      {"nothing found", {}, "X-SCPH1001.bin", "X-SCPH1001.bin"},
      {"a name without a token matches nothing", {"bios/-.bin"}, "-.bin", "-.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, since a ROM left by an earlier one would carry the same token
    // and match again.
    kvtest::TempDir sub;
    for (const std::string& f : c.files) {
      if (f.back() == '/')
        fs::create_directories(sub / f);
      else
        kvtest::write_text(sub / f, "rom");
    }
    EXPECT_EQ(resolve_bios_rom(sub / c.asked), sub / c.expected);
  }
  // An empty path comes back empty; it does not start a search of the current directory.
  EXPECT_EQ(resolve_bios_rom(fs::path()), fs::path());
  // A bare file name has no folder of its own; its "bios" folder is the one in
  // the current directory.
  {
    kvtest::TempDir cwd;
    kvtest::ScopedCwd in(cwd.path());
    // Run before the file is written, this shows the unchanged result; after the write the same
    // call finds the match and returns it as a relative path, not joined to the current directory.
    EXPECT_EQ(resolve_bios_rom("SCPH1001.BIN"), fs::path("SCPH1001.BIN"));
    kvtest::write_text(cwd / "bios/scph1001.bin", "rom");
    EXPECT_EQ(resolve_bios_rom("SCPH1001.BIN"), fs::path("bios/scph1001.bin"));
  }
  // A link to a regular file qualifies.
  kvtest::write_text(d / "dumps/real.dat", "rom");
  // The link's target has neither a model token nor a ROM extension, so the match can only come
  // from the link's own name. The result is the link's path, not the path it points to.
  fs::create_symlink(d / "dumps/real.dat", d / "dumps/scph5501.bin");
  EXPECT_EQ(resolve_bios_rom(d / "dumps/x-SCPH5501.rom"), d / "dumps/scph5501.bin");
  // An unreadable place is not an error.
  EXPECT_EQ(resolve_bios_rom(d / "missing/dir/SCPH1001.bin"), d / "missing/dir/SCPH1001.bin");
}

// Gives nearly every key a value other than its default, so that a key the reader drops shows up
// as a mismatch. The unknown table at the end must not make the load fail.
TEST(BiosProfile, ReadsEveryTable) {
  Project p;
  // The profile names roms/X-SCPH1001.bin, which does not exist. The loader therefore has to run
  // the ROM search and settle on this file, by the token SCPH1001 and the "bios" subfolder.
  kvtest::write_text(p.root() / "roms/bios/scph1001.BIN", "rom");
  const fs::path file = p.write(
      "[program]\nname = \"Console BIOS\"\nid = \"SCPH1001\"\nrom = \"roms/X-SCPH1001.bin\"\n"
      "load_address = \"0xBFC00000\"\nentry_pc = \"0xBFC00100\"\ntext_size = \"0x80000\"\n"
      "[program.image]\nsha256 = \"AB12\"\nredistributable = true\n"
      "[recompiler]\nseeds = \"seeds/bios.toml\"\nout_dir = \"/abs/out\"\nstrict = false\nout_stem = \"bios1\"\n"
      "[[recompiler.bios_vectors]]\nram_addr = \"0xA0\"\nindex_reg = 9\ntable_rom_addr = \"0xBFC1E538\"\n"
      "table_count = 0x1C0\ntable_ram_addr = \"0x200\"\n"
      "[[recompiler.bios_vectors]]\nram_addr = \"0xB0\"\nindex_reg = 0x100000009\ntable_rom_addr = \"0xBFC1E600\"\n"
      "table_count = 96\n"
      "[[recompiler.bios_aliases]]\nram_addr = \"0x80000500\"\ntarget_key = \"0x500\"\n"
      "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFF\"\n"
      "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"0x1FC1E4D4\"\nrom_hi = \"0x1FC22B73\"\n"
      "ram_lo = \"0x500\"\nruntime_base = \"0x0\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
      "[[recompiler.address_model.copy]]\nname = \"shell\"\nrom_lo = \"0x1FC0A500\"\nrom_hi = \"0x1FC1E243\"\n"
      "ram_lo = \"0x30000\"\nruntime_base = \"0x1FBDA500\"\ndispatch_key = \"rom\"\n"
      "[[recompiler.install_slots]]\nram_addr = \"0x6000\"\n[[recompiler.install_slots]]\nram_addr = \"0x7800\"\n"
      "[recompiler.runtime_exports]\nshell_entry_phys = \"0x30000\"\ndeliver_event_ret = \"0x1234\"\n"
      "[recompiler.unknown]\nx = 1\n");
  const BiosProfile b = load_bios_config(file);
  EXPECT_EQ(b.profile_path, file);
  EXPECT_EQ(b.project_root, p.root());
  EXPECT_EQ(b.name, "Console BIOS");
  EXPECT_EQ(b.id, "SCPH1001");
  EXPECT_EQ(b.rom_path, p.root() / "roms/bios/scph1001.BIN");
  EXPECT_EQ(b.load_address, 0xBFC00000u);
  EXPECT_EQ(b.entry_pc, 0xBFC00100u);
  EXPECT_EQ(b.text_size, 0x80000u);
  EXPECT_EQ(b.sha256, "AB12");
  EXPECT_TRUE(b.redistributable);
  // A relative path is joined to the project root, while the absolute out_dir checked next is kept
  // as written.
  EXPECT_EQ(b.seeds_path, p.root() / "seeds/bios.toml");
  EXPECT_EQ(b.out_dir, fs::path("/abs/out"));
  EXPECT_FALSE(b.strict);
  EXPECT_EQ(b.out_stem, "bios1");
  ASSERT_EQ(b.bios_vectors.size(), 2u);
  EXPECT_EQ(b.bios_vectors[0].ram_addr, 0xA0u);
  EXPECT_EQ(b.bios_vectors[0].index_reg, 9u);
  EXPECT_EQ(b.bios_vectors[0].table_rom_addr, 0xBFC1E538u);
  // table_count is a plain TOML integer, in hex here and in decimal in the second vector, unlike
  // the address fields, which are hex text.
  EXPECT_EQ(b.bios_vectors[0].table_count, 0x1C0u);
  EXPECT_EQ(b.bios_vectors[0].table_ram_addr, 0x200u);
  EXPECT_EQ(b.bios_vectors[1].index_reg, 9u);  // kept in 32 bits
  // The second vector leaves table_ram_addr out, which reads as 0.
  EXPECT_EQ(b.bios_vectors[1].table_ram_addr, 0u);
  ASSERT_EQ(b.bios_aliases.size(), 1u);
  // The reader keeps the address as written, with its upper bits. Here 0x80000500 is not reduced
  // to 0x500; the registration test further down sees that reduction for a kernel copy.
  EXPECT_EQ(b.bios_aliases[0].ram_addr, 0x80000500u);
  EXPECT_EQ(b.bios_aliases[0].target_key, 0x500u);
  ASSERT_EQ(b.copies.size(), 2u);
  EXPECT_EQ(b.copies[0].name, "kernel");
  EXPECT_EQ(b.copies[0].rom_lo, 0x1FC1E4D4u);
  EXPECT_EQ(b.copies[0].rom_hi, 0x1FC22B73u);
  EXPECT_EQ(b.copies[0].ram_lo, 0x500u);
  // The text "ram" or "rom" of dispatch_key becomes this flag. The second copy says "rom" and also
  // leaves kernel_bless out, so both of its flags are false.
  EXPECT_TRUE(b.copies[0].dispatch_ram);
  EXPECT_TRUE(b.copies[0].kernel_bless);
  EXPECT_EQ(b.copies[1].runtime_base, 0x1FBDA500u);
  EXPECT_FALSE(b.copies[1].dispatch_ram);
  EXPECT_FALSE(b.copies[1].kernel_bless);
  EXPECT_EQ(b.install_slots, (std::vector<uint32_t>{0x6000, 0x7800}));
  EXPECT_EQ(b.shell_entry_phys, 0x30000u);
  EXPECT_EQ(b.deliver_event_ret, 0x1234u);
}

// Each case loads one profile and hands the result to its own check, along with the project root
// that relative paths are expected to start from.
TEST(BiosProfile, DefaultsAndChoices) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const BiosProfile&, const fs::path& root)> check;
  };
  const Case cases[] = {
      {"defaults", std::string(kProgram) + kRecompiler,
       [](const BiosProfile& b, const fs::path& root) {
         // Without entry_pc, execution starts at the load address.
         EXPECT_EQ(b.entry_pc, b.load_address);
         EXPECT_TRUE(b.id.empty());
         EXPECT_TRUE(b.strict);
         EXPECT_EQ(b.out_dir, root / "generated");
         // The default output stem is the ROM's file name with a ".bin" ending removed. The cases
         // below show that the ending is matched in either case ("b.BIN" gives "b") and that
         // another extension stays ("x.rom" gives "x.rom").
         EXPECT_EQ(b.out_stem, "openbios");
         EXPECT_EQ(b.rom_path, root / "roms/openbios.bin");  // missing, nothing similar: as written
         EXPECT_TRUE(b.sha256.empty());
         EXPECT_FALSE(b.redistributable);
         EXPECT_TRUE(b.bios_vectors.empty() && b.bios_aliases.empty() && b.copies.empty() && b.install_slots.empty());
         EXPECT_EQ(b.shell_entry_phys, 0u);
         EXPECT_EQ(b.deliver_event_ret, 0u);
       }},
      {"[game] in place of [program]",
       "[game]\nname = \"G\"\nexe = \"x.rom\"\nload_address = \"1000\"\ntext_size = \"10\"\n" + std::string(kRecompiler),
       [](const BiosProfile& b, const fs::path&) {
         EXPECT_EQ(b.name, "G");
         // Address text is read as hex even without a 0x prefix, so "1000" means 0x1000 and not
         // one thousand.
         EXPECT_EQ(b.load_address, 0x1000u);
         EXPECT_EQ(b.out_stem, "x.rom");
       }},
      {"[program] wins over [game]",
       std::string(kProgram) + "[game]\nname = \"other\"\nrom = \"y.bin\"\n" + kRecompiler,
       [](const BiosProfile& b, const fs::path&) { EXPECT_EQ(b.name, "Test BIOS"); }},
      {"rom wins over exe",
       "[program]\nname = \"P\"\nexe = \"a.exe\"\nrom = \"b.BIN\"\nload_address = \"0\"\ntext_size = \"0\"\n" +
           std::string(kRecompiler),
       [](const BiosProfile& b, const fs::path& root) {
         EXPECT_EQ(b.rom_path, root / "b.BIN");
         EXPECT_EQ(b.out_stem, "b");
       }},
      {"a rom text ending in a separator gives an empty stem",
       "[program]\nname = \"P\"\nrom = \"roms/\"\nload_address = \"0\"\ntext_size = \"0\"\n" + std::string(kRecompiler),
       [](const BiosProfile& b, const fs::path&) { EXPECT_EQ(b.out_stem, ""); }},
      {"an [image] table at the root is ignored",
       std::string(kProgram) + "[image]\nsha256 = \"ab\"\nredistributable = true\n" + kRecompiler,
       [](const BiosProfile& b, const fs::path&) {
         // The digest and the redistributable flag are read from [program.image] only. A table of
         // the same name at the root leaves both at their defaults.
         EXPECT_TRUE(b.sha256.empty());
         EXPECT_FALSE(b.redistributable);
       }},
      {"normalize_mask may be left out", std::string(kProgram) + kRecompiler + "[recompiler.address_model]\n",
       [](const BiosProfile& b, const fs::path&) { EXPECT_TRUE(b.copies.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The project has to stay alive until the check returns, because the check compares paths
    // below its root.
    Project p;
    c.check(load_bios_config(p.write(c.text)), p.root());
  }
}

// Pins the loader's messages, which users read when a profile is wrong. The lone "[runtime]" case
// also fixes an order: that refusal comes before the complaint about a missing [program] table.
TEST(BiosProfile, Errors) {
  const std::string runtime_refusal =
      ": a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a preference. Runtime "
      "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
      "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
      "kernel-call HLE tier.)";
  // A complete copy table except for dispatch_key, which the case appends. The error then concerns
  // that one key, and the message names the copy 'k'.
  const std::string copy = "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\nrom_hi = \"0\"\n"
                           "ram_lo = \"0\"\nruntime_base = \"0\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "<path>"; a leading '~' means "contains"
  };
  const Case cases[] = {
      {"syntax", "[program\n", "~TOML syntax error in "},
      {"runtime table", std::string(kProgram) + kRecompiler + "[runtime]\nbios_hle = true\n", runtime_refusal},
      {"runtime before anything else", "[runtime]\n", runtime_refusal},
      {"no program", std::string(kRecompiler), ": missing [program] (or [game]) block"},
      {"no rom or exe", "[game]\nname = \"G\"\n" + std::string(kRecompiler), ": [program] missing 'rom' or 'exe' field"},
      {"no recompiler", std::string(kProgram), ": missing [recompiler] block"},
      {"no seeds", std::string(kProgram) + "[recompiler]\nout_dir = \"x\"\n", ": [recompiler] missing 'seeds' field"},
      {"normalize_mask", std::string(kProgram) + kRecompiler + "[recompiler.address_model]\nnormalize_mask = \"0xFFFFFFFF\"\n",
       ": address_model.normalize_mask must be 0x1FFFFFFF"},
      {"dispatch_key in capitals", std::string(kProgram) + kRecompiler + copy + "dispatch_key = \"RAM\"\n",
       ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
      {"bad hex names its key",
       "[program]\nname = \"P\"\nrom = \"r.bin\"\nload_address = \"zz\"\ntext_size = \"0\"\n" + std::string(kRecompiler),
       "~config field 'program.load_address': expected hex string, got 'zz'"},
      {"bad hex in a list entry", std::string(kProgram) + kRecompiler + "[[recompiler.install_slots]]\nram_addr = \"q\"\n",
       "~config field 'install_slots.ram_addr'"},
      {"missing required key", "[program]\nname = \"P\"\nrom = \"r.bin\"\ntext_size = \"0\"\n" + std::string(kRecompiler),
       "~load_address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const fs::path file = p.write(c.text);
    const std::string got = error_of(file);
    // The '~' marks messages whose other wording comes from the TOML library or is not fixed here.
    // It is cut off before the search. The remaining messages must equal the file's path plus the
    // text, character for character.
    if (c.message[0] == '~') {
      EXPECT_NE(got.find(c.message.substr(1)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, file.string() + c.message);
    }
  }
  kvtest::TempDir dir;
  kvtest::ScopedCwd cwd(dir.path());
  // A relative path that does not exist is reported as an absolute one, resolved against the
  // current directory, so the message shows where the loader looked.
  EXPECT_EQ(error_of("none/profile.toml"), "config file not found: " + (fs::current_path() / "none/profile.toml").string());
}

// ---- registration of a user's image ------------------------------------------

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

fs::path built_bios(const char* name) { return fs::path(KV_BUILD_DIR) / "guest/bios" / name; }

// Gives 64 lower-case hex digits, the form in which a registered image stores its digest and in
// which the refusal message prints it.
std::string sha256_hex(const std::vector<uint8_t>& d) {
  uint8_t out[32];
  psx_sha256_compute(d.data(), d.size(), out);
  std::string hex;
  for (uint8_t b : out) {
    // Room for two digits and the terminating NUL.
    char s[3];
    std::snprintf(s, sizeof s, "%02x", b);
    hex += s;
  }
  return hex;
}

// The start-up's identification: the first row whose image has the file's
// size and CRC-32.
const PsxBiosBackend* identify(const std::vector<uint8_t>& file) {
  const uint32_t crc = crc32_compute(file.data(), file.size());
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (b && b->image && b->image->size == file.size() && b->image->crc32 == crc) return b;
  }
  return nullptr;
}

int g_runner_calls = 0;
uint32_t g_runner_addr = 0;
void runner_dispatch(CPUState*, uint32_t addr) {
  ++g_runner_calls;
  g_runner_addr = addr;
}
// Ends in the same recorder as a plain dispatch. The state pointer can be null because the
// recorder does not use it, and the third argument is dropped.
void runner_dispatch_call(CPUState*, uint32_t addr, uint32_t) { runner_dispatch(nullptr, addr); }

// Replaces the process-wide BIOS registry with a single bundled row for the length of a test. That
// row carries the real size and checksum of the built image, but its dispatch entries only record
// calls, so no guest code has to run.
class BiosRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals are saved before the first assertion. A failed ASSERT leaves SetUp early, yet
    // googletest still runs TearDown, which would otherwise write null pointers into the registry.
    saved_registry_ = psx_bios_registry;
    saved_count_ = psx_bios_registry_count;
    saved_active_ = psx_bios_active;
    saved_image_ = psx_bios_image;
    own_bytes_ = read_bytes(built_bios("openbios.bin"));
    variant_bytes_ = read_bytes(built_bios("openbios_variant.bin"));
    ASSERT_EQ(own_bytes_.size(), 0x80000u);
    ASSERT_EQ(variant_bytes_.size(), 0x80000u);
    // The bundled image, run by the stand-in's dispatch entries.
    own_ = PsxBiosImage{};
    own_.size = 0x80000;
    own_.crc32 = crc32_compute(own_bytes_.data(), own_bytes_.size());
    own_.image_id = "OPENBIOS";
    own_.bundled = 1;
    // The row's fields in order: the image, the two dispatch entries, then the kernel bodies and
    // their count, which are empty here.
    bundled_ = {&own_, runner_dispatch, runner_dispatch_call, nullptr, 0};
    rows_ = {&bundled_};
    // The registry now points into rows_, and that row points to bundled_ and own_. All three are
    // fixture members so that they outlast the test body.
    psx_bios_registry = rows_.data();
    psx_bios_registry_count = 1;
    g_runner_calls = 0;
  }
  void TearDown() override {
    psx_bios_registry = saved_registry_;
    // The pointer is put back as well as the count, since a registration may have moved the
    // registry to another array.
    psx_bios_registry_count = saved_count_;
    psx_bios_active = saved_active_;
    psx_bios_image = saved_image_;
  }

  // A profile of the image at `rom` (absolute), with `extra` profile text.
  BiosProfile profile(const fs::path& rom, const std::string& id = "KVSECOND", const std::string& image_table = "",
                      const std::string& extra = "") {
    std::string text = "[program]\nname = \"Second image\"\n";
    // An empty id leaves the key out altogether, which makes registration fall back to the ROM's
    // model token.
    if (!id.empty()) text += "id = \"" + id + "\"\n";
    text += "rom = \"" + rom.string() + "\"\nload_address = \"0xBFC00000\"\ntext_size = \"0x80000\"\n";
    text += image_table;
    // The extra text follows the [recompiler] table, so bare keys in it would belong to that
    // table. Callers pass whole tables with their own headers.
    text += "[recompiler]\nseeds = \"seeds.toml\"\n" + extra;
    // Repeated calls in one test write to the same profile path, so the file on disk is that of
    // the latest call.
    return load_bios_config(project_.write(text));
  }

  Project project_;
  std::vector<uint8_t> own_bytes_, variant_bytes_;
  PsxBiosImage own_{};
  PsxBiosBackend bundled_{};
  std::vector<const PsxBiosBackend*> rows_;

 private:
  const PsxBiosBackend* const* saved_registry_ = nullptr;
  uint32_t saved_count_ = 0;
  const PsxBiosBackend* saved_active_ = nullptr;
  // A copy and not a pointer, because activation overwrites the global image in place.
  PsxBiosImage saved_image_{};
};

// Follows a user's image the whole way: unknown at first, then registered, identified by its
// bytes, activated, and dispatched through the entries borrowed from the bundled row.
TEST_F(BiosRegistration, SecondImageBecomesSelectableAndRunsOnTheStandIn) {
  // If the two builds were identical, registration would return the bundled row as a duplicate and
  // the rest of the test would prove nothing.
  ASSERT_NE(own_bytes_, variant_bytes_);
  EXPECT_EQ(psx_bios_has_selectable(), 0);
  EXPECT_EQ(identify(variant_bytes_), nullptr);

  // The copy's addresses are written with their upper bits set, unlike the physical ones in the
  // reader's test, so the checks below can see registration reduce them.
  const std::string kernel_copy =
      "[recompiler.runtime_exports]\nshell_entry_phys = \"0x30000\"\n"
      "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"0xBFC1E4D4\"\nrom_hi = \"0xBFC22B73\"\n"
      "ram_lo = \"0x80000500\"\nruntime_base = \"0\"\ndispatch_key = \"ram\"\nkernel_bless = true\n";
  const PsxBiosBackend* b = KestrovanV4::register_bios_profile(
      profile(built_bios("openbios_variant.bin"), "KVSECOND", "", kernel_copy));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(psx_bios_registry_count, 2u);
  EXPECT_EQ(psx_bios_has_selectable(), 1);
  EXPECT_EQ(psx_bios_find("KVSECOND"), b);
  EXPECT_EQ(psx_bios_bundled(), &bundled_);

  const PsxBiosImage& im = *b->image;
  EXPECT_EQ(im.size, 0x80000u);
  EXPECT_EQ(im.crc32, crc32_compute(variant_bytes_.data(), variant_bytes_.size()));
  uint32_t sum = 0;
  // The word sum adds the file's 32-bit words and wraps modulo 2^32. The size, 0x80000, is a
  // multiple of 4, so the last memcpy stays inside the buffer, and memcpy avoids an unaligned
  // read.
  for (size_t i = 0; i < variant_bytes_.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, &variant_bytes_[i], 4);
    sum += w;
  }
  EXPECT_EQ(im.image_wordsum, sum);
  EXPECT_EQ(std::string(im.sha256), sha256_hex(variant_bytes_));
  EXPECT_STREQ(im.image_id, "KVSECOND");
  EXPECT_EQ(im.bundled, 0u);
  EXPECT_EQ(im.shell_entry_phys, 0x30000u);
  EXPECT_EQ(im.deliver_event_ret, 0u);
  // The window is held as physical RAM addresses: 0x80000500 masked with 0x1FFFFFFF is 0x500.
  EXPECT_EQ(im.kbless_ram_lo, 0x500u);
  // One past the last byte, because rom_hi is inclusive. 0xBFC22B73 - 0xBFC1E4D4 is 0x469F; adding
  // 1 and the start 0x500 gives 0x4BA0.
  EXPECT_EQ(im.kbless_ram_hi, 0x4BA0u);
  // Offset into the ROM file: 0x1FC1E4D4 less the ROM's physical base 0x1FC00000.
  EXPECT_EQ(im.kbless_rom_off, 0x1E4D4u);
  EXPECT_EQ(b->kernel_bodies, nullptr);
  EXPECT_EQ(b->kernel_body_count, 0u);

  // Identification tells the two images apart.
  EXPECT_EQ(identify(variant_bytes_), b);
  EXPECT_EQ(identify(own_bytes_), &bundled_);

  // Activated, the user's image runs on the stand-in's dispatch entries.
  ASSERT_EQ(psx_bios_activate(b), 1);
  EXPECT_EQ(psx_bios_image.crc32, im.crc32);
  EXPECT_STREQ(psx_bios_image.image_id, "KVSECOND");
  CPUState ctx{};
  psx_dispatch(&ctx, 0xBFC00000);
  // Exactly one call, with the address passed on unmasked, shows that psx_dispatch goes through
  // the active row.
  EXPECT_EQ(g_runner_calls, 1);
  EXPECT_EQ(g_runner_addr, 0xBFC00000u);

  // The same image again, or the bundled one, adds no row.
  EXPECT_EQ(KestrovanV4::register_bios_profile(profile(built_bios("openbios_variant.bin"), "OTHER")), b);
  EXPECT_EQ(KestrovanV4::register_bios_profile(profile(built_bios("openbios.bin"), "")), &bundled_);
  EXPECT_EQ(psx_bios_registry_count, 2u);
}

TEST_F(BiosRegistration, DigestAndIdentity) {
  // The computed digest is in lower case, so its upper-case form differs from it in the letters a
  // to f only.
  const std::string sha = sha256_hex(variant_bytes_);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The profile's digest is compared without regard to case.
  const PsxBiosBackend* b = KestrovanV4::register_bios_profile(
      profile(built_bios("openbios_variant.bin"), "", "[program.image]\nsha256 = \"" + upper + "\"\n"));
  ASSERT_NE(b, nullptr);
  // Without an id the image takes the ROM's model token.
  EXPECT_STREQ(b->image->image_id, "OPENBIOS_VARIANT");
}

// A refusal is an exception whose text starts with the profile's path, and it must leave both the
// registry pointer and the row count as they were.
TEST_F(BiosRegistration, RefusalsLeaveTheRegistryUnchanged) {
  kvtest::TempDir dir;
  // One byte to either side of the required 524288: this copy has 524287 and the long one below
  // 524289.
  std::vector<uint8_t> short_rom(variant_bytes_.begin(), variant_bytes_.end() - 1);
  std::ofstream(dir / "short.bin", std::ios::binary).write(reinterpret_cast<const char*>(short_rom.data()),
                                                           static_cast<std::streamsize>(short_rom.size()));
  std::vector<uint8_t> long_rom = variant_bytes_;
  long_rom.push_back(0);
  std::ofstream(dir / "long.bin", std::ios::binary).write(reinterpret_cast<const char*>(long_rom.data()),
                                                          static_cast<std::streamsize>(long_rom.size()));
  const fs::path variant = built_bios("openbios_variant.bin");
  struct Case {
    const char* name;
    std::function<BiosProfile()> make;
    std::function<const PsxBiosBackend*()> code;
    std::string message;
  };
  const Case cases[] = {
      {"missing image", [&] { return profile(dir / "none.bin"); }, nullptr, "cannot open the BIOS image"},
      {"one byte short", [&] { return profile(dir / "short.bin"); }, nullptr, "is 524287 bytes, not 524288"},
      {"one byte long", [&] { return profile(dir / "long.bin"); }, nullptr, "is larger than 524288 bytes"},
      {"digest differs",
       [&] { return profile(variant, "KVSECOND", "[program.image]\nsha256 = \"" + sha256_hex(own_bytes_) + "\"\n"); },
       nullptr, "has SHA-256 " + sha256_hex(variant_bytes_) + ", not the profile's"},
      {"id taken by another image", [&] { return profile(variant, "OPENBIOS"); }, nullptr,
       "image id 'OPENBIOS' already names another BIOS image"},
      {"kernel window past the ROM",
       [&] {
         // The ROM ends at 0x1FC00000 + 0x80000 = 0x1FC80000. The window starts 16 bytes before
         // that and runs past it, so a check of the start address alone would let it through.
         return profile(variant, "KVSECOND", "",
                        "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"0x1FC7FFF0\"\n"
                        "rom_hi = \"0x1FC80010\"\nram_lo = \"0x500\"\nruntime_base = \"0\"\ndispatch_key = \"ram\"\n"
                        "kernel_bless = true\n");
       },
       nullptr, "address_model.copy 'kernel': ROM range 0x1FC7FFF0-0x1FC80010 is not inside the 524288-byte ROM"},
      {"no runner in the build",
       [&] {
         // Hides the bundled row, leaving registration no dispatch entries to borrow. The loop
         // sets the count back to 1 after the case.
         psx_bios_registry_count = 0;
         return profile(variant);
       },
       nullptr, "this build has no BIOS backend that can run a user's own image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile is made before the registry is noted down, since the last case changes the row
    // count while making it. The unchanged count is then 0 for that case.
    const BiosProfile prof = c.make();
    const auto* const registry = psx_bios_registry;
    const uint32_t count = psx_bios_registry_count;
    try {
      KestrovanV4::register_bios_profile(prof);
      ADD_FAILURE() << "registered";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      // rfind with position 0 can match only at the start of the text, which makes this a prefix
      // test.
      EXPECT_EQ(what.rfind(prof.profile_path.string() + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
    EXPECT_EQ(psx_bios_registry, registry);
    EXPECT_EQ(psx_bios_registry_count, count);
    psx_bios_registry_count = 1;
  }

  // With no bundled row, an explicit runner still registers the image.
  psx_bios_registry_count = 0;
  // The second argument supplies the dispatch entries directly. The bundled row stays hidden by
  // the zero count, so the new row ends up as the only one.
  const PsxBiosBackend* b = KestrovanV4::register_bios_profile(profile(variant, "KVALONE"), &bundled_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dispatch, &runner_dispatch);
  EXPECT_EQ(psx_bios_registry_count, 1u);
}

// Works on the registry directly, without the fixture, and so saves and restores the globals
// itself.
TEST(BiosRegistry, RegisterRefusesIncompleteAndDuplicateRows) {
  const auto* const saved = psx_bios_registry;
  const uint32_t saved_count = psx_bios_registry_count;
  PsxBiosImage a{};
  a.size = 0x80000;
  a.crc32 = 1;
  a.image_id = "A";
  // Each variant differs from the first image in a chosen way: the same id with another checksum,
  // the same size and checksum with another id, and no id but a checksum of its own. A refusal
  // therefore has one possible cause.
  PsxBiosImage same_id = a;
  same_id.crc32 = 2;
  PsxBiosImage same_bytes = a;
  same_bytes.image_id = "B";
  PsxBiosImage no_id = a;
  no_id.image_id = nullptr;
  no_id.crc32 = 3;
  const PsxBiosBackend ba{&a, nullptr, nullptr, nullptr, 0}, bid{&same_id, nullptr, nullptr, nullptr, 0},
      bbytes{&same_bytes, nullptr, nullptr, nullptr, 0}, bnoid{&no_id, nullptr, nullptr, nullptr, 0},
      bnoimage{nullptr, nullptr, nullptr, nullptr, 0};
  psx_bios_registry_count = 0;
  EXPECT_EQ(psx_bios_register(nullptr), 0);
  EXPECT_EQ(psx_bios_register(&bnoimage), 0);
  EXPECT_EQ(psx_bios_register(&bnoid), 0);
  // This row is accepted although its dispatch entries are null, so registration asks only for an
  // image with an id. It has to go in before the two duplicates, which are refused because of it.
  EXPECT_EQ(psx_bios_register(&ba), 1);
  EXPECT_EQ(psx_bios_register(&bid), 0);
  EXPECT_EQ(psx_bios_register(&bbytes), 0);
  ASSERT_EQ(psx_bios_registry_count, 1u);
  // The registry keeps the caller's pointer and makes no copy of the row, so a registered row must
  // outlive its use.
  EXPECT_EQ(psx_bios_registry[0], &ba);
  EXPECT_EQ(psx_bios_find("A"), &ba);
  // The row and its image are locals of this test, so the registry must stop pointing at them
  // before the function returns.
  psx_bios_registry = saved;
  psx_bios_registry_count = saved_count;
}

}  // namespace
