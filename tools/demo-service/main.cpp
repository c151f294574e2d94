// arvelune-demo-service [--port N]: the loopback fake service with demo data, for trying the
// program by hand (scripts/run) and for the end-to-end tests. Listens on 127.0.0.1 only; with
// port 0 the system picks a free one. The first line on standard output names the address
// ("arvelune-demo-service listening on http://127.0.0.1:PORT"). Ctrl-C or SIGTERM ends it.
#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>

#include <signal.h>

#include "demo_batches.h"
#include "fixtures/fake_auth.h"
#include "fixtures/fake_service.h"

namespace {

void install_demo_routes(arv::test::FakeService& service) {
  service.route("GET", "/health", [](const arv::test::FakeRequest&) {
    return arv::test::FakeReply::json(R"({"status":"ok"})");
  });
}

int usage() {
  std::fprintf(stderr, "usage: arvelune-demo-service [--port N]   (default 8787; 0: a free port)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8787;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
        return usage();
    } else {
      return usage();
    }
  }

  // Block the stop signals before the server starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    arv::test::FakeService service({.port = port});
    install_demo_routes(service);
    // Sign-in without a password: the authorize page signs the demo user in at once.
    arv::test::FakeAuth auth(service, {.user_id = "demo-user", .org_id = "demo-org"});
    auto batches = arv::demo::install_demo_batches(service);
    std::printf("arvelune-demo-service listening on %s\n", service.base_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "arvelune-demo-service: %s (port %d)\n", e.what(), port);
    return 1;
  }
  return 0;
}
