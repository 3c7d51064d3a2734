// Request field readers and the JSON text escape shared by every debug
// command. Plain text functions with no state, so that the fuzz target can
// build them alone.
#pragma once
#include <cstddef>
#include <cstdint>

// The integer field `key` (automatic base: 0x hexadecimal, leading 0 octal),
// a quoted number accepted; `def` when absent or not a number.
int32_t json_get_int(const char* request, const char* key, int32_t def);
// The text field `key` into out (size bytes with the NUL); a bare all-decimal
// value comes back as "0x" and its hexadecimal digits. Null when absent.
char* json_get_str(const char* request, const char* key, char* out, size_t size);
// JSON-escaped copy of src (null gives "") into the 1,024-byte out.
constexpr size_t kJsonEscapeSize = 1024;
void json_escape_string(char* out, const char* src);

// The whole text as a number: hexadecimal digits only (at least one, the
// value within 32 bits), or an unsigned number with automatic base (the
// value within 64 bits). No sign, blank or other character is taken.
bool debug_parse_hex32(const char* text, uint32_t* out);
bool debug_parse_u64(const char* text, uint64_t* out);

// Thrown by the typed field readers of the command families when a field is
// present but not wholly a number; the server answers
// {"id":N,"ok":false,"error":"<key> is not a <hexadecimal >number"} and the
// handler has changed nothing (each reads its fields before it acts).
struct BadField {
  const char* key;
  bool hex;
};
