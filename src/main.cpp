#include <cstdio>

int main() {
  std::fputs("marrowtide-pellmoray: entry not built yet\n", stderr);
  return 1;
}
