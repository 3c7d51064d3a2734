// Helpers shared by the command families: a fixed-size reply buffer, the
// error reply and the typed field readers.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"

namespace debug_reply {

// A reply built in one buffer of a fixed size. An append that does not fit
// is left out whole; the callers' stopping lengths keep room for the close.
class ReplyText {
 public:
  explicit ReplyText(size_t cap) : buf_(static_cast<char*>(std::malloc(cap))), cap_(buf_ ? cap : 0) {
    if (buf_) buf_[0] = 0;
  }
  ~ReplyText() { std::free(buf_); }
  ReplyText(const ReplyText&) = delete;
  ReplyText& operator=(const ReplyText&) = delete;
  bool ok() const { return buf_ != nullptr; }
  size_t len() const { return len_; }
  const char* text() const { return buf_ ? buf_ : ""; }
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    if (n >= 0 && size_t(n) < cap_ - len_)
      len_ += size_t(n);
    else
      buf_[len_] = 0;
  }
  // Appends only when the text fits with reserve bytes to spare; false
  // otherwise (nothing appended).
  __attribute__((format(printf, 3, 4))) bool add_whole(size_t reserve, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    if (n >= 0 && size_t(n) + reserve < cap_ - len_) {
      len_ += size_t(n);
      return true;
    }
    buf_[len_] = 0;
    return false;
  }
  void send() const { debug_server_send_line(buf_); }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

inline void reply_error(int32_t id, const char* msg) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, msg);
}

inline void reply_ok(int32_t id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

// A hexadecimal field: optional 0x/0X, then 1 to 8 significant hexadecimal
// digits and nothing else. False when absent; a value that is not wholly
// such a number ends the handler (BadField), before it changes anything,
// with an error reply naming the field.
inline bool get_hex(const char* req, const char* key, uint32_t* out) {
  char b[64];
  const char* s = json_get_str(req, key, b, sizeof b);
  if (!s) return false;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  uint32_t v = 0;
  if (!debug_parse_hex32(s, &v) || std::strlen(b) + 1 >= sizeof b) throw BadField{key, true};
  *out = v;
  return true;
}

// A number field with automatic base (0x hexadecimal, a leading 0 octal,
// else decimal), the whole value, at most 64 bits. False when absent; a
// malformed value ends the handler as get_hex does.
inline bool get_num(const char* req, const char* key, uint64_t* out) {
  char b[64];
  if (!json_get_str(req, key, b, sizeof b)) return false;
  uint64_t v = 0;
  if (!debug_parse_u64(b, &v) || std::strlen(b) + 1 >= sizeof b) throw BadField{key, false};
  *out = v;
  return true;
}

inline int32_t clamp_i(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace debug_reply
