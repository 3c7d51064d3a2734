// White space trimming for the configuration readers.
#pragma once
#include <string>

// `s` without leading and trailing white space (isspace).
std::string trim_copy(const std::string& s);
