// Output files whose names come from outside (a debug client, a script) are
// kept inside one folder.
#pragma once
#include <filesystem>

namespace platform {

// Resolves `name` inside the folder `dir` for writing a file. The name must
// be relative, must not contain "..", must name a file; no symbolic link is
// followed on the way and the file itself must not be one (nor anything
// other than a regular file). Missing folders along the way are created,
// `dir` included. True and *out = the full path when all that holds.
bool confine_output_path(const char* dir, const char* name, std::filesystem::path* out);

}  // namespace platform
