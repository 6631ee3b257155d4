// The enrollment's clients follow the proxy variables. These tests reach only fixtures of their
// own on 127.0.0.1, so whatever proxy the machine names is cleared for the whole test program
// (and the programs it starts); a test that wants a proxy sets one of its own for its scope.
#include <cstdlib>

#include "backend_client/proxy.hpp"

namespace {

const bool outside_proxy_cleared = [] {
  for (const char* name : quorvan::backend_client::kProxyVariables) ::unsetenv(name);
  return true;
}();

}  // namespace
