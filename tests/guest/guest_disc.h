// Reading the discs the build packs, through the BIOS's own ISO 9660
// lookup: cooked .iso (2048-byte sectors) or raw .bin (2352-byte Mode 2
// Form 1 sectors, user data at byte 24).
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "guest/guest_image.h"

extern "C" {
#include "guest/bios/rom/cnf.h"
#include "guest/bios/rom/iso9660.h"
}

namespace guest_disc {

struct Disc {
  std::vector<uint8_t> bytes;
  size_t sector_size = 2048;
  size_t data_offset = 0;

  static Disc open(const std::string& path) {
    Disc d;
    d.bytes = guest_image::read_file(path);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bin") == 0) {
      d.sector_size = 2352;
      d.data_offset = 24;
    }
    return d;
  }
  static int read(void* ctx, u32 lba, u8* buf) {
    auto* d = static_cast<Disc*>(ctx);
    size_t off = size_t(lba) * d->sector_size + d->data_offset;
    if (off + ISO_SECTOR > d->bytes.size()) return 1;
    std::memcpy(buf, d->bytes.data() + off, ISO_SECTOR);
    return 0;
  }
  // The whole file at `path` on the disc, or nothing.
  std::optional<std::vector<uint8_t>> file(const char* path) {
    iso_volume v;
    std::vector<u8> scratch(ISO_SECTOR);
    if (iso_mount(&v, read, this, scratch.data()) != ISO_OK) return std::nullopt;
    iso_entry e;
    if (iso_find(&v, path, &e) != ISO_OK || e.is_dir) return std::nullopt;
    std::vector<uint8_t> out;
    std::vector<u8> sector(ISO_SECTOR);
    for (u32 i = 0; out.size() < e.size; i++) {
      if (read(this, e.lba + i, sector.data())) return std::nullopt;
      size_t n = std::min<size_t>(ISO_SECTOR, e.size - out.size());
      out.insert(out.end(), sector.begin(), sector.begin() + long(n));
    }
    return out;
  }
  // SYSTEM.CNF as the boot loader parses it.
  std::optional<boot_conf> system_cnf() {
    auto f = file("cdrom:\\SYSTEM.CNF;1");
    if (!f) return std::nullopt;
    boot_conf c;
    cnf_defaults(&c);
    if (cnf_parse(reinterpret_cast<const char*>(f->data()), u32(f->size()), &c) != CNF_OK)
      return std::nullopt;
    return c;
  }
};

}  // namespace guest_disc
