/*
 * Computes SHA-256 digests of disc images, whole or by byte range, and finds the data file behind
 * a cue sheet. sha256_file resolves the path and then reads either decoded CHD sectors or a plain
 * file. sha256_disc_range picks a CHD or plain helper, which feeds the caller's hash context piece
 * by piece; the digest is taken only once the whole range has been read. raw_image_path relies on
 * cue_file_line to parse the sheet. The only state shared between calls is the count of file
 * reads.
 */
#include "mods/mod_disc_image.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <vector>

#include "core/psx_sha256.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "platform/directory.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRawSector = 2352;
constexpr uint64_t kUserSector = 2048;
constexpr uint64_t kRawUserOffset = 24;  // Mode 2: sync, header, subheader
// A block small enough to come from the heap and be reused page for page:
// a megabyte would be a fresh mapping, faulted in on every call.
constexpr size_t kFileBlock = 64u << 10;

std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// Finishes the context, so it must come after the last update and be called once for each context.
std::string digest_text(PsxSha256Ctx& ctx) {
  uint8_t out[32];
  psx_sha256_final(&ctx, out);
  static const char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (int i = 0; i < 32; ++i) {
    text[size_t(2 * i)] = kHex[out[i] >> 4];
    text[size_t(2 * i + 1)] = kHex[out[i] & 15];
  }
  return text;
}

bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// Hashes the range sector by sector, since a CHD is decoded in whole sectors, and takes only the
// wanted part of the first and last.
bool hash_chd_range(const fs::path& stock, ModPatchTarget target, uint64_t offset, uint64_t length,
                    PsxSha256Ctx& ctx, std::string& error) {
  PS1::ISOReader reader;
  if (!reader.Open(stock.string())) return fail(error, "cannot open stock CHD range: " + stock.string());
  const bool raw = target == ModPatchTarget::disc_raw;
  const uint64_t size = raw ? kRawSector : kUserSector;
  // An empty range still has to start inside the image (its end at most).
  if (length == 0 && offset > reader.GetSectorCount() * size)
    return fail(error, "overlay expected range exceeds stock CHD");
  // Sized for a raw sector, so it also holds the smaller user sector.
  uint8_t sector[kRawSector] = {};
  while (length > 0) {
    // Raw offset 5000 is sector 2, byte 296, and the first piece is at most 2352 - 296 = 2056
    // bytes. Later pieces start at byte 0.
    const uint64_t lba = offset / size, pos = offset % size;
    // Tested before the sector number is narrowed to 32 bits, so an oversized offset cannot wrap
    // onto a real sector.
    if (lba >= reader.GetSectorCount()) return fail(error, "overlay expected range exceeds stock CHD");
    const bool ok = raw ? reader.ReadRawSector(uint32_t(lba), sector) : reader.ReadSector(uint32_t(lba), sector);
    if (!ok) return fail(error, "cannot decode stock CHD overlay range");
    const uint64_t piece = std::min(size - pos, length);
    psx_sha256_update(&ctx, sector + pos, size_t(piece));
    offset += piece;
    length -= piece;
  }
  return true;
}

bool hash_plain_range(const fs::path& stock, ModPatchTarget target, uint64_t offset, uint64_t length,
                      PsxSha256Ctx& ctx, std::string& error) {
  // A cue sheet is replaced by the data file it names; the offsets count in that file.
  const fs::path data = raw_image_path(stock, error);
  if (data.empty()) return false;
  // Only a regular file is opened: a pipe would block the open.
  std::ifstream in;
  if (platform::is_regular_file(data.string())) in.open(data, std::ios::binary);
  if (!in.is_open()) return fail(error, "cannot open stock image range: " + data.string());
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  // tellg reports failure as -1, which would turn into a huge size if converted unchecked.
  if (end < 0) return fail(error, "cannot size stock image: " + data.string());
  const uint64_t size = uint64_t(end);
  // User offsets map onto raw sectors when the reader reads the file as raw.
  const bool mapped = target == ModPatchTarget::disc_user && PS1::bare_image_is_raw(in, size);
  // An empty range still has to start inside the image (its end at most).
  if (length == 0 && offset > (mapped ? size / kRawSector * kUserSector : size))
    return fail(error, "overlay expected range exceeds stock image");
  std::vector<char> piece_bytes(kUserSector);
  while (length > 0) {
    uint64_t pos = offset, piece = std::min(kUserSector, length);
    // In a raw image each piece must stop at the end of its user data, or it would run into the
    // next sector's header. User offset 5000 is sector 2, byte 904, so it is read at 4704 + 24 +
    // 904 = 5632, for at most 1144 bytes.
    if (mapped) {
      const uint64_t within = offset % kUserSector;
      pos = (offset / kUserSector) * kRawSector + kRawUserOffset + within;
      piece = std::min(kUserSector - within, length);
    }
    // pos is compared first so that size - pos cannot wrap below zero.
    if (pos > size || piece > size - pos) return fail(error, "overlay expected range exceeds stock image");
    // seekg fails on a stream whose fail bit is set, so flags left by earlier reads are cleared
    // first.
    in.clear();
    in.seekg(std::streamoff(pos));
    if (!in.read(piece_bytes.data(), std::streamsize(piece)))
      return fail(error, "cannot read stock image overlay range");
    psx_sha256_update(&ctx, piece_bytes.data(), size_t(piece));
    offset += piece;
    length -= piece;
  }
  return true;
}

}  // namespace

namespace {
std::atomic<uint64_t> s_file_reads{0};
}  // namespace

uint64_t sha256_file_reads() { return s_file_reads.load(); }

bool sha256_file(const fs::path& image, std::string& digest, std::string& error) {
  digest.clear();
  if (image.empty()) return true;
  // Counted before anything is opened, so a failed attempt counts too, while an empty path does
  // not.
  s_file_reads.fetch_add(1);
  const DiscPathResolution r = resolve_disc_path(image);
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  // The extension tested is that of the resolved mount path, which may differ from the path passed
  // in.
  if (lower_extension(r.mount_path) == ".chd") {
    PS1::ISOReader reader;
    if (!reader.Open(r.mount_path.string()))
      return fail(error, "cannot decode image fingerprint: " + r.mount_path.string());
    uint8_t sector[kRawSector] = {};
    for (uint32_t lba = 0, n = reader.GetSectorCount(); lba < n; ++lba) {
      if (!reader.ReadRawSector(lba, sector))
        return fail(error, "cannot finish decoding image fingerprint: " + r.mount_path.string());
      psx_sha256_update(&ctx, sector, sizeof sector);
    }
  } else {
    std::ifstream in;
    if (platform::is_regular_file(r.data_path.string())) in.open(r.data_path, std::ios::binary);
    if (!in.is_open()) return fail(error, "cannot fingerprint image: " + r.data_path.string());
    std::vector<char> block(kFileBlock);
    for (;;) {
      in.read(block.data(), std::streamsize(block.size()));
      const std::streamsize got = in.gcount();
      // The last read usually comes up short and sets the fail bit, yet its bytes count, so they
      // are hashed before the stream is tested. A file of 100,000 bytes gives 65,536, then 34,464.
      if (got > 0) psx_sha256_update(&ctx, block.data(), size_t(got));
      if (!in) break;
    }
    // The loop ends on any failure; only end of file without a read error means the whole file was
    // hashed.
    if (!in.eof() || in.bad()) return fail(error, "cannot finish fingerprinting image: " + r.data_path.string());
  }
  digest = digest_text(ctx);
  return true;
}

bool sha256_disc_range(const fs::path& stock, ModPatchTarget target, uint64_t offset, uint64_t length,
                       std::string& digest, std::string& error) {
  digest.clear();
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  // The path is tested as given, without disc-path resolution, so a cue sheet takes the plain
  // branch.
  const bool ok = lower_extension(stock) == ".chd" ? hash_chd_range(stock, target, offset, length, ctx, error)
                                                   : hash_plain_range(stock, target, offset, length, ctx, error);
  if (!ok) return false;
  digest = digest_text(ctx);
  return true;
}

// The line FILE "GAME.BIN" BINARY gives the name GAME.BIN and the rest " BINARY", with its leading
// blank kept so that a caller can put the line together again.
bool cue_file_line(const std::string& line, std::string& name, std::string& rest) {
  size_t i = line.find_first_not_of(" \t");
  // Four letters and one more character must be there, which makes the reads up to i + 4 valid.
  if (i == std::string::npos || line.size() - i < 5) return false;
  for (size_t k = 0; k < 4; ++k)
    if (std::toupper(static_cast<unsigned char>(line[i + k])) != "FILE"[k]) return false;
  // Without this a longer word such as FILES would pass as the keyword. A quote may follow FILE
  // directly.
  if (line[i + 4] != ' ' && line[i + 4] != '\t' && line[i + 4] != '"') return false;
  i = line.find_first_not_of(" \t", i + 4);
  if (i == std::string::npos) return false;
  size_t end = 0;
  if (line[i] == '"') {
    end = line.find('"', i + 1);
    if (end == std::string::npos) return false;
    name = line.substr(i + 1, end - i - 1);
    ++end;
  } else {
    // A bare name may run to the end of the line; the search then returns npos, which min turns
    // into the line's length.
    end = std::min(line.find_first_of(" \t", i), line.size());
    name = line.substr(i, end - i);
  }
  rest = line.substr(end);
  // By now name and rest have been overwritten, even when an empty quoted name makes the result
  // false.
  return !name.empty();
}

fs::path raw_image_path(const fs::path& image, std::string& error) {
  if (lower_extension(image) != ".cue") return image;
  std::ifstream in;
  if (platform::is_regular_file(image.string())) in.open(image, std::ios::binary);
  if (!in.is_open()) {
    error = "cannot open disc CUE: " + image.string();
    return {};
  }
  std::string line, name, rest;
  while (std::getline(in, line)) {
    // A cue written on Windows ends its lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first match ends the search, so later FILE lines are ignored. An absolute name replaces
    // the cue's folder when the two are joined.
    if (cue_file_line(line, name, rest)) return (image.parent_path() / name).lexically_normal();
  }
  error = "disc CUE has no source file: " + image.string();
  return {};
}

}  // namespace KestrovanV4
