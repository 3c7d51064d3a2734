/*
 * Turns a list of files into the sectors of a disc's file system. build_iso checks each path while
 * growing a tree of Dir nodes, sorts and numbers the directories level by level, then gives
 * everything a sector address. Only after that does it write, because the descriptor, path tables
 * and directory records all hold addresses and sizes from the earlier passes. Sizes are computed
 * in one pass and bytes written in another, so record_length and the sector-boundary rule must
 * stay the same in both. Data files end up as user data and submode bytes; XA files are also kept
 * as whole raw sectors, which raw_at looks up by address.
 */
#include "tools/mkdisc/iso9660.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "tools/mkdisc/cd_sector.h"

namespace mkdisc {
namespace {

constexpr uint32_t kPvdLba = 16;
// One descriptor at 16 and its terminator at 17 make 18 the first free sector; another descriptor
// would push this up.
constexpr uint32_t kPathTableLba = 18;
constexpr size_t kXaFieldBytes = 14;
constexpr uint16_t kXaAttrForm1 = 0x0D55;  // read/execute for all, Mode 2 Form 1
// The Form 1 attributes plus the top bit, 0x8000, which marks a directory.
constexpr uint16_t kXaAttrDirectory = 0x8D55;
constexpr uint16_t kXaAttrForm2Interleaved = 0x3555;  // read/execute for all, Form 2, interleaved
constexpr size_t kMaxXaChannels = 32;  // the subheader's channel number has 5 bits
// The file number is one byte, and 0 is left for entries that are not XA files.
constexpr size_t kMaxXaFiles = 255;
constexpr size_t kMaxDirectories = 65535;  // path table parent numbers are 16-bit
// 147 sectors of 2,048 bytes are exactly 128 sectors of 2,352 bytes.
constexpr uint64_t kAmbiguousSectors = 147;

// Every date on the disc: 2000-01-01 00:00:00 GMT, so that a build is
// reproducible byte for byte.
constexpr uint8_t kRecordDate[7] = {100, 1, 1, 0, 0, 0, 0};
// Sixteen digits, YYYYMMDDHHMMSS and hundredths. The field's 17th byte, the offset from GMT, is
// not in the text and stays zero in the cleared sector.
constexpr char kVolumeDate[] = "2000010100000000";

bool is_d_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// True for an empty string, so callers that need at least one character test for that themselves.
bool all_d_chars(const std::string& s) { return std::all_of(s.begin(), s.end(), is_d_char); }

// Makes a name printable for error messages: a newline byte shows as \x0A. The loop variable is
// unsigned so that bytes from 0x80 up give a valid index into the hex digits.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      q += "\\x";
      q += hex[c >> 4];
      q += hex[c & 15];
    } else {
      q += char(c);
    }
  }
  return q + "\"";
}

// Splits at the first dot, so "A.B.C" has the extension "B.C" and fails on its second dot. A given
// ";1" fails in the same way, while "NAME." passes with an empty extension.
bool check_file_name(const std::string& name, const std::string& dest, std::string* error) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > kMaxNameLength || ext.size() > kMaxExtensionLength ||
      !all_d_chars(base) || !all_d_chars(ext)) {
    *error = "bad file name " + quoted(name) + " in " + quoted(dest) +
             ": use 1-8 of A-Z 0-9 _, optionally followed by \".\" and 0-3 of them"
             " (the version \";1\" is added)";
    return false;
  }
  return true;
}

bool check_dir_name(const std::string& name, const std::string& dest, std::string* error) {
  if (name.empty() || name.size() > kMaxNameLength || !all_d_chars(name)) {
    *error = "bad directory name " + quoted(name) + " in " + quoted(dest) +
             ": use 1-8 of A-Z 0-9 _";
    return false;
  }
  return true;
}

// Returns at least one component and keeps empty ones: "/A", "A/" and "A//B" each yield an empty
// part, which the name checks then refuse.
std::vector<std::string> split_path(const std::string& dest) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = dest.find('/', start);
    // Without a further slash the count is npos less start, still far beyond the text, so substr
    // stops at the end of the string.
    parts.push_back(dest.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Identifiers in the order the directory records and the path table need:
// name part, then extension, each compared as if padded with blanks.
int compare_padded(const std::string& a, const std::string& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A blank sorts below every accepted character, so "AB" comes before "AB0".
    unsigned char ca = i < a.size() ? a[i] : ' ';
    unsigned char cb = i < b.size() ? b[i] : ' ';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

// Compares the name parts first and the extensions only on a tie. "AB.TXT" precedes "AB1.BIN"
// because the blank after "AB" is below "1", whatever the extensions are.
bool identifier_less(const std::string& a, const std::string& b) {
  size_t da = a.find('.'), db = b.find('.');
  std::string na = a.substr(0, da), nb = b.substr(0, db);
  int c = compare_padded(na, nb);
  if (c != 0) return c < 0;
  std::string ea = da == std::string::npos ? "" : a.substr(da + 1);
  std::string eb = db == std::string::npos ? "" : b.substr(db + 1);
  return compare_padded(ea, eb) < 0;
}

struct Dir;

// One line of a directory. build_iso sets either dir or file, and both are borrowed: the Dir
// belongs to its parent's owned list, the IsoFile to the caller's vector.
struct Entry {
  std::string name;              // without version
  Dir* dir = nullptr;            // set for a directory
  const IsoFile* file = nullptr;  // set for a file
  uint32_t lba = 0;
  uint32_t sectors = 0;           // a file's
  uint8_t xa_number = 0;          // an XA file's number (from 1)
};

// A directory in the tree. Children are held by unique_ptr so that their addresses stay put when
// owned grows; Entry::dir, the path map and the ordering list all keep plain pointers to them.
struct Dir {
  std::string name;
  // Null for the root alone; the writers then use the root as its own parent.
  Dir* parent = nullptr;
  std::vector<Entry> entries;  // sorted before layout
  std::vector<std::unique_ptr<Dir>> owned;
  uint16_t number = 0;  // 1-based path table number
  uint32_t lba = 0;
  uint32_t sectors = 0;
};

// The fixed part is 33 bytes, and the identifier is padded to an even total before the XA field.
// "A.BIN;1" has 7 characters: 33 + 7 = 40, plus 14 makes 54. The longest accepted identifier, 14
// characters, gives 62, well within the one-byte length field.
size_t record_length(size_t id_len) {
  size_t len = 33 + id_len;
  if (len & 1) ++len;
  return len + kXaFieldBytes;
}

std::string identifier_of(const Entry& e) { return e.dir ? e.name : e.name + ";1"; }

// Counts sectors under the rule that a record may not cross a sector boundary. With 54-byte
// records, "." and ".." use 96 bytes and 36 more records reach 2,040; the 37th opens a second
// sector. The directory writer in build_iso must break at the same places, or records would run
// past the space reserved here.
uint32_t directory_sectors(const Dir& d) {
  size_t sector = 0, used = 2 * record_length(1);  // "." and ".."
  for (const Entry& e : d.entries) {
    size_t len = record_length(identifier_of(e).size());
    if (used + len > kUserBytes) {
      ++sector;
      used = 0;
    }
    used += len;
  }
  return uint32_t(sector + 1);
}

void put_le16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
// Stores the value twice, little-endian then big-endian, in 4 bytes: 1 becomes 01 00 00 01.
void put_both16(uint8_t* p, uint32_t v) {
  put_le16(p, v);
  put_be16(p + 2, v);
}
void put_both32(uint8_t* p, uint32_t v) {
  put_le32(p, v);
  put_be32(p + 4, v);
}
// Pads with blanks and cuts text longer than the field; no terminating zero is written.
void put_text(uint8_t* p, size_t width, const std::string& s) {
  std::memset(p, ' ', width);
  std::memcpy(p, s.data(), std::min(width, s.size()));
}

// Writes one directory record; returns its length. `xa` adds the CD-XA field
// (not used for the root record inside the volume descriptor).
size_t put_record(uint8_t* p, uint32_t lba, uint32_t size, bool is_dir, const uint8_t* id,
                  size_t id_len, bool xa, uint16_t attr = 0, uint8_t file_number = 0) {
  // Without the XA field a one-byte identifier gives 34 bytes, exactly the room between offsets
  // 156 and 190 of the volume descriptor.
  size_t len = xa ? record_length(id_len) : ((33 + id_len + 1) & ~size_t(1));
  // Clears the padding byte and the fields not set below, such as the XA owner numbers.
  std::memset(p, 0, len);
  p[0] = uint8_t(len);
  put_both32(p + 2, lba);
  put_both32(p + 10, size);
  std::memcpy(p + 18, kRecordDate, 7);
  p[25] = is_dir ? 0x02 : 0x00;
  put_both16(p + 28, 1);  // volume sequence number
  p[32] = uint8_t(id_len);
  std::memcpy(p + 33, id, id_len);
  if (xa) {
    // Counted back from the end of the record, so a padding byte falls between the identifier and
    // this field.
    uint8_t* x = p + len - kXaFieldBytes;
    // An attr of 0 means choose by kind; only XA files pass their own value.
    put_be16(x + 4, attr ? attr : (is_dir ? kXaAttrDirectory : kXaAttrForm1));
    x[6] = 'X';
    x[7] = 'A';
    x[8] = file_number;
  }
  return len;
}

}  // namespace

const uint8_t* IsoImage::raw_at(uint32_t lba) const {
  for (const RawRun& r : raw) {
    const uint32_t count = uint32_t(r.sectors.size() / kRawSectorBytes);
    // The first test keeps lba - r.lba from wrapping. The pointer leads into the run's own storage
    // and lasts only as long as that is unchanged.
    if (lba >= r.lba && lba - r.lba < count) return r.sectors.data() + size_t(lba - r.lba) * kRawSectorBytes;
  }
  return nullptr;
}

// Each channel takes as many slots as the longest one, since they are interleaved: lengths 10 and
// 7 give 20 sectors. An excessive product is held at UINT32_MAX, so it cannot wrap round to a
// small count that would seem to fit.
uint32_t xa_file_sector_count(const std::vector<XaChannel>& channels) {
  size_t longest = 0;
  for (const XaChannel& c : channels) longest = std::max(longest, c.sectors.size());
  const uint64_t n = uint64_t(longest) * channels.size();
  return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

bool check_volume_id(const std::string& id, std::string* error) {
  if (id.empty() || id.size() > kMaxVolumeIdLength || !all_d_chars(id)) {
    *error = "bad volume identifier " + quoted(id) + ": use 1-32 of A-Z 0-9 _";
    return false;
  }
  return true;
}

bool check_dest_path(const std::string& dest, std::string* error) {
  if (dest.empty()) {
    *error = "empty path on the disc";
    return false;
  }
  std::vector<std::string> parts = split_path(dest);
  // split_path never returns an empty list, so the subtraction cannot wrap. The last part is the
  // file, the others are directories.
  if (parts.size() - 1 > kMaxDirectoryDepth) {
    *error = "path " + quoted(dest) + " is too deep: at most 7 directories above a file";
    return false;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (!check_dir_name(parts[i], dest, error)) return false;
  return check_file_name(parts.back(), dest, error);
}

// All checks come before the first write to out, so a failure leaves it as it was. Raw runs are
// appended to out, which is therefore expected to be a fresh IsoImage. error must not be null, as
// the failing branches write through it.
bool build_iso(const std::string& volume_id, const std::vector<IsoFile>& files, IsoImage* out,
               std::string* error) {
  if (!check_volume_id(volume_id, error)) return false;

  // The directory tree.
  Dir root;
  std::map<std::string, const IsoFile*> seen_files;
  // Keys are full paths from the root, so "A/X" and "B/X" are different directories; the empty
  // path stands for the root.
  std::map<std::string, Dir*> seen_dirs{{"", &root}};
  size_t dir_count = 1, xa_files = 0;
  for (const IsoFile& f : files) {
    if (!check_dest_path(f.dest, error)) return false;
    if (!f.xa.empty()) {
      if (f.xa.size() > kMaxXaChannels) {
        *error = "XA file " + quoted(f.dest) + " has " + std::to_string(f.xa.size()) +
                 " channels, at most 32";
        return false;
      }
      if (xa_file_sector_count(f.xa) == 0) {
        *error = "XA file " + quoted(f.dest) + " holds no sound";
        return false;
      }
      // xa_file_sectors later passes on only a pointer to each sector, so the length has to be
      // right here.
      for (const XaChannel& c : f.xa)
        for (const std::vector<uint8_t>& sec : c.sectors)
          if (sec.size() != kForm2Bytes) {
            *error = "XA file " + quoted(f.dest) + ": a sector is not 2324 bytes";
            return false;
          }
      if (++xa_files > kMaxXaFiles) {
        *error = "more than 255 XA files";
        return false;
      }
    }
    if (seen_files.count(f.dest)) {
      *error = "path " + quoted(f.dest) + " is given twice";
      return false;
    }
    // Catches "A/B" followed by a file "A"; the prefix test in the loop below catches the opposite
    // order.
    if (seen_dirs.count(f.dest)) {
      *error = quoted(f.dest) + " is used both as a file and as a directory";
      return false;
    }
    std::vector<std::string> parts = split_path(f.dest);
    Dir* d = &root;
    std::string prefix;
    // Walks down the parents, creating those not seen yet: "DATA/MAPS/X.BIN" visits "DATA", then
    // "DATA/MAPS".
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix += (i ? "/" : "") + parts[i];
      if (seen_files.count(prefix)) {
        *error = quoted(prefix) + " is used both as a file and as a directory";
        return false;
      }
      auto it = seen_dirs.find(prefix);
      if (it == seen_dirs.end()) {
        if (++dir_count > kMaxDirectories) {
          *error = "more than 65535 directories";
          return false;
        }
        auto nd = std::make_unique<Dir>();
        nd->name = parts[i];
        nd->parent = d;
        Entry e;
        e.name = parts[i];
        e.dir = nd.get();
        d->entries.push_back(e);
        // Taken before the move, which leaves nd empty.
        Dir* raw = nd.get();
        d->owned.push_back(std::move(nd));
        it = seen_dirs.emplace(prefix, raw).first;
      }
      d = it->second;
    }
    Entry e;
    e.name = parts.back();
    e.file = &f;
    d->entries.push_back(e);
    seen_files.emplace(f.dest, &f);
  }

  // Path table order: level by level, children of each directory in
  // identifier order, which keeps parents' numbers ascending.
  std::vector<Dir*> order{&root};
  // The list grows while it is walked, hence the index: push_back may move the elements and
  // invalidate iterators.
  for (size_t i = 0; i < order.size(); ++i) {
    Dir* d = order[i];
    // Fits in 16 bits because the tree was limited to kMaxDirectories.
    d->number = uint16_t(i + 1);
    std::sort(d->entries.begin(), d->entries.end(), [](const Entry& a, const Entry& b) {
      return identifier_less(a.name, b.name);
    });
    for (Entry& e : d->entries)
      if (e.dir) order.push_back(e.dir);
  }

  uint64_t pt_bytes = 0;
  for (Dir* d : order) {
    size_t id_len = d == &root ? 1 : d->name.size();
    // Eight fixed bytes plus the identifier, padded to even: 10 for the root, 12 for "DATA". The
    // path table writer must advance by the same amount.
    pt_bytes += 8 + id_len + (id_len & 1);
  }
  const uint32_t pt_sectors = uint32_t((pt_bytes + kUserBytes - 1) / kUserBytes);

  // Sector allocation: descriptors, four path tables, directories, files.
  uint64_t next = kPathTableLba + 4ull * pt_sectors;
  // Directories can be placed before any file is, as their sizes depend only on the names in them.
  for (Dir* d : order) {
    d->sectors = directory_sectors(*d);
    d->lba = uint32_t(next);
    next += d->sectors;
  }
  uint8_t xa_number = 0;
  for (Dir* d : order) {
    for (Entry& e : d->entries) {
      // Files are placed directory by directory in sorted order, so XA numbers follow the disc and
      // not the input list.
      if (!e.file) continue;
      e.lba = uint32_t(next);
      if (!e.file->xa.empty()) {
        e.sectors = xa_file_sector_count(e.file->xa);
        e.xa_number = ++xa_number;
      } else {
        // Capped one past the limit, so a huge size cannot wrap in the cast yet still fails the
        // check below. An empty file takes no sector and shares its address with whatever comes
        // next.
        e.sectors = uint32_t(std::min<uint64_t>((e.file->data.size() + kUserBytes - 1) / kUserBytes, kMaxDiscSectors + 1ull));
      }
      next += e.sectors;
      if (next > kMaxDiscSectors) break;
    }
    if (next > kMaxDiscSectors) break;
  }
  if (next > kMaxDiscSectors) {
    *error = "the files do not fit on a disc (at most " + std::to_string(kMaxDiscSectors) +
             " sectors of 2048 bytes)";
    return false;
  }
  // Copies each directory's address into its parent's entry, from which its record is written.
  for (Dir* d : order)
    for (Entry& e : d->entries)
      if (e.dir) e.lba = e.dir->lba;

  // A cooked image whose size is also a whole number of raw sectors would be
  // taken for a raw one by a reader that tells them apart by size, so such
  // a volume gets one more (empty) sector.
  if (next % kAmbiguousSectors == 0) ++next;
  const uint32_t total = uint32_t(next);
  // Zero filling supplies the system area, the unused descriptor fields and the tail of every
  // partly filled sector, so later code writes only what is not zero.
  out->user.assign(size_t(total) * kUserBytes, 0);
  out->submode.assign(total, kSubmodeData);
  out->root_lba = root.lba;
  out->root_size = root.sectors * uint32_t(kUserBytes);
  // These pointers stay valid because user is not resized from here on.
  auto sector = [&](uint32_t lba) { return out->user.data() + size_t(lba) * kUserBytes; };
  // The last sector of a descriptor set, path table, directory or file ends
  // its record and its file.
  auto mark_end = [&](uint32_t first, uint32_t count) {
    // A count of 0 must mark nothing, or the sector before first would be hit.
    if (count) out->submode[first + count - 1] = kSubmodeData | kSubmodeEor | kSubmodeEof;
  };

  // Primary volume descriptor.
  uint8_t* pvd = sector(kPvdLba);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  put_text(pvd + 8, 32, "PLAYSTATION");
  put_text(pvd + 40, 32, volume_id);
  put_both32(pvd + 80, total);
  put_both16(pvd + 120, 1);     // volume set size
  put_both16(pvd + 124, 1);     // volume sequence number
  put_both16(pvd + 128, kUserBytes);
  put_both32(pvd + 132, uint32_t(pt_bytes));
  // With one-sector tables the four copies start at 18, 19, 20 and 21, which the loop over copies
  // below has to match.
  put_le32(pvd + 140, kPathTableLba);
  put_le32(pvd + 144, kPathTableLba + pt_sectors);
  put_be32(pvd + 148, kPathTableLba + 2 * pt_sectors);
  put_be32(pvd + 152, kPathTableLba + 3 * pt_sectors);
  const uint8_t self_id = 0;
  put_record(pvd + 156, root.lba, out->root_size, true, &self_id, 1, false);
  put_text(pvd + 190, 128, "");   // volume set
  put_text(pvd + 318, 128, "");   // publisher
  put_text(pvd + 446, 128, "");   // data preparer
  put_text(pvd + 574, 128, "PLAYSTATION");
  put_text(pvd + 702, 37, "");    // copyright file
  put_text(pvd + 739, 37, "");    // abstract file
  put_text(pvd + 776, 37, "");    // bibliographic file
  std::memcpy(pvd + 813, kVolumeDate, 16);  // creation
  std::memcpy(pvd + 830, kVolumeDate, 16);  // modification
  std::memset(pvd + 847, '0', 16);          // expiration: none
  std::memset(pvd + 864, '0', 16);          // effective: none
  pvd[881] = 1;                             // file structure version
  std::memcpy(pvd + 1024, "CD-XA001", 8);
  // Ends a record but not the file: the terminator in the next sector closes the descriptor set.
  out->submode[kPvdLba] = kSubmodeData | kSubmodeEor;

  // Volume descriptor set terminator.
  uint8_t* term = sector(kPvdLba + 1);
  term[0] = 255;
  std::memcpy(term + 1, "CD001", 5);
  term[6] = 1;
  mark_end(kPvdLba + 1, 1);

  // Path tables: L, optional L, M, optional M.
  for (int copy = 0; copy < 4; ++copy) {
    bool big = copy >= 2;
    uint32_t first = kPathTableLba + uint32_t(copy) * pt_sectors;
    uint8_t* p = sector(first);
    for (Dir* d : order) {
      size_t id_len = d == &root ? 1 : d->name.size();
      p[0] = uint8_t(id_len);
      p[1] = 0;
      // The root names itself, number 1, as its parent.
      uint16_t parent = d->parent ? d->parent->number : 1;
      if (big) {
        put_be32(p + 2, d->lba);
        put_be16(p + 6, parent);
      } else {
        put_le32(p + 2, d->lba);
        put_le16(p + 6, parent);
      }
      // The root's identifier is a single zero byte, already there from the clearing.
      if (d != &root) std::memcpy(p + 8, d->name.data(), id_len);
      // Entries follow each other without regard to sector boundaries, unlike directory records.
      p += 8 + id_len + (id_len & 1);
    }
    mark_end(first, pt_sectors);
  }

  // Directories.
  for (Dir* d : order) {
    uint8_t* base = sector(d->lba);
    size_t off = 0;
    const uint32_t dir_bytes = d->sectors * uint32_t(kUserBytes);
    const uint8_t parent_id = 1;
    const Dir* parent = d->parent ? d->parent : d;
    off += put_record(base + off, d->lba, dir_bytes, true, &self_id, 1, true);
    off += put_record(base + off, parent->lba, parent->sectors * uint32_t(kUserBytes), true,
                      &parent_id, 1, true);
    for (const Entry& e : d->entries) {
      std::string id = identifier_of(e);
      size_t len = record_length(id.size());
      // Applies the boundary rule of directory_sectors: at offset 2,040 a 54-byte record moves to
      // 2,048, while one that ends exactly on the boundary stays.
      if (off % kUserBytes + len > kUserBytes) off = (off / kUserBytes + 1) * kUserBytes;
      const bool xa = e.file && !e.file->xa.empty();
      // Directories and XA files are given in whole sectors of 2,048 bytes, a data file in its
      // exact length.
      uint32_t size = e.dir ? e.dir->sectors * uint32_t(kUserBytes)
                            : (xa ? e.sectors * uint32_t(kUserBytes) : uint32_t(e.file->data.size()));
      off += put_record(base + off, e.lba, size, e.dir != nullptr,
                        reinterpret_cast<const uint8_t*>(id.data()), id.size(), true,
                        xa ? kXaAttrForm2Interleaved : 0, e.xa_number);
    }
    mark_end(d->lba, d->sectors);
  }

  // Files. An XA file's sectors are stored whole; its cooked sectors hold
  // the first 2,048 bytes after each subheader.
  for (Dir* d : order) {
    for (const Entry& e : d->entries) {
      if (e.file && !e.file->xa.empty()) {
        RawRun run;
        run.lba = e.lba;
        // The sectors' addresses are encoded into them, so this can run only once e.lba is final.
        run.sectors = xa_file_sectors(e.file->xa, e.xa_number, e.lba);
        for (uint32_t k = 0; k < e.sectors; ++k) {
          const uint8_t* raw = run.sectors.data() + size_t(k) * kRawSectorBytes;
          std::memcpy(sector(e.lba + k), raw + kUserOffset, kUserBytes);
          // Byte 2 of the subheader is the submode. Copying it also brings over the end marks that
          // xa_file_sectors set, so mark_end is not called for XA files.
          out->submode[e.lba + k] = raw[kSubheaderOffset + 2];
        }
        // The loops visit files in the order they were placed, which keeps the runs in ascending
        // address order.
        out->raw.push_back(std::move(run));
        continue;
      }
      // An empty file owns no sector, so nothing may be written at its address.
      if (!e.file || e.file->data.empty()) continue;
      std::memcpy(sector(e.lba), e.file->data.data(), e.file->data.size());
      mark_end(e.lba, uint32_t((e.file->data.size() + kUserBytes - 1) / kUserBytes));
    }
  }
  return true;
}

}  // namespace mkdisc
