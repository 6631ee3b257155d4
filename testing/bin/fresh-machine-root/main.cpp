// fresh-machine-root: lays down in the machine root (QUORVAN_MACHINE_ROOT) a Windows machine on
// which the product was never installed, trusting the publisher whose roots FILE holds:
//
//   fresh-machine-root --publisher-roots FILE

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/machine_root.hpp"
#include "testing/fresh_machine.hpp"

namespace {

int failed(const std::string& why) {
  std::fprintf(stderr, "fresh-machine-root: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--publisher-roots") {
    return failed("usage: fresh-machine-root --publisher-roots FILE");
  }
  auto root = quorvan::platform::machine_root();
  if (!root.ok()) return failed("QUORVAN_MACHINE_ROOT is not set");
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream roots;
  roots << in.rdbuf();
  if (!in || roots.str().empty()) return failed(std::string("cannot read ") + argv[2]);
  if (!quorvan::testing::lay_down_fresh_machine(root.value(), roots.str())) {
    return failed("the machine could not be laid down in " + root.value().string());
  }
  return 0;
}
