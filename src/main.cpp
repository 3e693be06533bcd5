#include <cstdio>

#include "app/cli_strings.h"

int main(int argc, char** argv) {
  if (auto status = tarvolen::MaybeRunStringsMode(argc, argv)) return *status;
  std::fputs("tarvolen: the window is not built yet\n", stdout);
  return 0;
}
