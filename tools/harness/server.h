// The harness's HTTP interface on 127.0.0.1 (see tests/e2e/README.md): the bridge over POST and
// server-sent events, the dialog queue, the records, and the embedded page with the page API.
#pragma once

#include <memory>
#include <string>

#include "app/bridge.h"
#include "harness_shell.h"

namespace httplib {
class Server;
}

namespace arv::harness {

class Server {
 public:
  Server(HarnessShell& shell, app::Bridge& bridge, std::string token, std::string policy);
  ~Server();

  // Binds 127.0.0.1 at `port` (0: any free port); answers the port.
  Result<int> bind(int port);
  // Serves until stop(). Blocks.
  void listen();
  void stop();

 private:
  void routes();

  HarnessShell& shell_;
  app::Bridge& bridge_;
  std::string token_;
  std::string policy_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace arv::harness
