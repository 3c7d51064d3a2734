// Input for the toolchain stand-in (fake_toolchain): two guest functions in
// one window of a capture store.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>

namespace kvtest {

// Two guest functions, as the capture store carries them:
// 0x80010000: addiu v0, zero, 1 / jr ra / nop / (pad)
// 0x80010010: addu v0, a0, a1 / addiu v0, v0, 2 / jr ra / nop
inline const uint32_t kWords[] = {0x24020001, 0x03E00008, 0x00000000, 0x00000000,
                                  0x00851021, 0x24420002, 0x03E00008, 0x00000000};

inline std::string window_bytes() {
  std::string s;
  for (uint32_t w : kWords)
    for (int i = 0; i < 4; ++i) s.push_back(char(w >> (8 * i)));
  return s;
}

inline std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(t[(v >> (6 * k)) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

inline std::string capture_file(const std::string& bytes) {
  std::ostringstream s;
  s << "[\n  {\n    \"schema\": \"kestrovan overlay capture v2\",\n    \"load_addr\": \"0x80010000\",\n"
    << "    \"size\": " << bytes.size() << ",\n    \"bytes_b64\": \"" << base64(bytes) << "\",\n"
    << "    \"executed_pcs\": [\"0x80010000\", \"0x80010004\"],\n"
    << "    \"dispatch_entry_pcs\": [\"0x80010000\", \"0x80010010\"],\n"
    << "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x80010000\", \"0x80010010\"]\n  }\n]\n";
  return s.str();
}

}  // namespace kvtest
