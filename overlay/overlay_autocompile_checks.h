// Checks of the autocompile command made when it is configured, the job's
// degraded reason (the first problem found, kept for the process) and the
// JSON escaping its status uses.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Records a degraded reason (printf style) unless one is recorded already.
void autocompile_set_degraded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The recorded reason, or null while there is none.
const char* autocompile_degraded_reason();

// The folder a compile run starts in: cwd, or the runtime's own working
// directory when cwd is empty.
std::string autocompile_job_folder(const std::string& cwd);

// The interpreter check: the command's first argument is found as the
// compile run starts it (platform::resolve_program: a bare name on the PATH,
// a relative path from cwd when it is not empty); a miss is recorded and
// printed, a hit printed, and an interpreter with an MSYS2/Cygwin runtime
// beside it recorded and warned about.
void autocompile_report_interpreter(const std::vector<std::string>& argv, const std::string& cwd);
// The path-argument check: the values of "--recompiler" and
// "--runtime-include" ("--flag value" or "--flag=value"), relative ones taken
// from cwd when it is not empty, must exist; each missing one is warned
// about, the first recorded.
void autocompile_check_path_args(const std::vector<std::string>& argv, const std::string& cwd);

// Escapes src[0..n) as JSON string content into dst (size bytes, 720 or
// 2048): quote and backslash get a backslash, line feed and tab become \n
// and \t, carriage returns are dropped, other control bytes and bytes that
// are not part of valid UTF-8 become \u00xx; valid UTF-8 sequences are
// copied. Stops once the output holds size - 8 characters; always ends with
// a NUL. Returns the characters written.
size_t json_escape_into(char* dst, size_t size, const char* src, size_t n);

// Forgets the degraded reason.
void autocompile_checks_reset_for_test();
