/*
 * Turns a BIOS profile into a registry entry. The ROM is read and hashed, its kernel window is
 * checked, and an image record is filled in a local object. The registry is then searched for the
 * same image or a clashing id, and only after that is the record moved into permanent storage and
 * registered. Because the registry keeps pointers to the record and the record points at its own
 * strings, entries in s_registered must stay in place once registered.
 */
#include "config/bios_registration.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "core/crc32.h"
#include "core/psx_sha256.h"
#include "platform/directory.h"

namespace KestrovanV4 {
namespace {

// 0x80000 is 524,288 bytes. The ROM starts at physical address 0x1FC00000, so an offset into the
// image is the physical address minus kRomPhys.
constexpr uint32_t kRomSize = 0x80000;
constexpr uint32_t kRomPhys = 0x1FC00000;

// A registered image with the texts its record points at. Kept in a deque so
// that records never move once the registry refers to them.
struct Registered {
  // The image record's id and hash pointers refer to these two strings, so they must not change
  // after registration.
  std::string image_id;
  std::string sha256;
  PsxBiosImage image{};
  PsxBiosBackend backend{};
};
std::deque<Registered> s_registered;

[[noreturn]] void refuse(const BiosProfile& p, const std::string& why) {
  throw std::runtime_error(fmt::format("{}: {}", p.profile_path.string(), why));
}

// The ROM file's bytes; refuses anything but a 512 KiB image.
std::vector<uint8_t> read_rom(const BiosProfile& p) {
  const std::string shown = p.rom_path.string();
  // Cleared so that an EINVAL seen below comes from this open and not from an earlier call.
  errno = 0;
  std::FILE* in = platform::open_regular_file(shown);
  if (!in && errno == EINVAL) refuse(p, fmt::format("cannot open the BIOS image {}: not a regular file", shown));
  if (!in) refuse(p, fmt::format("cannot open the BIOS image {}", shown));
  std::vector<uint8_t> rom(kRomSize + 1);  // one byte more shows a longer file
  const size_t got = std::fread(rom.data(), 1, rom.size(), in);
  // The error flag has to be read before fclose, after which the stream no longer exists.
  const bool bad = std::ferror(in) != 0;
  std::fclose(in);
  if (bad) refuse(p, fmt::format("cannot read the BIOS image {}", shown));
  if (got > kRomSize) refuse(p, fmt::format("the BIOS image {} is larger than {} bytes", shown, kRomSize));
  if (got < kRomSize) refuse(p, fmt::format("the BIOS image {} is {} bytes, not {}", shown, got, kRomSize));
  rom.resize(kRomSize);
  return rom;
}

std::string sha256_hex(const std::vector<uint8_t>& data) {
  uint8_t digest[32];
  psx_sha256_compute(data.data(), data.size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x0A becomes "0a" and the result is 64 lower-case
  // characters.
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The kernel-bless window: the first copy keyed by RAM address that takes
// part in kernel bless, with its ROM range checked against the image.
void set_kernel_window(const BiosProfile& p, PsxBiosImage& im) {
  // When no copy qualifies, the window fields keep the values they had on entry.
  for (const AddressModelCopy& c : p.copies) {
    if (!c.kernel_bless || !c.dispatch_ram) continue;
    const uint32_t lo = c.rom_lo & 0x1FFFFFFFu;
    const uint32_t hi = c.rom_hi & 0x1FFFFFFFu;
    // rom_hi is inclusive, so the last address allowed is 0x1FC7FFFF.
    if (lo < kRomPhys || hi < lo || hi >= kRomPhys + kRomSize)
      refuse(p, fmt::format("address_model.copy '{}': ROM range 0x{:08X}-0x{:08X} is not inside the {}-byte ROM",
                            c.name, c.rom_lo, c.rom_hi, kRomSize));
    // Inclusive bounds need the extra one: 0x1FC10000 to 0x1FC1FFFF spans 0x10000 bytes.
    const uint32_t span = hi - lo + 1;
    const uint32_t ram = c.ram_lo & 0x1FFFFFFFu;
    // Comparing with the room left after `ram` avoids an addition that could wrap for a large
    // span.
    if (ram >= 0x200000u || span > 0x200000u - ram)
      refuse(p, fmt::format("address_model.copy '{}': RAM range at 0x{:08X} (+0x{:X}) is not inside RAM", c.name,
                            c.ram_lo, span));
    im.kbless_ram_lo = ram;
    // The upper RAM bound is exclusive: a window at 0x500 with span 0x10000 ends at 0x10500.
    im.kbless_ram_hi = ram + span;
    im.kbless_rom_off = lo - kRomPhys;
    return;
  }
}

}  // namespace

const PsxBiosBackend* register_bios_profile(const BiosProfile& profile, const PsxBiosBackend* code) {
  const std::vector<uint8_t> rom = read_rom(profile);
  // Everything is built in this local object, so a refusal before the final step leaves nothing
  // behind.
  Registered r;
  r.sha256 = sha256_hex(rom);
  // The profile may write its hash in either letter case. An empty hash skips the comparison.
  if (!profile.sha256.empty() && lower_ascii(profile.sha256) != r.sha256)
    refuse(profile, fmt::format("the BIOS image {} has SHA-256 {}, not the profile's {}", profile.rom_path.string(),
                                r.sha256, profile.sha256));
  r.image_id = profile.id.empty() ? bios_model_token(profile.rom_path) : profile.id;
  if (r.image_id.empty()) refuse(profile, "the BIOS image has no identifier (give [program] id)");

  PsxBiosImage& im = r.image;
  set_kernel_window(profile, im);
  im.shell_entry_phys = profile.shell_entry_phys;
  im.deliver_event_ret = profile.deliver_event_ret;
  im.size = kRomSize;
  im.crc32 = crc32_compute(rom.data(), rom.size());
  uint32_t sum = 0;
  // Adds the image as little-endian 32-bit words, modulo 2^32; bytes 01 00 00 80 count as
  // 0x80000001. Reading up to i + 3 stays in bounds because read_rom returns exactly 0x80000
  // bytes.
  for (size_t i = 0; i < rom.size(); i += 4)
    sum += uint32_t(rom[i]) | uint32_t(rom[i + 1]) << 8 | uint32_t(rom[i + 2]) << 16 | uint32_t(rom[i + 3]) << 24;
  im.image_wordsum = sum;
  im.bundled = 0;

  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (!b || !b->image) continue;
    // This comes before the id check, so registering the same image again returns its row instead
    // of clashing with its own id.
    if (b->image->size == im.size && b->image->crc32 == im.crc32) return b;  // already known
    if (b->image->image_id && r.image_id == b->image->image_id)
      refuse(profile, fmt::format("image id '{}' already names another BIOS image", r.image_id));
  }

  if (!code) code = psx_bios_bundled();
  if (!code || !code->dispatch || !code->dispatch_call)
    refuse(profile, "this build has no BIOS backend that can run a user's own image");
  // The runner interprets whatever image is loaded; translated kernel bodies
  // belong to the image they were made from, so the user's image has none.
  r.backend = {nullptr, code->dispatch, code->dispatch_call, nullptr, 0};

  // The move comes before the pointers are taken. A short string can keep its characters inside
  // the object, so a c_str() taken from `r` would not be valid for `kept`.
  Registered& kept = s_registered.emplace_back(std::move(r));
  kept.image.image_id = kept.image_id.c_str();
  kept.image.sha256 = kept.sha256.c_str();
  kept.backend.image = &kept.image;
  if (!psx_bios_register(&kept.backend)) {
    // The element just added is the last one, so removing it leaves the earlier records where they
    // are.
    s_registered.pop_back();
    refuse(profile, fmt::format("the BIOS image '{}' could not be registered", profile.rom_path.string()));
  }
  return &kept.backend;
}

}  // namespace KestrovanV4
