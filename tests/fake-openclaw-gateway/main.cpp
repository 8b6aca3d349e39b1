// The fake runtime's gateway process: a FakeGateway on --port with the token from
// OPENCLAW_GATEWAY_TOKEN, until it is killed.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fake_gateway.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake-openclaw-gateway PORT\n";
    return 2;
  }
  const char* token = std::getenv("OPENCLAW_GATEWAY_TOKEN");
  quillfen::test::FakeGateway gateway(static_cast<std::uint16_t>(std::atoi(argv[1])),
                                      token ? token : "");
  if (!gateway.listening()) {
    std::cerr << "listen: port " << argv[1] << " is taken\n";
    return 1;
  }
  std::cout << "listening on " << gateway.port() << std::endl;
  for (;;) ::pause();
}
