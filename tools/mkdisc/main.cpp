// kestrovan-mkdisc: packs files into a disc image (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/mkdisc/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return mkdisc::run_mkdisc(args, std::cout, std::cerr);
}
