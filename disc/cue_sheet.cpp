#include "disc/cue_sheet.h"
#include "platform/directory.h"

#include <fstream>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string upper_copy(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = upper_ascii(c);
  return u;
}

bool equal_ci(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  return true;
}

// A small scanner with the matching rules of the C scanf family for the
// three directives the sheet needs: blanks in the pattern match any run of
// white space (also none), "%d" skips white space and takes an optional sign
// and at least one digit, "%s" skips white space and takes a word. A number
// outside the 32-bit range fails the scan instead of wrapping.
class Scan {
 public:
  explicit Scan(const std::string& s) : s_(s) {}

  Scan& blanks() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    return *this;
  }
  Scan& literal(const char* text) {
    for (; ok_ && *text; ++text) {
      if (i_ >= s_.size() || s_[i_] != *text) ok_ = false;
      else ++i_;
    }
    return *this;
  }
  Scan& number(int32_t& out) {
    if (!ok_) return *this;
    blanks();
    bool negative = false;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) negative = s_[i_++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) {
        ok_ = false;
        return *this;
      }
      ++digits;
    }
    if (negative) v = -v;
    if (digits == 0 || v > std::numeric_limits<int32_t>::max() ||
        v < std::numeric_limits<int32_t>::min()) {
      ok_ = false;
      return *this;
    }
    out = int32_t(v);
    return *this;
  }
  Scan& word(size_t max_len, std::string& out) {
    if (!ok_) return *this;
    blanks();
    size_t start = i_;
    while (i_ < s_.size() && !is_space(s_[i_]) && i_ - start < max_len) ++i_;
    if (i_ == start) ok_ = false;
    else out = s_.substr(start, i_ - start);
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  const std::string& s_;
  size_t i_ = 0;
  bool ok_ = true;
};

// The first white-space delimited token of `s` at or after `from`; `end`
// receives the position just after it. Empty when there is none.
std::string first_token(const std::string& s, size_t from, size_t* end) {
  size_t b = from;
  while (b < s.size() && is_space(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !is_space(s[e])) ++e;
  if (end) *end = e;
  return s.substr(b, e - b);
}

// Reads the whole sheet, or fails when it cannot be opened or is too large.
bool read_sheet(const fs::path& path, std::string* text, std::string* error) {
  // Only a regular file: a named pipe would block the open.
  std::ifstream in;
  if (platform::is_regular_file(path.string())) in.open(path, std::ios::binary);
  if (!in.is_open() || !in) {
    *error = "cannot be opened";
    return false;
  }
  // Read in pieces, so the text takes what the sheet holds (one byte past
  // the limit at most, to tell a sheet that is too large).
  text->clear();
  char piece[4096];
  while (text->size() <= kMaxCueSheetBytes) {
    const size_t room = size_t(kMaxCueSheetBytes) + 1 - text->size();
    in.read(piece, std::streamsize(room < sizeof piece ? room : sizeof piece));
    const size_t got = size_t(in.gcount());
    text->append(piece, got);
    if (got == 0 || !in) break;
  }
  if (text->size() > kMaxCueSheetBytes) {
    *error = "is larger than " + std::to_string(kMaxCueSheetBytes / 1024) + " KiB";
    return false;
  }
  if (in.bad()) {
    *error = "cannot be read";
    return false;
  }
  return true;
}

// The sheet kept after a refusal: nothing but the reason.
CueSheet refused(std::string why) {
  CueSheet sheet;
  sheet.error = std::move(why);
  return sheet;
}

// A FILE line; `v` is the position just after the first "FILE".
bool parse_file_line(const std::string& line, size_t v, const fs::path& base, CueFileRef* out) {
  std::string name;
  size_t rest = 0;
  const size_t quote = line.find('"', v);
  if (quote != std::string::npos) {
    const size_t close = line.find('"', quote + 1);
    if (close == std::string::npos || close == quote + 1) return false;
    name = line.substr(quote + 1, close - quote - 1);
    rest = close + 1;
  } else {
    name = first_token(line, v, &rest);
    if (name.empty()) return false;
  }
  const std::string type = first_token(line, rest, nullptr);
  out->name = name;
  out->binary = type.size() == 6 && equal_ci(type, "BINARY");
  out->path = resolve_cue_relative_file(base, name);
  std::error_code ec;
  const fs::file_status st = fs::status(out->path, ec);
  out->found = !ec && fs::exists(st) && !fs::is_directory(st);
  return true;
}

// The sector size a TRACK type names: the number after '/', 2352 for
// AUDIO, 2448 for CDG (sector and subcode), else 0.
uint32_t type_sector_bytes(const std::string& type) {
  if (type == "AUDIO") return 2352;
  if (type == "CDG") return 2448;
  const size_t slash = type.find('/');
  if (slash == std::string::npos || slash + 1 >= type.size()) return 0;
  uint32_t n = 0;
  for (size_t i = slash + 1; i < type.size(); ++i) {
    if (type[i] < '0' || type[i] > '9' || n > 100000) return 0;
    n = n * 10 + uint32_t(type[i] - '0');
  }
  return n;
}

// A word of the sheet as a message shows it: at most 40 bytes, bytes that
// are not printable ASCII as '?'.
std::string shown_word(std::string w) {
  if (w.size() > 40) w = w.substr(0, 40) + "...";
  for (char& c : w)
    if (c < 0x20 || c > 0x7E) c = '?';
  return w;
}

// The commands of a cue sheet; a line starting with anything else is noted.
bool is_cue_command(const std::string& word) {
  static const char* const kCommands[] = {"CATALOG", "CDTEXTFILE", "FILE",  "FLAGS",      "INDEX",
                                          "ISRC",    "PERFORMER",  "POSTGAP", "PREGAP", "REM",
                                          "SONGWRITER", "TITLE",   "TRACK"};
  for (const char* c : kCommands)
    if (word == c) return true;
  return false;
}

}  // namespace

bool CueSheet::usable() const {
  if (!parsed || files.empty()) return false;
  for (const CueFileRef& f : files)
    if (!f.binary || !f.found) return false;
  return true;
}

bool CueSheet::has_non_binary_file() const {
  for (const CueFileRef& f : files)
    if (!f.binary) return true;
  return false;
}

uint64_t CueSheet::data_file_index() const {
  for (const CueTrack& t : tracks)
    if (!t.audio && t.file_index < files.size()) return t.file_index;
  return 0;
}

CueSheet parse_cue_sheet(const fs::path& path) {
  CueSheet sheet;
  std::string text;
  if (!read_sheet(path, &text, &sheet.error)) return sheet;
  sheet.parsed = true;
  size_t line_number = 0;
  const fs::path base = path.parent_path();

  int32_t track = -1;     // current track number; -1 once closed
  bool audio = false;
  int32_t index0 = 0;
  bool has_index0 = false;

  const auto note = [&](const std::string& what) {
    if (sheet.note.empty()) sheet.note = "line " + std::to_string(line_number) + ": " + what;
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string u = upper_copy(line);

    const size_t file_at = u.find("FILE");
    if (file_at != std::string::npos) {
      // Each FILE is looked up on disk, so their number is bounded too: a
      // disc of 99 tracks needs no more than 99 files.
      if (sheet.files.size() == size_t(kMaxCueTracks))
        return refused("names more than 99 files (line " + std::to_string(line_number) + ")");
      CueFileRef ref;
      if (parse_file_line(line, file_at + 4, base, &ref))
        sheet.files.push_back(std::move(ref));
      else
        note("FILE needs a file name and a type, as in FILE \"game.bin\" BINARY");
      track = -1;
      index0 = 0;
      has_index0 = false;
      continue;
    }

    int32_t number = 0;
    std::string type;
    if (Scan(u).blanks().literal("TRACK").number(number).blanks().word(31, type).ok()) {
      if (number < 1 || number > kMaxCueTracks)
        return refused("numbers a track " + std::to_string(number) + " on line " + std::to_string(line_number) +
                       " (tracks are numbered 1-99)");
      track = number;
      audio = type.find("AUDIO") != std::string::npos;
      if (!sheet.files.empty() && sheet.files.back().track_type.empty()) {
        sheet.files.back().track_type = type;
        sheet.files.back().sector_bytes = type_sector_bytes(type);
      }
      index0 = 0;
      has_index0 = false;
      continue;
    }

    int32_t index = 0, mm = 0, ss = 0, ff = 0;
    const bool index_ok = Scan(u).blanks().literal("INDEX").number(index).number(mm).literal(":")
                              .number(ss).literal(":").number(ff).ok();
    if (!index_ok) {
      const std::string word = first_token(u, 0, nullptr);
      if (word == "TRACK")
        note("TRACK needs a number and a type, as in TRACK 01 MODE2/2352");
      else if (word == "INDEX")
        note("INDEX needs a number and a position mm:ss:ff, as in INDEX 01 00:00:00");
      else if (!word.empty() && !is_cue_command(word))
        note("\"" + shown_word(first_token(line, 0, nullptr)) + "\" is not a cue sheet command");
      continue;
    }
    if (track > 0 && !sheet.files.empty()) {
      // mm:ss:ff in 1/75 s frames; a position beyond 32 bits is no position.
      const int64_t frames = int64_t(mm) * 4500 + int64_t(ss) * 75 + ff;
      if (frames < std::numeric_limits<int32_t>::min() ||
          frames > std::numeric_limits<int32_t>::max())
        continue;
      if (index == 0) {
        index0 = int32_t(frames);
        has_index0 = true;
      } else if (index == 1) {
        if (sheet.tracks.size() == size_t(kMaxCueTracks))
          return refused("has more than 99 tracks (line " + std::to_string(line_number) + ")");
        sheet.tracks.push_back(
            {track, audio, sheet.files.size() - 1, int32_t(frames), index0, has_index0});
        track = -1;
      }
    }
  }
  return sheet;
}

fs::path resolve_cue_relative_file(const fs::path& base_dir, const std::string& name) {
  std::string fixed = name;
  for (char& c : fixed)
    if (c == '\\') c = '/';
  const fs::path written(fixed);
  const fs::path candidate = written.is_absolute() ? written : base_dir / written;

  std::error_code ec;
  if (fs::exists(fs::status(candidate, ec))) return candidate;

  const fs::path parent = candidate.parent_path();
  const std::string wanted = candidate.filename().string();
  if (wanted.empty()) return candidate;
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  if (!fs::is_directory(dir, ec)) return candidate;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (equal_ci(entry, wanted)) return parent / entry;
  }
  return candidate;
}

bool path_has_extension_ci(const fs::path& path, const char* ext) {
  if (!ext) return false;
  const std::string file = path.filename().string();
  if (file == "." || file == "..") return false;
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return equal_ci(file.substr(dot), ext);
}

}  // namespace KestrovanV4
