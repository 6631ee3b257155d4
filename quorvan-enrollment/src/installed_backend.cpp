/*
 * Tells whether a backend is set and where it is, in one of two variants picked at build time.
 * With QUORVAN_DEMO_ANCHOR defined, the endpoint is the local machine, with a port and roots read
 * from a protected folder; without it, both functions report that nothing is configured.
 */
#include "quorvan_enrollment/installed_backend.hpp"

#include <charconv>
#include <string>

#include "platform/files/machine_root.hpp"
#include "platform/files/protected_files.hpp"

namespace quorvan::quorvan_enrollment {

#ifdef QUORVAN_DEMO_ANCHOR
bool installed_backend_configured() { return true; }

base::Result<backend_client::Endpoint> installed_backend_endpoint() {
  auto data = platform::program_data_dir();
  if (!data) return base::fail(data.error().message);
  // The folder and its files must be the installer's alone: the roots decide whom the
  // account's bearer is sent to.
  auto folder = platform::ProtectedDirectory::open(*data / "Quorvan" / "Gen2" /
                                                   std::string(kDemoBackendFolder));
  if (!folder) return base::fail("demo backend setting: " + folder.error().debug());
  // The reads are bounded: 16 bytes for the port and 65,536 for the roots.
  auto port_file = folder->read_file(kDemoBackendPortFile, 16);
  auto roots = folder->read_file(kDemoBackendRootsFile, 1 << 16);
  if (!port_file || !roots) {
    return base::fail("demo backend setting: " +
                      (port_file ? roots.error() : port_file.error()).debug());
  }
  const std::string text(port_file->bytes.begin(), port_file->bytes.end());
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing stops at the first non-digit, and what is left must be nothing or one line feed: 8443
  // with a line feed passes, 8443 with a carriage return and line feed does not.
  const bool line_end = end == text.data() + text.size() || std::string_view(end) == "\n";
  // 70000 parses as a number but is no port, so the range is tested before the narrowing cast.
  if (error != std::errc{} || !line_end || port == 0 || port > 65535) {
    return base::fail("demo backend port");
  }
  if (roots->bytes.empty()) return base::fail("demo backend roots missing");
  return backend_client::Endpoint{"127.0.0.1", static_cast<std::uint16_t>(port),
                                  std::string(roots->bytes.begin(), roots->bytes.end())};
}
#else
bool installed_backend_configured() { return false; }

base::Result<backend_client::Endpoint> installed_backend_endpoint() {
  return base::fail(std::string(kBackendUnconfigured));
}
#endif

}  // namespace quorvan::quorvan_enrollment
