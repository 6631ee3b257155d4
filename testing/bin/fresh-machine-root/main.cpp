// fresh-machine-root: lays down in the machine root (QUORVAN_MACHINE_ROOT) a Windows machine on
// which the product was never installed, trusting the publisher whose roots FILE holds:
//
//   fresh-machine-root --publisher-roots FILE [--pending-deletion PATH]
//
// With --pending-deletion the machine also holds the deletion of the local Windows PATH pending
// for its next start (PendingFileRenameOperations), as a program that found the file in use
// leaves it.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "platform/utf16.hpp"
#include "testing/machine/fresh_machine.hpp"

namespace {

int failed(const std::string& why) {
  std::fprintf(stderr, "fresh-machine-root: %s\n", why.c_str());
  return 1;
}

constexpr std::string_view kUsage =
    "usage: fresh-machine-root --publisher-roots FILE [--pending-deletion PATH]";

}  // namespace

int main(int argc, char** argv) {
  const bool pending = argc == 5 && std::string_view(argv[3]) == "--pending-deletion";
  if ((argc != 3 && !pending) || std::string_view(argv[1]) != "--publisher-roots") {
    return failed(std::string(kUsage));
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
  if (pending) {
    // One pair: the file's NT path and an empty destination, then the list's end.
    auto units = quorvan::platform::utf16_from_utf8("\\??\\" + std::string(argv[4]));
    if (!units || units->empty()) return failed(std::string("not a path: ") + argv[4]);
    units->append(3, u'\0');
    std::vector<std::uint8_t> bytes;
    for (const char16_t unit : *units) {
      bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (auto set = quorvan::platform::set_registry_value(
            root.value(), "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
            "PendingFileRenameOperations", quorvan::platform::registry::kRegMultiSz, bytes);
        !set.ok()) {
      return failed(set.error().message);
    }
  }
  return 0;
}
