// The machine's two device-identity programs, as they answer the client's queries: installed as
// "reg.exe" it prints the installation's MachineGuid the way a registry query does; installed as
// "powershell.exe" it prints the system product's UUID. A value configured under the machine root
// ("firmware/MachineGuid", "firmware/product_uuid") stands first; otherwise this machine's
// /etc/machine-id and firmware UUID are read. Without a value it exits with 1 and prints nothing.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> configured(std::string_view name) {
  const char* root = std::getenv("QUORVAN_MACHINE_ROOT");
  if (root == nullptr) return std::nullopt;
  return first_line(std::string(root) + "/firmware/" + std::string(name));
}

// 32 digits in the 8-4-4-4-12 form; other text as it is.
std::string as_guid(const std::string& digits) {
  if (digits.size() != 32) return digits;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

}  // namespace

int main(int argc, char** argv) {
  const bool registry_query = argc >= 2 && std::string_view(argv[1]) == "query";
  if (registry_query) {
    auto guid = configured("MachineGuid");
    if (!guid) {
      auto id = first_line("/etc/machine-id");
      if (id) guid = as_guid(*id);
    }
    if (!guid) return 1;
    std::printf("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                "    MachineGuid    REG_SZ    %s\r\n\r\n",
                guid->c_str());
    return 0;
  }
  auto uuid = configured("product_uuid");
  if (!uuid) uuid = first_line("/sys/class/dmi/id/product_uuid");
  if (!uuid) return 1;
  for (char& c : *uuid) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::printf("%s\r\n", uuid->c_str());
  return 0;
}
