// Text translation. Least form: see mods/text_xlate.h.
#include "mods/text_xlate.h"

void text_xlate_vram_upload(int, int, int, int) {}

void text_xlate_on_dispatch(CPUState*, uint32_t) {}

#include <cstdlib>

namespace {
std::string s_language;

std::string effective_language(const std::string& requested) {
  const char* env = std::getenv("PSX_LANG");
  return env && *env ? std::string(env) : requested;
}
}  // namespace

void text_xlate_init(const std::string&, const std::string& language) { s_language = effective_language(language); }

void text_xlate_set_language(const std::string& language) {
  const std::string next = effective_language(language);
  if (next != s_language) s_language = next;
}

const std::string& text_xlate_language() { return s_language; }
