// kestrovan-mkexe: packs a linked guest program into a PS-X EXE (psexe.h).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/mkexe/psexe.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string message;
  int rc = mkexe::run_mkexe(args, message);
  if (!message.empty()) std::fprintf(stderr, "kestrovan-mkexe: %s\n", message.c_str());
  return rc;
}
