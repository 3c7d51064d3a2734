// Recordings of what a guest run shows, kept as small digest files in the
// source tree (tests/core/e2e/recordings/<name>.txt): one "key value" line
// per measure. A run's digest must equal its recording line for line.
//
// KESTROVAN_RECORD=1 (or a comma-separated list of recording names) writes
// the digests of this run in place of the recordings instead of comparing:
// the way a recording is made, once, from a build whose results are known
// good.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fnv1a.h"

namespace kvtest {

// A running 64-bit FNV-1a digest with a count of what went in.
struct Digest {
  uint64_t h = kPsxFnvBasis;
  uint64_t n = 0;
  void add(const void* p, size_t len) { h = psx_fnv1a64_update(h, p, len); }
  template <typename T>
  void put(const T& v) {
    add(&v, sizeof v);
  }
  std::string text() const {
    char b[48];
    std::snprintf(b, sizeof b, "%016llx %llu", static_cast<unsigned long long>(h), static_cast<unsigned long long>(n));
    return b;
  }
};

// A digest file's content: lines in the order added.
class Recording {
 public:
  explicit Recording(std::string name) : name_(std::move(name)) {}
  void set(const std::string& key, const std::string& value) { lines_.push_back(key + " " + value); }
  void set(const std::string& key, uint64_t value) { set(key, std::to_string(value)); }
  void set(const std::string& key, const Digest& d) { set(key, d.text()); }

  static std::string path_of(const std::string& name) {
    return std::string(KV_SOURCE_DIR) + "/tests/core/e2e/recordings/" + name + ".txt";
  }

  // True when KESTROVAN_RECORD asks for this recording to be written.
  static bool recording_wanted(const std::string& name) {
    const char* v = std::getenv("KESTROVAN_RECORD");
    if (!v || !*v || std::strcmp(v, "0") == 0) return false;
    if (std::strcmp(v, "1") == 0) return true;
    std::stringstream ss(v);
    for (std::string item; std::getline(ss, item, ',');)
      if (item == name) return true;
    return false;
  }

  // Writes the recording (when asked to) or compares with it.
  void check() const {
    const std::string path = path_of(name_);
    if (recording_wanted(name_)) {
      const std::string tmp = path + ".tmp";
      {
        std::ofstream out(tmp, std::ios::trunc);
        for (const std::string& l : lines_) out << l << "\n";
        ASSERT_TRUE(out.good()) << "cannot write " << tmp;
      }
      ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0) << "cannot write " << path;
      std::printf("recorded %s\n", path.c_str());
      return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "no recording " << path << " (KESTROVAN_RECORD=" << name_ << " makes it)";
    std::vector<std::string> want;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) want.push_back(l);
    EXPECT_EQ(lines_.size(), want.size()) << name_;
    for (size_t i = 0; i < lines_.size() && i < want.size(); ++i)
      EXPECT_EQ(lines_[i], want[i]) << name_ << " differs from its recording at line " << i + 1;
  }

 private:
  std::string name_;
  std::vector<std::string> lines_;
};

}  // namespace kvtest
