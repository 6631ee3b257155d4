// Reads one JSON text from standard input and decodes it as the record named by the argument
// (V1Gen2ClientRequest when none is given): prints "ok" and exits 0, or prints the error text
// and exits 1.
#include <iostream>
#include <iterator>
#include <string>

#include "testing/wire_records.hpp"

int main(int argc, char** argv) {
  std::string record = argc > 1 ? argv[1] : "V1Gen2ClientRequest";
  if (record == "--list") {
    for (auto name : quorvan::testing::known_records()) std::cout << name << '\n';
    return 0;
  }
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto outcome = quorvan::testing::decode_record(record, text);
  if (!outcome.known_record) {
    std::cerr << "unknown record " << record << " (try --list)\n";
    return 2;
  }
  if (outcome.ok) {
    std::cout << "ok\n";
    return 0;
  }
  std::cout << outcome.error_text << '\n';
  return 1;
}
