// Turns a BIOS path text into an existing file. Besides the place the text
// names, the search looks in a "bios" folder beside it, in the executable's
// directory and each of its parents, in a "kestrovan-v4" folder above the
// executable, and, inside a folder, for a file of the same console model
// under another name (KestrovanV4::bios_model_token / resolve_bios_rom of the
// configuration loader). Nothing is reported; the file system is only read.
#pragma once
#include <filesystem>

// The file found for `text`; `text` unchanged as a path when nothing was
// found; empty for a null or empty text. In order: the text as given
// (relative to the current directory), the same-model lookup beside it, then
// (relative texts only) the executable's directory and its parents, the
// same-model lookup in each of them, and "kestrovan-v4/<text>" above the
// executable.
std::filesystem::path resolve_bios_path(const char* text, const char* argv0);
