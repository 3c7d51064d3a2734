// Installing a package that arrives as a ZIP archive: the archive is read
// whole, its central directory checked entry by entry, everything extracted
// into a private staging folder under the mods root and the folder published
// as packages/<id>/<version> by one rename. Every failure removes what this
// installation created.
#include <cstring>
#include <set>
#include <system_error>

#include "core/crc32.h"
#include "mods/mod_deflate.h"
#include "mods/mod_file_utils.h"
#include "mods/mod_package.h"
#include "platform/atomic_file.h"
#include "platform/new_file.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

// One kept central-directory entry, in directory order.
struct ArchiveEntry {
  std::string name;  // backslashes made slashes; a directory keeps its '/'
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
  bool directory = false;
};

namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 65535;
constexpr uint32_t kMaxEntries = 4096;
constexpr uint64_t kMaxExpandedSize = 268435456;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint8_t kUnixHost = 3;

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// A Unix file type in the entry's external attributes other than a regular
// file or a directory (a symbolic link, a device, a pipe): such an entry
// could make a later entry write outside the package.
bool unsafe_unix_type(uint16_t made_by, uint32_t external_attributes) {
  if ((made_by >> 8) != kUnixHost) return false;
  const uint32_t type = (external_attributes >> 16) & 0170000;
  return type != 0 && type != 0100000 && type != 0040000;
}

// The central directory: every entry checked and kept, or the first refusal.
bool read_central_directory(const std::vector<uint8_t>& zip, std::vector<ArchiveEntry>& entries, std::string* error) {
  const size_t size = zip.size();
  if (size < kEndRecordSize) return fail(error, "not a ZIP archive");
  const size_t lowest = size > kEndRecordSize + kMaxCommentSize ? size - kEndRecordSize - kMaxCommentSize : 0;
  size_t end = size - kEndRecordSize;
  while (le32(zip, end) != kEndSignature) {
    if (end == lowest) return fail(error, "ZIP end record is missing");
    --end;
  }
  const uint32_t count = le16(zip, end + 10);
  const uint64_t dir_size = le32(zip, end + 12), dir_offset = le32(zip, end + 16);
  if (count > kMaxEntries || dir_offset + dir_size > size) return fail(error, "ZIP central directory is invalid");
  if (count == 0) return fail(error, "archive root does not contain manifest.toml");

  std::set<std::string> seen;  // names in their normal form, to refuse repeats
  uint64_t expanded = 0;
  uint64_t at = dir_offset;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > size || le32(zip, at) != kCentralSignature) return fail(error, "ZIP entry record is invalid");
    const uint16_t flags = le16(zip, at + 8);
    ArchiveEntry e;
    e.method = le16(zip, at + 10);
    if (flags & 1) return fail(error, "encrypted ZIP entries are not supported");
    if (e.method != 0 && e.method != 8) return fail(error, "ZIP compression method is not supported");
    const uint64_t n = le16(zip, at + 28), m = le16(zip, at + 30), k = le16(zip, at + 32);
    if (at + 46 + n + m + k > size) return fail(error, "ZIP entry name is truncated");
    e.crc32 = le32(zip, at + 16);
    e.compressed_size = le32(zip, at + 20);
    e.uncompressed_size = le32(zip, at + 24);
    e.local_header_offset = le32(zip, at + 42);
    e.name.assign(reinterpret_cast<const char*>(zip.data() + at + 46), n);
    for (char& c : e.name)
      if (c == '\\') c = '/';
    e.directory = !e.name.empty() && e.name.back() == '/';
    const std::string checked = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
    if (!safe_archive_name(checked) || unsafe_unix_type(le16(zip, at + 4), le32(zip, at + 38)) ||
        !seen.insert(fs::path(checked).lexically_normal().generic_string()).second)
      return fail(error, "unsafe ZIP path: " + e.name);
    expanded += e.uncompressed_size;
    if (expanded > kMaxExpandedSize) return fail(error, "expanded archive exceeds the size limit");
    entries.push_back(std::move(e));
    at += 46 + n + m + k;
  }
  for (const ArchiveEntry& e : entries)
    if (!e.directory && e.name == "manifest.toml") return true;
  return fail(error, "archive root does not contain manifest.toml");
}

// Writes one entry below `staging` (names were checked to stay there).
bool extract_entry(const std::vector<uint8_t>& zip, const ArchiveEntry& e, const fs::path& staging,
                   std::string* error) {
  const fs::path target = staging / fs::path(e.name).lexically_normal();
  std::error_code ec;
  if (e.directory) {
    fs::create_directories(target, ec);
    return ec ? fail(error, "cannot create archive directory: " + ec.message()) : true;
  }
  const uint64_t local = e.local_header_offset;
  if (local + 30 > zip.size() || le32(zip, local) != kLocalSignature) return fail(error, "ZIP local entry is invalid");
  const uint64_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
  if (data + e.compressed_size > zip.size()) return fail(error, "ZIP entry payload is invalid");

  std::vector<uint8_t> inflated;
  const uint8_t* bytes = zip.data() + data;
  if (e.method == 0) {
    if (e.compressed_size != e.uncompressed_size) return fail(error, "stored ZIP entry has inconsistent size");
  } else {
    if (!inflate_deflate(bytes, e.compressed_size, e.uncompressed_size, inflated))
      return fail(error, "cannot inflate ZIP entry: " + e.name);
    bytes = inflated.data();
  }
  if (crc32_compute(bytes, e.uncompressed_size) != e.crc32) return fail(error, "ZIP entry checksum failed: " + e.name);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(error, "cannot create archive parent directory: " + ec.message());
  if (!platform::write_new_file(target, bytes, e.uncompressed_size, ec))
    return fail(error, "cannot extract archive entry: " + e.name);
  return true;
}

}  // namespace

bool ModPackageManager::install_archive(const fs::path& archive, std::string* installed_id,
                                        std::string* installed_version, std::string* error) {
  std::vector<uint8_t> zip;
  if (!read_file(archive, zip, error)) return false;
  std::vector<ArchiveEntry> entries;
  if (!read_central_directory(zip, entries, error)) return false;

  const fs::path staging_root = root_ / ".staging";
  const fs::path staging = staging_root / ("install-" + std::to_string(crc32_compute(zip.data(), zip.size())));
  bool created = false;  // the staging folder is this installation's to remove
  const auto discard = [&](std::string text) {
    std::error_code ignored;
    if (created) fs::remove_all(staging, ignored);
    return fail(error, std::move(text));
  };
  try {
    std::error_code ec;
    std::string why;
    if (!platform::create_folders_durable(staging_root, &why))
      return fail(error, "cannot create install staging root: " + why);
    // A leftover from an interrupted run (or an installation of the same
    // archive in progress) is reported, never removed on a guess.
    if (fs::symlink_status(staging).type() != fs::file_type::not_found)
      return fail(error, "install staging path already exists; remove " + staging.string());
    created = fs::create_directory(staging, ec);
    if (ec || !created) return discard("cannot create staging directory: " + ec.message());

    std::string message;
    for (const ArchiveEntry& e : entries)
      if (!extract_entry(zip, e, staging, &message)) return discard(message);

    ModPackage staged;
    if (!read_manifest(staging / "manifest.toml", staged, &message)) return discard(message);
    const fs::path published = root_ / "packages" / staged.id / staged.version;
    if (fs::symlink_status(published).type() != fs::file_type::not_found)
      return discard("package version is already installed");
    // A first install creates packages/ and packages/<id>/: they are on
    // the disk with their entries before the package is renamed into them.
    if (!platform::create_folders_durable(published.parent_path(), &why))
      return discard("cannot create package directory: " + why);
    // Every extracted file and folder is on the disk before the package
    // comes into view, and the rename is on the disk before it is reported.
    if (!platform::flush_tree(staging)) return discard("cannot flush the installed package to the disk");
    if (!platform::rename_durable(staging, published, &why)) return discard("cannot publish installed package: " + why);
    created = false;

    // Read again from where it now lies, so that overlay and derived-disc
    // paths name the published folder rather than the vanished staging one.
    ModPackage package;
    if (!read_manifest(published / "manifest.toml", package, &message)) {
      fs::remove_all(published, ec);
      return fail(error, message);
    }
    if (installed_id) *installed_id = package.id;
    if (installed_version) *installed_version = package.version;
    installed_[package.id][package.version] = std::move(package);
    return true;
  } catch (const std::exception& e) {
    return discard(std::string("cannot install package archive: ") + e.what());
  }
}

}  // namespace KestrovanV4
