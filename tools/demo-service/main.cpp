// arvelune-demo-service [--port N] [--upload-dir DIR] [--update-report FILE]: the loopback fake
// service with demo data,
// for trying the program by hand (scripts/run) and for the end-to-end tests. Listens on
// 127.0.0.1 only; with port 0 the system picks a free one. The first line on standard output
// names the address ("arvelune-demo-service listening on http://127.0.0.1:PORT"), the second the
// folder where uploaded files are stored (DIR, created when missing; by default a new folder in
// the temporary folder, left in place for inspection). With --update-report it also offers an
// update whose stand-in installer writes FILE when it runs (demo_update.h). Ctrl-C or SIGTERM ends
// it. A port another program listens on is refused: it says so and exits with 1 (two services on
// one port would each get part of the requests).
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <signal.h>

#include "demo_batches.h"
#include "demo_update.h"
#include "demo_uploads.h"
#include "fixtures/fake_auth.h"
#include "fixtures/fake_service.h"

namespace {

void install_demo_routes(arv::test::FakeService& service) {
  service.route("GET", "/health", [](const arv::test::FakeRequest&) {
    return arv::test::FakeReply::json(R"({"status":"ok"})");
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: arvelune-demo-service [--port N] [--upload-dir DIR] [--update-report FILE]\n"
               "  --port N          default 8787; 0: a free port\n"
               "  --upload-dir DIR  where uploaded files go; default: a new temporary folder\n"
               "  --update-report FILE  offer an update whose installer writes FILE; its public\n"
               "                        key goes to FILE.key, its key pair to FILE.keys/\n");
  return 2;
}

// DIR itself, created when missing, or a fresh folder in the temporary folder.
std::filesystem::path make_upload_dir(const std::filesystem::path& requested) {
  if (!requested.empty()) {
    std::filesystem::create_directories(requested);
    return std::filesystem::absolute(requested);
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "arvelune-demo-uploads-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::filesystem::filesystem_error("cannot create the upload folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8787;
  std::filesystem::path upload_dir;
  std::filesystem::path update_report;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--upload-dir" && i + 1 < argc) {
      upload_dir = argv[++i];
      if (upload_dir.empty()) return usage();
    } else if (arg == "--update-report" && i + 1 < argc) {
      update_report = argv[++i];
      if (update_report.empty()) return usage();
    } else if (arg == "--port" && i + 1 < argc) {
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
    const auto store_dir = make_upload_dir(upload_dir);
    auto uploads = arv::demo::install_demo_uploads(service, store_dir);
    if (!update_report.empty()) {
      auto key_folder = update_report;
      key_folder += ".keys";
      std::filesystem::create_directories(key_folder);
      auto offered = arv::demo::install_demo_update(service, update_report, key_folder);
      if (!offered) {
        std::fprintf(stderr, "arvelune-demo-service: update offer: %s\n", offered.error().c_str());
        return 1;
      }
    }
    std::printf("arvelune-demo-service listening on %s\n", service.base_url().c_str());
    std::printf("arvelune-demo-service storing uploads in %s\n", store_dir.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::address_in_use) {
      std::fprintf(stderr,
                   "arvelune-demo-service: port %d on 127.0.0.1 is already in use (another "
                   "demo service still running?); not started\n",
                   port);
      return 1;
    }
    std::fprintf(stderr, "arvelune-demo-service: %s (port %d)\n", e.what(), port);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "arvelune-demo-service: %s (port %d)\n", e.what(), port);
    return 1;
  }
  return 0;
}
