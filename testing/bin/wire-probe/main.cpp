// Reads one JSON text from standard input and decodes it as the record named by the argument
// (V1Gen2ClientRequest when none is given): prints "ok" and exits 0, or prints the error text
// and exits 1. With "--write <record>" it reads the text as that written record and prints what
// the service's writer makes of it, byte for byte without a trailing newline (exit 0), or the
// error text (exit 1). "--list" and "--list-written" name the records each mode knows.
// "--binary <Format> [--context <JSON>]" reads one relay record as hex and prints "ok" (exit 0)
// or the decoder's refusal (exit 1); "--list-binary" names the formats. Native records of the
// driver's device are named by their tags too; "--binary-driver <Tag>" reads one with the
// driver's checks instead of the service's ("--list-binary-driver" names them).
#include <iostream>
#include <iterator>
#include <string>

#include "testing/wire/wire_binary.hpp"
#include "testing/wire/wire_native.hpp"
#include "testing/wire/wire_records.hpp"

namespace {

std::string read_stdin() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

int rewrite(const std::string& record) {
  auto outcome = quorvan::testing::rewrite_record(record, read_stdin());
  if (!outcome.known_record) {
    std::cerr << "unknown written record " << record << " (try --list-written)\n";
    return 2;
  }
  if (outcome.ok) {
    std::cout << outcome.text;
    return 0;
  }
  std::cout << outcome.text << '\n';
  return 1;
}

int decode_binary(int argc, char** argv, bool driver_reader) {
  if (argc < 3) {
    std::cerr << "usage: wire-probe --binary[-driver] <Format> [--context <JSON>]\n";
    return 2;
  }
  std::string context;
  if (argc >= 5 && std::string(argv[3]) == "--context") context = argv[4];
  auto outcome =
      quorvan::testing::decode_binary_with(driver_reader, argv[2], read_stdin(), context);
  if (!outcome.known_format) {
    std::cerr << "unknown binary format " << argv[2] << " (try --list-binary)\n";
    return 2;
  }
  std::cout << (outcome.ok ? std::string("ok") : outcome.error_text) << '\n';
  return outcome.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record = argc > 1 ? argv[1] : "V1Gen2ClientRequest";
  if (record == "--list") {
    for (auto name : quorvan::testing::known_records()) std::cout << name << '\n';
    return 0;
  }
  if (record == "--list-written") {
    for (auto name : quorvan::testing::known_written_records()) std::cout << name << '\n';
    return 0;
  }
  if (record == "--list-binary") {
    for (auto name : quorvan::testing::known_binary_formats()) std::cout << name << '\n';
    return 0;
  }
  if (record == "--list-binary-driver") {
    for (auto name : quorvan::testing::known_native_formats(quorvan::testing::NativeReader::driver)) {
      std::cout << name << '\n';
    }
    return 0;
  }
  if (record == "--binary") return decode_binary(argc, argv, false);
  if (record == "--binary-driver") return decode_binary(argc, argv, true);
  if (record == "--write") {
    if (argc < 3) {
      std::cerr << "usage: wire-probe --write <record>\n";
      return 2;
    }
    return rewrite(argv[2]);
  }
  auto outcome = quorvan::testing::decode_record(record, read_stdin());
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
