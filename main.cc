// Entry point: the command line, the process logger and the service's
// lifecycle (start-up, serving, graceful shutdown).
#include <cstdio>
#include <cstring>

#include "version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", tolvane::version);
    return 0;
  }
  std::fprintf(stderr, "usage: %s <version|serve>\n", argc > 0 ? argv[0] : "tolvane");
  return 1;
}
