#include <cstdio>

int main() {
  std::fputs("tarvolen: the window is not built yet\n", stdout);
  return 0;
}
