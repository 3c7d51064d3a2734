// Shared libraries loaded at run time (native overlay modules), and the list
// of names a library exports, read from its file without loading it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The file suffix of a loadable module on this platform and the architecture
// token that names the directory modules for this platform live in. Module
// file names are "XXXXXXXX_YYYYYYYY.so" (20 characters) or
// "XXXXXXXX_YYYYYYYY_ZZZZZZZZ.so" (29 characters).
inline constexpr const char kModuleSuffix[] = ".so";
inline constexpr size_t kModuleSuffixLen = sizeof(kModuleSuffix) - 1;
inline constexpr const char kArchToken[] = "linux-x64";

struct SharedLibrary;

// Loads the library with every symbol bound now and none made visible to
// later loads. Null on failure; *error (may be null) then says why.
SharedLibrary* shared_library_open(const std::string& path, std::string* error = nullptr);
// The address of an exported symbol, or null (then *error says why).
void* shared_library_symbol(SharedLibrary* lib, const char* name, std::string* error = nullptr);
// Unloads the library (null is ignored). Returns false when unloading
// failed; *error says why.
bool shared_library_close(SharedLibrary* lib, std::string* error = nullptr);

// Files larger than this are refused by the export reader.
inline constexpr size_t kExportReaderMaxFile = 256u << 20;

// The names of the symbols an ELF shared object defines and exports through
// its dynamic symbol table (global or weak binding, default or protected
// visibility, defined in the object), sorted in ascending byte order with
// duplicates removed. Bad or truncated input yields false, an empty list and
// a reason in *error; it is never trusted beyond its bounds.
bool shared_library_exported_names_from_bytes(const uint8_t* data, size_t size,
                                              std::vector<std::string>* names,
                                              std::string* error = nullptr);
// The same for a file on disk.
bool shared_library_exported_names(const std::string& path, std::vector<std::string>* names,
                                   std::string* error = nullptr);

}  // namespace platform
