// The desktop client as the maintenance modes' tests run it: each start leaves a file named
// after its process id in the folder its one argument names, says "started" on its standard
// output, and then does nothing until it is asked to end (SIGTERM, its default action).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream(std::string(argv[1]) + "/" + std::to_string(::getpid())) << "started\n";
  std::puts("started");
  std::fflush(stdout);
  for (;;) ::pause();
}
