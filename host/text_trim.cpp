/*
 * Moves two indexes inward past white space and copies what lies between; all-blank text gives an
 * empty string.
 */
#include "host/text_trim.h"

#include <cctype>

std::string trim_copy(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
