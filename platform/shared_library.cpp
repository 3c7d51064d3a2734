/*
 * Wraps dlopen, dlsym and dlclose behind an opaque handle, and reads export names from an ELF
 * file's bytes without loading it. Loading starts with a check over the program headers, and only
 * a file whose loadable segments fit goes on to the loader. The export path uses the section
 * headers instead: the file is read whole into memory, then a bounds-checking view leads from the
 * section table to the dynamic symbols and on to their strings. Failures come back as a null or
 * false result with an optional text, and a name list is handed over only after the whole parse
 * has succeeded.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/directory.h"

namespace platform {

namespace {

// dlerror hands out a pending message once and clears it, so it is read a single time and copied
// before a later dl call can replace it.
std::string dl_error_text(const char* fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

static bool elf_segments_within_file(const std::string& path, std::string* why);

SharedLibrary* shared_library_open(const std::string& path, std::string* error) {
  // The dynamic loader maps segments without checking them against the file
  // size, and touching a page past the end of a truncated file raises
  // SIGBUS; such files are refused before they reach it.
  std::string why;
  if (!elf_segments_within_file(path, &why)) {
    set_error(error, "cannot load " + path + ": " + why);
    return nullptr;
  }
  ::dlerror();  // drop any stale message
  // RTLD_NOW makes an unresolved function show up here as a null handle instead of ending the
  // process at its first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    set_error(error, "cannot load " + path + ": " + dl_error_text("unknown error"));
    return nullptr;
  }
  // The loader's own pointer under another type: it is cast back for each dl call and never
  // dereferenced.
  return static_cast<SharedLibrary*>(handle);
}

void* shared_library_symbol(SharedLibrary* lib, const char* name, std::string* error) {
  if (!lib || !name) {
    set_error(error, "no library or no symbol name");
    return nullptr;
  }
  ::dlerror();
  // With the old message dropped, text read after a null result belongs to this lookup. A symbol
  // that exists at address zero also gives null and takes the fallback text.
  void* sym = ::dlsym(static_cast<void*>(lib), name);
  if (!sym) set_error(error, std::string("symbol ") + name + " not found: " + dl_error_text("null address"));
  return sym;
}

bool shared_library_close(SharedLibrary* lib, std::string* error) {
  if (!lib) return true;
  ::dlerror();
  // dlclose drops one reference, so a library opened twice stays mapped until its second close.
  if (::dlclose(static_cast<void*>(lib)) != 0) {
    set_error(error, "cannot unload library: " + dl_error_text("unknown error"));
    return false;
  }
  return true;
}

// --- ELF export reader ---------------------------------------------------------
//
// Only the parts needed to find the dynamic symbol table are read: the file
// header, the section headers, the SHT_DYNSYM section and the string table it
// links to. Every offset and count is checked against the file size before it
// is used.

namespace {

constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfDataLsb = 1;
constexpr uint16_t kElfTypeDyn = 3;
constexpr uint32_t kShtDynsym = 11;
constexpr uint16_t kShnUndef = 0;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStbWeak = 2;
constexpr uint8_t kStbGnuUnique = 10;
constexpr uint8_t kStvDefault = 0;
constexpr uint8_t kStvProtected = 3;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The length is compared with what remains after off, so off + len is never formed and cannot
  // wrap. With 100 bytes, off 90 accepts a length of 10 and refuses 11.
  bool has(uint64_t off, uint64_t len) const { return off <= size_ && len <= size_ - off; }
  uint64_t u(uint64_t off, int bytes) const {  // little-endian; caller checked has()
    uint64_t v = 0;
    // Starting at the highest byte makes the result independent of the host's byte order: bytes 34
    // 12 give 0x12, then 0x1234.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | data_[off + i];
    return v;
  }
  const uint8_t* at(uint64_t off) const { return data_ + off; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

struct Section {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint64_t entsize = 0;
};

bool read_section(const Reader& r, bool is64, uint64_t shoff, uint64_t shentsize, uint64_t index,
                  Section* s) {
  // Callers pass index 0, or an index below a count already checked against the file size, so
  // neither the product nor the sum can wrap.
  const uint64_t off = shoff + index * shentsize;
  // shentsize was checked to be at least 64 or 40 before the first call, so this one test covers
  // every fixed offset read below.
  if (!r.has(off, shentsize)) return false;
  if (is64) {
    s->type = static_cast<uint32_t>(r.u(off + 4, 4));
    s->offset = r.u(off + 24, 8);
    s->size = r.u(off + 32, 8);
    s->link = static_cast<uint32_t>(r.u(off + 40, 4));
    s->entsize = r.u(off + 56, 8);
  } else {
    s->type = static_cast<uint32_t>(r.u(off + 4, 4));
    s->offset = r.u(off + 16, 4);
    s->size = r.u(off + 20, 4);
    s->link = static_cast<uint32_t>(r.u(off + 24, 4));
    s->entsize = r.u(off + 36, 4);
  }
  return true;
}

bool fail(std::vector<std::string>* names, std::string* error, const char* why) {
  if (names) names->clear();
  set_error(error, std::string("not a usable ELF shared object: ") + why);
  return false;
}

}  // namespace

bool shared_library_exported_names_from_bytes(const uint8_t* data, size_t size,
                                              std::vector<std::string>* names, std::string* error) {
  if (names) names->clear();
  if (!data && size) return fail(names, error, "no data");
  const Reader r(data, size);
  // Sixteen bytes are enough for the class and byte order, which must be known before the full
  // header length can be chosen and checked.
  if (!r.has(0, 16) || std::memcmp(data, "\x7f" "ELF", 4) != 0) return fail(names, error, "no ELF header");
  const uint8_t cls = data[4];
  if (cls != kElfClass32 && cls != kElfClass64) return fail(names, error, "unknown ELF class");
  if (data[5] != kElfDataLsb) return fail(names, error, "not little-endian");
  const bool is64 = cls == kElfClass64;
  const uint64_t ehsize = is64 ? 64 : 52;
  if (!r.has(0, ehsize)) return fail(names, error, "truncated file header");
  if (r.u(16, 2) != kElfTypeDyn) return fail(names, error, "not a shared object");

  const uint64_t shoff = is64 ? r.u(40, 8) : r.u(32, 4);
  const uint64_t shentsize = r.u(is64 ? 58 : 46, 2);
  uint64_t shnum = r.u(is64 ? 60 : 48, 2);
  const uint64_t want_shent = is64 ? 64 : 40;
  if (shoff == 0) return fail(names, error, "no section headers");
  if (shentsize < want_shent) return fail(names, error, "bad section header size");
  if (shnum == 0) {  // extended numbering: the count is in section 0's size
    Section s0;
    if (!read_section(r, is64, shoff, shentsize, 0, &s0)) return fail(names, error, "truncated section headers");
    shnum = s0.size;
  }
  // Dividing the space left avoids a product that a huge count could overflow. With 1000 bytes
  // after shoff and 64-byte headers, 15 fit and 16 are refused. shentsize cannot be zero after the
  // minimum check above.
  if (shoff > size || shnum > (size - shoff) / shentsize) return fail(names, error, "truncated section headers");

  Section dynsym;
  bool found = false;
  for (uint64_t i = 0; i < shnum; ++i) {
    Section s;
    if (!read_section(r, is64, shoff, shentsize, i, &s)) return fail(names, error, "truncated section headers");
    if (s.type == kShtDynsym) {
      dynsym = s;
      found = true;
      break;
    }
  }
  if (!found) return fail(names, error, "no dynamic symbol table");
  const uint64_t symsize = is64 ? 24 : 16;
  // Larger entries are accepted: the loop steps by entsize and reads only the leading fields it
  // knows.
  if (dynsym.entsize < symsize) return fail(names, error, "bad symbol entry size");
  if (!r.has(dynsym.offset, dynsym.size)) return fail(names, error, "truncated dynamic symbol table");
  if (dynsym.link == 0 || dynsym.link >= shnum) return fail(names, error, "bad string table link");
  Section strtab;
  if (!read_section(r, is64, shoff, shentsize, dynsym.link, &strtab)) return fail(names, error, "truncated section headers");
  if (!r.has(strtab.offset, strtab.size)) return fail(names, error, "truncated string table");

  std::vector<std::string> out;
  // A partial entry at the end is dropped by the division: 100 bytes of 24-byte entries count as
  // 4.
  const uint64_t count = dynsym.size / dynsym.entsize;
  for (uint64_t i = 1; i < count; ++i) {  // entry 0 is the undefined symbol
    const uint64_t off = dynsym.offset + i * dynsym.entsize;
    const uint32_t name = static_cast<uint32_t>(r.u(off, 4));
    // The 64-bit layout puts these fields right after the name, the 32-bit one after value and
    // size, hence the two sets of offsets.
    const uint8_t info = is64 ? data[off + 4] : data[off + 12];
    const uint8_t other = is64 ? data[off + 5] : data[off + 13];
    const uint16_t shndx = static_cast<uint16_t>(r.u(off + (is64 ? 6 : 14), 2));
    const uint8_t bind = info >> 4;
    const uint8_t vis = other & 3;
    if (shndx == kShnUndef) continue;
    if (bind != kStbGlobal && bind != kStbWeak && bind != kStbGnuUnique) continue;
    if (vis != kStvDefault && vis != kStvProtected) continue;
    if (name == 0) continue;
    if (name >= strtab.size) return fail(names, error, "symbol name outside the string table");
    const char* p = reinterpret_cast<const char*>(r.at(strtab.offset + name));
    const size_t room = static_cast<size_t>(strtab.size - name);
    // The search stops at the end of the string table, so a name without a terminator is refused
    // instead of being read past the table.
    const void* nul = std::memchr(p, 0, room);
    if (!nul) return fail(names, error, "unterminated symbol name");
    out.emplace_back(p, static_cast<const char*>(nul) - p);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first. One name can occur
  // several times, for instance under different symbol versions.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (names) *names = std::move(out);
  return true;
}

// Every loadable segment of the file's program header table lies inside the
// file. Reads only the file header and the program headers.
static bool elf_segments_within_file(const std::string& path, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  std::FILE* f = platform::open_regular_file(path.c_str());
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Reads exactly len bytes at off or returns false. The range is tested against the size from
  // stat before seeking.
  auto read_at = [&](uint64_t off, uint8_t* buf, size_t len) {
    return off <= size && len <= size - off && std::fseek(f, static_cast<long>(off), SEEK_SET) == 0 &&
           std::fread(buf, 1, len, f) == len;
  };
  bool ok = false;
  uint8_t eh[64] = {};
  // A block that runs once: each failed check leaves by break with ok still false, and all paths
  // meet at the single fclose.
  do {
    // 52 bytes is the 32-bit header, the shorter of the two. A 64-bit file is read again below at
    // its full 64 bytes.
    if (!read_at(0, eh, 52) || std::memcmp(eh, "\x7f" "ELF", 4) != 0) {
      *why = "not an ELF file";
      break;
    }
    const bool is64 = eh[4] == kElfClass64;
    if ((eh[4] != kElfClass32 && !is64) || eh[5] != kElfDataLsb) {
      *why = "not a little-endian ELF file";
      break;
    }
    if (is64 && !read_at(0, eh, 64)) {
      *why = "truncated file header";
      break;
    }
    const Reader h(eh, sizeof eh);
    const uint64_t phoff = is64 ? h.u(32, 8) : h.u(28, 4);
    const uint64_t phentsize = h.u(is64 ? 54 : 42, 2);
    const uint64_t phnum = h.u(is64 ? 56 : 44, 2);
    const uint64_t want = is64 ? 56 : 32;
    // The entry size is tested before it is used as a divisor. A file with no program headers is
    // refused too, as it has nothing to load.
    if (phnum == 0 || phentsize < want || phoff > size || phnum > (size - phoff) / phentsize) {
      *why = "truncated program headers";
      break;
    }
    ok = true;
    for (uint64_t i = 0; i < phnum && ok; ++i) {
      uint8_t ph[56] = {};
      if (!read_at(phoff + i * phentsize, ph, want)) {
        *why = "truncated program headers";
        ok = false;
        break;
      }
      const Reader r(ph, sizeof ph);
      const uint32_t type = static_cast<uint32_t>(r.u(0, 4));
      const uint64_t off = is64 ? r.u(8, 8) : r.u(4, 4);
      const uint64_t filesz = is64 ? r.u(32, 8) : r.u(16, 4);
      // Only the size in the file is compared. A segment may be larger in memory, where the loader
      // fills the rest with zeros.
      if (type == 1 && (off > size || filesz > size - off)) {  // PT_LOAD
        *why = "truncated file: a loadable segment ends past the end of the file";
        ok = false;
      }
    }
  } while (false);
  std::fclose(f);
  return ok;
}

bool shared_library_exported_names(const std::string& path, std::vector<std::string>* names,
                                   std::string* error) {
  if (names) names->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    set_error(error, "cannot read " + path + ": not a regular file");
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kExportReaderMaxFile) {
    set_error(error, "cannot read " + path + ": larger than " + std::to_string(kExportReaderMaxFile) + " bytes");
    return false;
  }
  std::FILE* f = platform::open_regular_file(path.c_str());
  if (!f) {
    set_error(error, "cannot open " + path + ": " + std::strerror(errno));
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // The limit is applied again while reading, since the file may have grown after stat reported
    // its size.
    if (bytes.size() + n > kExportReaderMaxFile) {
      std::fclose(f);
      set_error(error, "cannot read " + path + ": larger than " + std::to_string(kExportReaderMaxFile) + " bytes");
      return false;
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  // fread returns 0 both at the end and on an error. Only ferror tells them apart, and it must be
  // asked before the file is closed.
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) {
    set_error(error, "cannot read " + path);
    return false;
  }
  std::string why;
  if (!shared_library_exported_names_from_bytes(bytes.data(), bytes.size(), names, &why)) {
    set_error(error, path + ": " + why);
    return false;
  }
  return true;
}

}  // namespace platform
