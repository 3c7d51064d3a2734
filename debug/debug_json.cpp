// Request field readers and the JSON text escape of the debug server. They
// search the request text for a quoted key rather than parse JSON: the first
// occurrence wins and nesting is ignored.
#include "debug/debug_json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Position just after the first "key" (quoted) in req, or null.
const char* find_key(const char* req, const char* key) {
  if (!req || !key) return nullptr;
  char pat[128];
  size_t k = std::strlen(key);
  if (k > 125) k = 125;
  pat[0] = '"';
  std::memcpy(pat + 1, key, k);
  pat[k + 1] = '"';
  pat[k + 2] = 0;
  const char* p = std::strstr(req, pat);
  return p ? p + k + 2 : nullptr;
}

const char* skip_blanks_colons(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == ':') ++p;
  return p;
}

}  // namespace

int32_t json_get_int(const char* request, const char* key, int32_t def) {
  const char* p = find_key(request, key);
  if (!p) return def;
  p = skip_blanks_colons(p);
  if (*p == '"') ++p;
  if (!((*p >= '0' && *p <= '9') || *p == '-')) return def;
  return int32_t(std::strtol(p, nullptr, 0));
}

char* json_get_str(const char* request, const char* key, char* out, size_t size) {
  const char* p = find_key(request, key);
  if (!p || !out || size == 0) return nullptr;
  p = skip_blanks_colons(p);
  size_t n = 0;
  if (*p == '"') {
    for (++p; *p && *p != '"' && n + 1 < size; ++p) out[n++] = *p;
    out[n] = 0;
    return out;
  }
  for (; *p && *p != ',' && *p != '}' && *p != ' ' && *p != '\t' && n + 1 < size; ++p) out[n++] = *p;
  out[n] = 0;
  if (n == 0) return out;
  for (size_t i = 0; i < n; ++i)
    if (out[i] < '0' || out[i] > '9') return out;
  const unsigned long long v = std::strtoull(out, nullptr, 10);
  std::snprintf(out, size, "0x%llX", v);
  return out;
}

void json_escape_string(char* out, const char* src) {
  size_t n = 0;
  if (src) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
      const unsigned char c = *p;
      const size_t w = (c == '"' || c == '\\') ? 2 : c < 0x20 ? 6 : 1;
      if (n + w + 1 > kJsonEscapeSize) break;
      if (w == 2) {
        out[n++] = '\\';
        out[n++] = char(c);
      } else if (w == 6) {
        std::snprintf(out + n, 7, "\\u%04X", c);
        n += 6;
      } else {
        out[n++] = char(c);
      }
    }
  }
  out[n] = 0;
}

bool debug_parse_hex32(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + uint64_t(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = uint32_t(v);
  return true;
}

bool debug_parse_u64(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  const char* p = text;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
    if (!*p) return false;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint64_t v = 0;
  for (; *p; ++p) {
    const char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}
