// machine-objects: lists the objects of the model machine under QUORVAN_MACHINE_ROOT that live
// in its services rather than in files, one a line, for a check of what a program left behind:
//
//   machine-objects
//
//   service <name>                           every service the service manager holds
//   filtering <kind> <key> <name>            every provider, sublayer, callout, filter and
//                                            provider context of the filter engine
//
// Exit status 0 when everything was listed, 1 (with the reason on standard error) otherwise.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"

namespace {

using namespace quorvan;
namespace filtering = platform::filtering;

int failed(const std::string& why) {
  std::fprintf(stderr, "machine-objects: %s\n", why.c_str());
  return 1;
}

// Prints every object of one kind; false when the engine refused to list them.
template <typename Object>
bool list_kind(filtering::EngineHandle& engine, filtering::ObjectKind kind, std::string_view word) {
  auto handle = filtering::create_enum_handle(engine, kind);
  if (!handle.ok()) return false;
  for (;;) {
    std::vector<Object> page;
    if (filtering::enum_page(handle.value(), 64, page) != 0) return false;
    if (page.empty()) break;
    for (const Object& object : page) {
      std::printf("filtering %.*s %s %s\n", static_cast<int>(word.size()), word.data(),
                  object.key.text().c_str(), object.name.c_str());
    }
  }
  return filtering::destroy_enum_handle(std::move(handle.value())) == 0;
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return failed("usage: machine-objects");
  if (!platform::machine_root().ok()) return failed("QUORVAN_MACHINE_ROOT is not set");
  auto client = platform::ServiceManagerClient::open();
  if (!client.ok()) return failed("no service manager serves the machine root");
  auto names = client->list_services();
  if (!names.ok()) return failed("the services cannot be listed");
  for (const std::string& name : names.value()) std::printf("service %s\n", name.c_str());

  auto engine = filtering::engine_open();
  if (!engine.ok()) return failed("the filter engine does not open");
  using Kind = filtering::ObjectKind;
  const bool listed =
      list_kind<filtering::Provider>(engine.value(), Kind::provider, "provider") &&
      list_kind<filtering::Sublayer>(engine.value(), Kind::sublayer, "sublayer") &&
      list_kind<filtering::Callout>(engine.value(), Kind::callout, "callout") &&
      list_kind<filtering::Filter>(engine.value(), Kind::filter, "filter") &&
      list_kind<filtering::ProviderContext>(engine.value(), Kind::provider_context,
                                            "provider-context");
  (void)filtering::engine_close(engine.value());
  if (!listed) return failed("the filter engine's objects cannot be listed");
  return 0;
}
