// Request field readers and the JSON text escape of the debug server. They
// search the request text for a quoted key rather than parse JSON: the first
// occurrence wins and nesting is ignored.
#include "debug/debug_json.h"

#include <charconv>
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

// std::from_chars takes no sign, blank or prefix for an unsigned type, and
// tells a value too large for it: only the whole text is taken.
bool debug_parse_hex32(const char* text, uint32_t* out) {
  if (!text) return false;
  const char* end = text + std::strlen(text);
  const auto r = std::from_chars(text, end, *out, 16);
  return r.ec == std::errc() && r.ptr == end;
}

bool debug_parse_u64(const char* text, uint64_t* out) {
  if (!text) return false;
  const char* p = text;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  const char* end = text + std::strlen(text);
  const auto r = std::from_chars(p, end, *out, base);
  return r.ec == std::errc() && r.ptr == end;
}
