/*
 * End-to-end tests of the automatic update cycle and loop. They fetch a manifest from a fake HTTP
 * service, pick the channel, compare versions, download the signed installer, verify it and bind
 * it to the offered version, then wait while other work holds the update gate, count down, commit,
 * record the attempt and start the installer. The fixture builds a fresh temporary folder, fake
 * service, fake shell, runtime, state store and gate for each case, sets short timings and fixed
 * clocks, and points the settings at them; key pairs are made once per suite. The installer is a
 * script that writes a report file when it runs, so tests wait on that file. run_update_cycle runs
 * through run_on, or is spawned as a future when a test must act while it waits.
 */
#include "app_update/task.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app_update/attempts.h"
#include "app_update/log_target.h"
#include "app_update/running_work.h"
#include "download/registries.h"
#include "fixtures/fake_service.h"
#include "fixtures/fake_shell.h"
#include "fixtures/files.h"
#include "fixtures/installer_script.h"
#include "fixtures/log_capture.h"
#include "fixtures/minisign_key.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "upload/registry.h"
#include "upload/watch_registry.h"

namespace arv::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Paths on the fake service for the stable manifest, the test-channel manifest and the installer
// download.
constexpr const char* kStablePath = "/desktop/latest.json";
constexpr const char* kTestPath = "/desktop/latest-test.json";
constexpr const char* kInstallerPath = "/files/setup.exe";

// One key pair (and a second one) for the whole program's run.
class UpdateTask : public ::testing::Test {
 protected:
  // Unlike the Minisign suite, this setup does not assert. A failed generation leaves key_ null,
  // and SetUp then fails each case.
  static void SetUpTestSuite() {
    keys_dir_ = new test::TempDir();
    fs::create_directory(*keys_dir_ / "a");
    fs::create_directory(*keys_dir_ / "b");
    auto a = test::MinisignKey::generate(*keys_dir_ / "a");
    auto b = test::MinisignKey::generate(*keys_dir_ / "b");
    if (a && b) {
      key_ = new test::MinisignKey(*a);
      other_ = new test::MinisignKey(*b);
    }
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete keys_dir_;
  }

  // The channel variable is cleared so that the stable manifest is used unless a case sets it.
  // Waits, pauses and the countdown are a few milliseconds so cycles finish quickly, while the
  // check, download and idle-wait limits stay at 10 or 20 seconds, so only cases that shorten them
  // run out.
  void SetUp() override {
    ASSERT_NE(key_, nullptr) << "no minisign key could be made";
    ::unsetenv(kUpdateChannelVariable);
    fs::create_directories(data_dir);
    shell.set_app_data_dir(data_dir);
    settings.stable_manifest_url = service.url(kStablePath);
    settings.test_manifest_url = service.url(kTestPath);
    settings.public_key = key_->public_key_base64();
    settings.running_version = "0.7.1";
    settings.timings.first_wait = 1ms;
    settings.timings.pause = 30ms;
    settings.timings.check_limit = 10s;
    settings.timings.request_timeout = 10s;
    settings.timings.download_limit = 10s;
    settings.timings.busy_step = 5ms;
    settings.timings.idle_wait_limit = 20s;
    settings.timings.countdown = 5ms;
    settings.installer_folder = dir / "tmp" / std::string(kInstallerFolderName);
    // Each successful installer start runs this hook, so ends counts the starts, and TearDown uses
    // it to decide whether to wait for a report.
    settings.after_installer_start = [this](platform::Shell&) { ++ends; };
    // Both system clocks read 1000 hours after the epoch, which is 3,600,000,000 ms, the value of
    // kCommitMoment.
    settings.system_clock = [] { return std::chrono::system_clock::time_point{} + 1000h; };
    settings.state = &state;
    settings.gate = &gate;
  }
  void TearDown() override {
    ::unsetenv(kUpdateChannelVariable);
    // A started installer runs on its own: let it finish before its folder goes.
    if (ends > 0) test::wait_for_report(report);
  }

  AppHandle app() { return AppHandle{shell, rt}; }
  // Blocks until run_update_cycle finishes on the runtime and returns how the cycle ended.
  CycleEnd cycle() { return test::run_on(rt, run_update_cycle(app(), settings)); }

  // Signed as the signing tool signs a release: under the installer's name for `version`.
  std::string sign(const std::string& bytes, bool legacy = false,
                   const test::MinisignKey* key = nullptr, const std::string& version = "0.8.0") {
    // The fourth argument supplies installer_file_name(version) as the file the signature names,
    // so check_signed_for_version accepts it only for that version. value_or("") turns a failed
    // signing into an empty signature after EXPECT_TRUE has recorded the failure.
    auto signature =
        (key ? key : key_)->sign_base64(bytes, legacy, {}, installer_file_name(version));
    EXPECT_TRUE(signature) << signature.error();
    return signature.value_or("");
  }

  // Serves `manifest` at the stable address (with {URL} and {SIG} filled in) and `bytes` as the
  // installer.
  void publish(std::string manifest, const std::string& signature, std::string bytes,
               int status = 200) {
    // After each replacement, each placeholder is searched from the start again until none
    // remains.
    for (const auto& [placeholder, value] :
         {std::pair{std::string("{URL}"), service.url(kInstallerPath)},
          std::pair{std::string("{SIG}"), signature}})
      for (std::size_t at; (at = manifest.find(placeholder)) != std::string::npos;)
        manifest.replace(at, placeholder.size(), value);
    // The lambda runs after this function returns, so it captures copies of manifest and status.
    service.route("GET", kStablePath, [manifest, status](const test::FakeRequest&) {
      return test::FakeReply::json(manifest, status);
    });
    service.serve_blob(kInstallerPath, std::make_shared<const std::string>(std::move(bytes)));
  }
  // Publishes a manifest with a windows-x86_64-nsis platform entry, signed for the same version it
  // offers, so a cycle can go all the way to the install.
  void publish_valid(const std::string& version = "0.8.0", bool legacy = false) {
    publish(
        R"({"version":")" + version +
            R"(","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"windows-x86_64-nsis":{"url":"{URL}","signature":"{SIG}"}}})",
        sign(installer, legacy, nullptr, version), installer);
  }

  // Renders each state event as its phase, followed by the version and by @installAt when present,
  // for example installing 0.8.0 @3600000005.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name == "app-update-state") {
        const auto& p = e.payload;
        out.push_back(p["phase"].get<std::string>() +
                      (p["version"].is_null() ? "" : " " + p["version"].get<std::string>()) +
                      (p["installAt"].is_null() ? "" : " @" + p["installAt"].dump()));
      }
    return out;
  }
  std::string warnings() {
    std::string out;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn) out += r.message + "\n";
    return out;
  }
  std::string attempts_text() { return test::read_file(data_dir / "update-attempts.json"); }
  // Nothing of an installer is left in its folder (which may exist).
  bool no_installer_kept() {
    return !fs::exists(settings.installer_folder) || fs::is_empty(settings.installer_folder);
  }
  // The gate is open when a busy operation can begin. The guard is released on return, so the
  // check leaves the gate as it found it.
  bool gate_open() {
    auto guard = begin_busy_operation(gate);
    return guard.has_value();
  }

  static inline test::TempDir* keys_dir_ = nullptr;
  static inline test::MinisignKey* key_ = nullptr;
  static inline test::MinisignKey* other_ = nullptr;

  test::TempDir dir;
  fs::path data_dir = dir / "data";
  fs::path report = dir / "report.txt";
  std::string installer = test::installer_script(report);
  test::FakeService service;
  test::FakeShell shell;
  runtime::Runtime rt;
  // The store's clock matches settings.system_clock, so a commit stamps the same moment in both.
  UpdateStateStore state{[] { return std::chrono::system_clock::time_point{} + 1000h; }};
  std::atomic<std::int64_t> clock_seconds{0};
  // Setting clock_seconds moves the gate's steady clock forward, which lets the lease test age a
  // lease without sleeping.
  UpdateGate gate{[this] {
    return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::seconds(clock_seconds);
  }};
  UpdateTaskSettings settings;
  std::atomic<int> ends{0};
  test::LogCapture logs;
};

// The end of the countdown is the commit clock plus the 5 ms countdown: 3,600,000,005.
const std::string kCountdownEnd = std::to_string(1000ull * 3600 * 1000 + 5);  // clock + countdown
const std::string kCommitMoment = std::to_string(1000ull * 3600 * 1000);

// Runs once with a prehashed and once with a legacy signature. The saved file must equal the
// served bytes. The phases show the countdown's installing event with its end time, then the
// commit's with its own moment. Afterwards the gate refuses busy operations with UPDATE_INSTALLING
// and refuses the hold, and postponing is refused.
TEST_F(UpdateTask, AVerifiedUpdateIsSavedCommittedRecordedAndStarted) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    ::setenv(test::kMarkVariable, "from-the-program", 1);
    fs::remove(report);
    publish_valid("0.8.0", legacy);

    ASSERT_EQ(cycle(), CycleEnd::installed);
    EXPECT_EQ(ends, 1);
    // Reset so that TearDown waits for a report only when a later start leaves one outstanding.
    ends = 0;
    auto ran = test::wait_for_report(report);
    ASSERT_TRUE(ran) << "the installer did not run";
    EXPECT_TRUE(test::ran_as_installer(*ran, "from-the-program")) << *ran;
    const fs::path saved = settings.installer_folder / "Arvelune.Desktop_0.8.0_x64-setup.exe";
    EXPECT_EQ(test::read_file(saved), installer);

    EXPECT_TRUE(logs.contains(log::Level::Info, "Downloading update 0.8.0 (running 0.7.1)"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Installing update 0.8.0"));
    // The countdown announces its end; the commit stamps its own moment; the gate stays closed.
    EXPECT_EQ(phases(), (std::vector<std::string>{"installing 0.8.0 @" + kCountdownEnd,
                                                  "installing 0.8.0 @" + kCommitMoment}));
    EXPECT_TRUE(is_install_committed(state));
    auto refused = begin_busy_operation(gate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UPDATE_INSTALLING");
    EXPECT_FALSE(set_app_update_hold(true, {}, gate));
    EXPECT_FALSE(postpone_app_update(shell, state));

    // Checks the Accept and User-Agent headers of the last manifest request, and the Accept header
    // of the last installer download.
    auto manifest = service.requests_to(kStablePath);
    ASSERT_FALSE(manifest.empty());
    EXPECT_EQ(manifest.back().header("Accept"), "application/json");
    EXPECT_THAT(manifest.back().header("User-Agent").value_or(""), StartsWith("Arvelune-Desktop/"));
    auto download = service.requests_to(kInstallerPath);
    ASSERT_FALSE(download.empty());
    EXPECT_EQ(download.back().header("Accept"), "application/octet-stream");

    // The second start of the same version counts 2.
    EXPECT_EQ(attempts_text(),
              legacy ? R"({"version":"0.8.0","count":2})" : R"({"version":"0.8.0","count":1})");
    // Reopens the gate and clears the commit so that the next pass can install again.
    reset_install_flags(gate, state);
    shell.clear_events();
  }
  ::unsetenv(test::kMarkVariable);
}

// Every case must fail with nothing saved, committed, recorded or started, and with the gate left
// open. Only the tampered-bytes case downloads the installer; every other case is refused by its
// signature, key or comment before any fetch.
TEST_F(UpdateTask, AnInstallerThatDoesNotVerifyIsNeitherSavedNorStarted) {
  struct Case {
    std::string name;
    std::string signature;
    std::string served;
    std::string key;
    std::string log_part;
    bool downloads;  // whether the installer is fetched before the signature fails it
  };
  // comment is the trusted comment line of a good signature, used to build a changed one.
  const std::string good = sign(installer);
  const std::string comment = test::minisign_line(good, 2);
  auto signed_with_comment = [&](const std::string& trusted_comment) {
    auto signature = key_->sign_base64(installer, false, trusted_comment);
    EXPECT_TRUE(signature) << signature.error();
    return signature.value_or("");
  };
  const std::string refused = "installer signature: ";
  const std::vector<Case> cases = {
      {"tampered installer", good, installer + "\n# appended\n", key_->public_key_base64(), refused,
       true},
      {"tampered trusted comment", test::with_minisign_line(good, 2, comment + " changed"),
       installer, key_->public_key_base64(), refused, false},
      {"signed by another key", sign(installer, false, other_), installer,
       key_->public_key_base64(), refused, false},
      {"malformed key", good, installer, "bm90IGEga2V5", refused, false},
      {"malformed signature", "%%%", installer, key_->public_key_base64(), refused, false},
      // A valid signature of the trusted key, but over another release's installer.
      {"signed for another version", sign(installer, false, nullptr, "0.1.0"), installer,
       key_->public_key_base64(), refused + "the signature is for Arvelune.Desktop_0.1.0_", false},
      {"signed for a version that only contains the offered one",
       sign(installer, false, nullptr, "10.8.0"), installer, key_->public_key_base64(), refused,
       false},
      {"signed for a version the offered one only begins",
       sign(installer, false, nullptr, "0.8.01"), installer, key_->public_key_base64(), refused,
       false},
      {"signed for a pre-release of the offered version",
       sign(installer, false, nullptr, "0.8.0-rc.1"), installer, key_->public_key_base64(), refused,
       false},
      {"no file named", signed_with_comment("timestamp:1797548296"), installer,
       key_->public_key_base64(), refused + "the trusted comment names no file", false},
      {"the version only in another field",
       signed_with_comment("timestamp:1\tfile:Arvelune.Desktop_0.1.0_x64-setup.exe\tnote:_0.8.0_"),
       installer, key_->public_key_base64(), refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.public_key = c.key;
    // Counting the downloads before each case lets the check count only this cycle's fetch.
    const std::size_t downloads = service.requests_to(kInstallerPath).size();
    // This manifest form has a top-level url and signature and no platforms object.
    publish(R"({"version":"0.8.0","url":"{URL}","signature":"{SIG}"})", c.signature, c.served);
    ASSERT_EQ(cycle(), CycleEnd::failed);
    bool logged = false;
    for (const auto& r : logs.records())
      logged |= r.level == log::Level::Warn && r.target == kUpdateLogTarget &&
                r.message.starts_with("Automatic update failed: " + c.log_part);
    EXPECT_TRUE(logged) << warnings();
    EXPECT_EQ(service.requests_to(kInstallerPath).size(), downloads + (c.downloads ? 1 : 0));
    EXPECT_TRUE(no_installer_kept());
    EXPECT_FALSE(fs::exists(data_dir / "update-attempts.json"));
    EXPECT_TRUE(gate_open());
    EXPECT_FALSE(is_install_committed(state));
  }
  EXPECT_EQ(ends, 0);
  EXPECT_TRUE(phases().empty());  // idle was never left, so nothing changed

  // The signing tool's own comment with further fields, and a legacy signature: both bound.
  settings.public_key = key_->public_key_base64();
  // With the signing tool's full comment layout, the 99.0.0 file binds to version 99.0.0 and
  // installs. The legacy signature made for 99.0.0 is then refused for 99.0.1, and the message
  // names both the file and the offered version.
  auto own = signed_with_comment(
      "timestamp:1797548296\tfile:Arvelune.Desktop_99.0.0_x64-setup.exe\thashed");
  publish(R"({"version":"99.0.0","url":"{URL}","signature":"{SIG}"})", own, installer);
  EXPECT_EQ(cycle(), CycleEnd::installed) << warnings();
  EXPECT_TRUE(test::wait_for_report(report));
  fs::remove(report);
  reset_install_flags(gate, state);
  publish(R"({"version":"99.0.1","url":"{URL}","signature":"{SIG}"})",
          sign(installer, true, nullptr, "99.0.0"), installer);
  EXPECT_EQ(cycle(), CycleEnd::failed);
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Automatic update failed: installer signature: the signature is for "
                            "Arvelune.Desktop_99.0.0_x64-setup.exe, not for version 99.0.1"));
}

// With a 64 KiB cap, an installer one byte over the cap and an endless body without a length both
// fail with the same message and leave nothing behind. A file of exactly 65536 bytes installs.
TEST_F(UpdateTask, AnInstallerBeyondTheCapIsRefusedAsItArrives) {
  constexpr std::uint64_t cap = 64 * 1024;
  settings.max_installer_bytes = cap;
  const std::string manifest = R"({"version":"0.8.0","url":"{URL}","signature":"{SIG}"})";
  const std::string refused =
      "Automatic update failed: installer download failed: the installer is larger than 65536 "
      "bytes";
  auto expect_refused = [&](const char* what) {
    SCOPED_TRACE(what);
    const std::size_t warned = logs.records().size();
    EXPECT_EQ(cycle(), CycleEnd::failed);
    bool logged = false;
    for (std::size_t i = warned; i < logs.records().size(); ++i)
      logged |= logs.records()[i].message == refused;
    EXPECT_TRUE(logged) << warnings();
    EXPECT_TRUE(no_installer_kept());
    EXPECT_TRUE(gate_open());
    EXPECT_FALSE(is_install_committed(state));
  };

  // Announced one byte over the cap.
  const std::string over = installer + std::string(cap + 1 - installer.size(), '#');
  publish(manifest, sign(over), over);
  expect_refused("announced length");

  // A body without a length that never ends.
  service.route("GET", kInstallerPath, [](const test::FakeRequest&) {
    test::FakeReply reply;
    reply.content_type = "application/octet-stream";
    reply.endless = true;
    return reply;
  });
  expect_refused("endless body");
  EXPECT_EQ(ends, 0);

  // Exactly the cap is an installer like any other.
  const std::string at_cap = installer + std::string(cap - installer.size(), '#');
  publish(manifest, sign(at_cap), at_cap);
  ASSERT_EQ(cycle(), CycleEnd::installed) << warnings();
  EXPECT_EQ(fs::file_size(settings.installer_folder / installer_file_name("0.8.0")), cap);
  EXPECT_TRUE(test::wait_for_report(report));
}

// Needs root to give the folder to another uid. When the named folder belongs to uid 4242 and
// anyone may write to it, the installer goes into a sibling folder with -<euid> appended, created
// with owner-only permissions, and the other user's folder stays empty.
TEST_F(UpdateTask, AnInstallerFolderOfAnotherUserIsPassedOverForOneOfOurOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  // Another user made the folder first, and left it open to everyone.
  fs::create_directories(settings.installer_folder);
  ASSERT_EQ(::chown(settings.installer_folder.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(settings.installer_folder.c_str(), 0777), 0);
  publish_valid();
  ASSERT_EQ(cycle(), CycleEnd::installed) << warnings();
  const fs::path own = settings.installer_folder.string() + "-" + std::to_string(::geteuid());
  EXPECT_EQ(test::read_file(own / installer_file_name("0.8.0")), installer);
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(settings.installer_folder));  // nothing of ours in theirs
  EXPECT_TRUE(test::wait_for_report(report));
}

TEST_F(UpdateTask, AnAttemptsPathThatCannotBeReadOrWrittenFailsBeforeAnyDownload) {
  publish_valid();
  const fs::path record = data_dir / "update-attempts.json";
  const fs::path temp = data_dir / "update-attempts.json.tmp";
  // A directory in place of the record, or of its .tmp sibling, makes the cycle fail with that
  // path and the system's error. This happens before any download, folder creation or state event.
  const std::pair<fs::path, std::string> cases[] = {
      {record, record.string() + ": Is a directory"},
      {temp, temp.string() + ": Is a directory"},
  };
  for (const auto& [blocked, failure] : cases) {
    SCOPED_TRACE(blocked.filename().string());
    fs::create_directories(blocked / "in the way");
    EXPECT_EQ(cycle(), CycleEnd::failed);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Automatic update failed: " + failure))
        << warnings();
    EXPECT_TRUE(service.requests_to(kInstallerPath).empty());
    EXPECT_FALSE(fs::exists(settings.installer_folder));
    EXPECT_TRUE(phases().empty());  // the gate was never closed, nothing was announced
    EXPECT_TRUE(gate_open());
    fs::remove_all(blocked);
  }
  EXPECT_EQ(ends, 0);

  // Damaged content is no such path: it counts from zero, and the next record replaces it.
  test::write_file(record, R"({"version":"0.8.0","count":)");
  EXPECT_EQ(cycle(), CycleEnd::installed) << warnings();
  EXPECT_EQ(attempts_text(), R"({"version":"0.8.0","count":1})");
  EXPECT_EQ(test::names_in(data_dir), std::vector<std::string>{"update-attempts.json"});
  EXPECT_TRUE(test::wait_for_report(report));
}

// Each manifest shape installs, ends quiet or fails, and only the installing cases fetch the
// installer. version and name are each accepted but not together, and a leading v is dropped. The
// entry may sit under either Windows platform key. pub_date must be RFC 3339. A version not above
// the running 0.7.1 ends quiet, as does a 204.
TEST_F(UpdateTask, EachManifestRuleDecidesBeforeAnythingIsDownloaded) {
  struct Case {
    std::string name;
    std::string manifest;
    int status;
    CycleEnd end;
    std::string version;  // of the saved installer, when it installs
  };
  const std::string entry = R"({"url":"{URL}","signature":"{SIG}"})";
  const std::vector<Case> cases = {
      {"version with a leading v", R"({"version":"v0.8.0","url":"{URL}","signature":"{SIG}"})", 200,
       CycleEnd::installed, "0.8.0"},
      {"name in place of version",
       R"({"name":"0.9.0-beta.1","platforms":{"windows-x86_64-nsis":)" + entry + "}}", 200,
       CycleEnd::installed, "0.9.0-beta.1"},
      {"only the second platform key",
       R"({"version":"0.8.1","platforms":{"windows-x86_64":)" + entry + "}}", 200,
       CycleEnd::installed, "0.8.1"},
      {"neither version key", R"({"url":"{URL}","signature":"{SIG}"})", 200, CycleEnd::failed, ""},
      {"both version keys",
       R"({"version":"0.8.0","name":"0.8.0","url":"{URL}","signature":"{SIG}"})", 200,
       CycleEnd::failed, ""},
      {"not a semantic version", R"({"version":"0.8","url":"{URL}","signature":"{SIG}"})", 200,
       CycleEnd::failed, ""},
      {"pub_date not RFC 3339",
       R"({"version":"0.8.0","pub_date":"1 Dec 2026","url":"{URL}","signature":"{SIG}"})", 200,
       CycleEnd::failed, ""},
      {"no entry for this platform, older version",
       R"({"version":"0.7.0","platforms":{"linux-x86_64":)" + entry + "}}", 200, CycleEnd::failed,
       ""},
      {"no platforms and no signature", R"({"version":"0.8.0","url":"{URL}"})", 200,
       CycleEnd::failed, ""},
      {"not JSON", "<html>", 200, CycleEnd::failed, ""},
      {"same version", R"({"version":"0.7.1","url":"{URL}","signature":"{SIG}"})", 200,
       CycleEnd::quiet, ""},
      {"downgrade", R"({"version":"0.7.0","url":"{URL}","signature":"{SIG}"})", 200,
       CycleEnd::quiet, ""},
      {"pre-release of the running version",
       R"({"version":"0.7.1-rc.9","url":"{URL}","signature":"{SIG}"})", 200, CycleEnd::quiet, ""},
      {"nothing published", "", 204, CycleEnd::quiet, ""},
      {"service error", "{}", 503, CycleEnd::failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings.installer_folder);
    fs::remove(data_dir / "update-attempts.json");
    const std::size_t downloads = service.requests_to(kInstallerPath).size();
    // Signed for the version the case installs, or for 0.8.0 otherwise, so the version binding is
    // never what fails a case.
    const std::string signature =
        sign(installer, false, nullptr, c.version.empty() ? "0.8.0" : c.version);
    publish(c.manifest, signature, installer, c.status);
    EXPECT_EQ(cycle(), c.end);
    if (c.end == CycleEnd::installed) {
      EXPECT_TRUE(fs::exists(settings.installer_folder /
                             ("Arvelune.Desktop_" + c.version + "_x64-setup.exe")));
      EXPECT_EQ(attempts_text(), R"({"version":")" + c.version + R"(","count":1})");
      // The installer runs on its own: let it finish before its folder goes.
      EXPECT_TRUE(test::wait_for_report(report));
      fs::remove(report);
      ends = 0;
      // Clears the commit and reopens the gate before the next case.
      reset_install_flags(gate, state);
    } else {
      EXPECT_EQ(service.requests_to(kInstallerPath).size(), downloads);
      EXPECT_FALSE(fs::exists(settings.installer_folder));
      EXPECT_TRUE(gate_open());
    }
  }
}

// Only the exact value test selects the test manifest. Unset, empty, upper-case or padded values
// all use the stable one. Both paths answer 204, so each cycle ends quiet after exactly one
// request to the chosen path.
TEST_F(UpdateTask, TheChannelIsTestOnlyForExactlyTest) {
  service.route("GET", kStablePath,
                [](const test::FakeRequest&) { return test::FakeReply::json("", 204); });
  service.route("GET", kTestPath,
                [](const test::FakeRequest&) { return test::FakeReply::json("", 204); });
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, kStablePath}, {"", kStablePath},      {"TEST", kStablePath},
      {" test", kStablePath}, {"test ", kStablePath}, {"test", kTestPath},
  };
  for (const auto& [value, path] : cases) {
    if (value)
      ::setenv(kUpdateChannelVariable, value, 1);
    else
      ::unsetenv(kUpdateChannelVariable);
    const std::size_t before = service.requests_to(path).size();
    EXPECT_EQ(cycle(), CycleEnd::quiet) << (value ? value : "unset");
    EXPECT_EQ(service.requests_to(path).size(), before + 1) << (value ? value : "unset");
  }
  EXPECT_EQ(ends, 0);
  // A quiet cycle logs no warning, whichever channel it used.
  for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

// A record of count 2 for the offered version ends the cycle quiet, with a warning, no download
// and no state event. A record for another version does not count and is replaced, starting from
// 1.
TEST_F(UpdateTask, AVersionStartedTwiceIsNotTriedAgain) {
  publish_valid("0.8.0");
  test::write_file(data_dir / "update-attempts.json", R"({"version":"0.8.0","count":2})");
  EXPECT_EQ(cycle(), CycleEnd::quiet);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Update 0.8.0 already started 2 times; not retried"));
  EXPECT_TRUE(service.requests_to(kInstallerPath).empty());
  EXPECT_TRUE(phases().empty());

  // Another version's record does not count.
  test::write_file(data_dir / "update-attempts.json", R"({"version":"0.7.9","count":5})");
  EXPECT_EQ(cycle(), CycleEnd::installed);
  EXPECT_EQ(attempts_text(), R"({"version":"0.8.0","count":1})");
}

// check_limit bounds the manifest request and download_limit the installer fetch. A 2 s delay once
// on each path exceeds the 50 ms limits. A manifest address that does not parse fails with a
// manifest url error.
TEST_F(UpdateTask, LimitsOnTheCheckAndTheDownloadFailTheCycle) {
  publish_valid();
  settings.timings.check_limit = 50ms;
  test::Fault slow;
  slow.delay = 2s;
  slow.times = 1;
  service.add_fault("GET", kStablePath, slow);
  EXPECT_EQ(cycle(), CycleEnd::failed);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Automatic update failed: manifest check timed out"));

  settings.timings.check_limit = 10s;
  settings.timings.download_limit = 50ms;
  service.add_fault("GET", kInstallerPath, slow);
  EXPECT_EQ(cycle(), CycleEnd::failed);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Automatic update failed: download timed out"));
  EXPECT_TRUE(no_installer_kept());
  // Releases the replies the fault is still delaying.
  service.release_stalls();

  settings.stable_manifest_url = "not an address";
  EXPECT_EQ(cycle(), CycleEnd::failed);
  bool logged = false;
  for (const auto& r : logs.records())
    logged |= r.message.starts_with("Automatic update failed: manifest url: ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(phases(), std::vector<std::string>{});  // every failure publishes idle: no change
}

// Work of each kind holds the install back while it runs; the countdown starts after it ends.
TEST_F(UpdateTask, RunningWorkHoldsTheInstallUntilItEnds) {
  // Adds two kinds of work held on the gate itself to the registry kinds: a busy guard, as a
  // transfer command takes, and the page's hold.
  std::vector<RunningWork> cases = registry_work();
  cases.insert(cases.end(),
               {
                   {"a transfer command",
                    [this] {
                      // The guard sits in a shared_ptr so that the returned lambda stays copyable,
                      // as std::function requires.
                      auto guard = std::make_shared<BusyGuard>(*begin_busy_operation(gate));
                      return [guard]() mutable { guard.reset(); };
                    }},
                   {"the page's hold",
                    [this] {
                      EXPECT_TRUE(set_app_update_hold(true, {}, gate));
                      return [this] { EXPECT_TRUE(set_app_update_hold(false, {}, gate)); };
                    }},
               });
  publish_valid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell.clear_events();
    // Starts the work before the cycle runs, so the cycle finds it running when it reaches the
    // wait after the download.
    auto end = c.start();
    auto running = boost::asio::co_spawn(rt.executor(), run_update_cycle(app(), settings),
                                         boost::asio::use_future);
    // "waiting" is published and the task keeps checking while the work runs.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (phases().empty() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    // After the first event, a further 50 ms shows that nothing else is sent while the work runs.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(phases(), std::vector<std::string>{"waiting 0.8.0"});
    EXPECT_EQ(ends, 0);
    // Ending the work lets the countdown and the commit follow.
    end();
    ASSERT_EQ(running.get(), CycleEnd::installed) << warnings();
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"waiting 0.8.0", "installing 0.8.0 @" + kCountdownEnd,
                                        "installing 0.8.0 @" + kCommitMoment}));
    EXPECT_TRUE(test::wait_for_report(report));
    fs::remove(report);
    fs::remove(data_dir / "update-attempts.json");  // each case starts this version afresh
    reset_install_flags(gate, state);
    ends = 0;
  }
}

// take_activity_lease holds the install until the gate's clock is 120 s past it. The lease was
// taken at clock_seconds 0, so at 119 the cycle must still be waiting, and at 120 it installs.
TEST_F(UpdateTask, ALeaseHoldsTheInstallUntilItIs120SecondsOld) {
  publish_valid();
  take_activity_lease(gate);
  auto running = boost::asio::co_spawn(rt.executor(), run_update_cycle(app(), settings),
                                       boost::asio::use_future);
  clock_seconds = 119;
  // The lease is seen only once the installer is in: wait for "waiting" before aging it further,
  // however long the download takes on a loaded machine.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (phases().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(phases(), std::vector<std::string>{"waiting 0.8.0"});
  // A timeout here means the cycle is still running while the lease is 119 s old.
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(ends, 0);
  clock_seconds = 120;
  ASSERT_EQ(running.get(), CycleEnd::installed);
  EXPECT_EQ(phases().front(), "waiting 0.8.0");
}

// A busy guard held for the whole cycle makes the wait exceed the 60 ms idle_wait_limit. The cycle
// gives up, publishes idle and removes the downloaded installer.
TEST_F(UpdateTask, WaitingTooLongGivesUpAndPublishesIdle) {
  publish_valid();
  settings.timings.idle_wait_limit = 60ms;
  auto guard = begin_busy_operation(gate);
  ASSERT_TRUE(guard);
  EXPECT_EQ(cycle(), CycleEnd::gave_up);
  EXPECT_EQ(phases(), (std::vector<std::string>{"waiting 0.8.0", "idle"}));
  EXPECT_TRUE(no_installer_kept());
  EXPECT_EQ(ends, 0);
}

TEST_F(UpdateTask, PostponingBeforeTheCommitEndsTheCycleQuietly) {
  publish_valid();
  // Postponed while the installer downloads: seen by the first pass of the wait.
  ASSERT_TRUE(postpone_app_update(shell, state));
  // The installer is still downloaded once before the postponement is seen.
  EXPECT_EQ(cycle(), CycleEnd::quiet);
  EXPECT_EQ(service.requests_to(kInstallerPath).size(), 1u);

  // Postponed during the countdown: the cycle ends after it without closing the gate.
  UpdateStateStore fresh;
  settings.state = &fresh;
  settings.timings.countdown = 300ms;
  auto running = boost::asio::co_spawn(rt.executor(), run_update_cycle(app(), settings),
                                       boost::asio::use_future);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (get_app_update_state(fresh).phase != UpdatePhase::installing &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(postpone_app_update(shell, fresh));
  EXPECT_EQ(running.get(), CycleEnd::quiet);
  EXPECT_TRUE(gate_open());
  EXPECT_TRUE(no_installer_kept());
  EXPECT_FALSE(fs::exists(data_dir / "update-attempts.json"));
  EXPECT_EQ(get_app_update_state(fresh).phase, UpdatePhase::idle);
  EXPECT_EQ(ends, 0);
}

// Each failure reopens the gate, clears the commit and returns the phase to idle. An earlier
// record of count 1 is left as it was, except where recording itself is what fails.
TEST_F(UpdateTask, AFailedInstallOpensTheGateAndLeavesTheRecordAsItWas) {
  publish_valid();
  struct Case {
    std::string name;
    std::function<void()> arrange;        // before the cycle
    std::function<void()> while_waiting;  // after the download, while a transfer holds the install
    std::string failure_start;
    std::string attempts_after;
  };
  const std::string earlier = R"({"version":"0.8.0","count":1})";
  const fs::path saved = settings.installer_folder / installer_file_name("0.8.0");
  const std::vector<Case> cases = {
      {"the installer folder cannot be made",
       [&] { test::write_file(settings.installer_folder.parent_path(), "a file"); },
       {},
       "Automatic update failed: " + settings.installer_folder.string() + ": ",
       earlier},
      {"the installer cannot be saved",
       {},
       [&] { fs::create_directories(saved / "in the way"); },
       "Automatic update failed: " + saved.string() + ": ",
       earlier},
      {"the attempt cannot be recorded",
       {},
       [&] {
         fs::remove(data_dir / "update-attempts.json");
         fs::create_directories(data_dir / "update-attempts.json" / "in the way");
       },
       "Automatic update failed: attempt not recorded, update not installed: ",
       ""},
      {"the installer does not start",
       [&] {
         const std::string broken = test::installer_script(report, "#!/nonexistent/sh");
         publish(R"({"version":"0.8.0","url":"{URL}","signature":"{SIG}"})", sign(broken), broken);
       },
       {},
       "Automatic update failed: installer did not start: ",
       earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from no installer folder and an attempts record of count 1.
    fs::remove_all(settings.installer_folder.parent_path());
    fs::remove_all(data_dir / "update-attempts.json");
    test::write_file(data_dir / "update-attempts.json", earlier);
    if (c.arrange) c.arrange();
    shell.clear_events();
    if (c.while_waiting) {
      // Holds a busy guard so that the cycle stops in its wait after the download; while_waiting
      // then changes the files before the guard is released.
      auto busy = std::make_optional(*begin_busy_operation(gate));
      auto running = boost::asio::co_spawn(rt.executor(), run_update_cycle(app(), settings),
                                           boost::asio::use_future);
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (phases().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(phases(), std::vector<std::string>{"waiting 0.8.0"});
      c.while_waiting();
      busy.reset();
      EXPECT_EQ(running.get(), CycleEnd::failed);
    } else {
      EXPECT_EQ(cycle(), CycleEnd::failed);
    }
    bool logged = false;
    for (const auto& r : logs.records())
      logged |= r.level == log::Level::Warn && r.message.starts_with(c.failure_start);
    EXPECT_TRUE(logged) << warnings();
    if (!c.attempts_after.empty()) {
      EXPECT_EQ(attempts_text(), c.attempts_after);
    }
    EXPECT_TRUE(gate_open());
    EXPECT_FALSE(is_install_committed(state));
    EXPECT_EQ(get_app_update_state(state).phase, UpdatePhase::idle);
    // phases may be empty when the failure comes before anything was published.
    if (!phases().empty()) EXPECT_EQ(phases().back(), "idle");
  }
  EXPECT_EQ(ends, 0);

  // With no earlier record, a failed start leaves no attempts file behind.
  fs::remove_all(data_dir / "update-attempts.json");
  EXPECT_EQ(cycle(), CycleEnd::failed);
  EXPECT_FALSE(fs::exists(data_dir / "update-attempts.json"));
}

// The loop runs cycles until one installs. Two 204 answers end quiet and are each followed by a
// pause, and the third answer installs and ends the loop. With a postponed store the loop makes no
// request and ends only through cancellation, which the future reports as a system_error.
TEST_F(UpdateTask, TheLoopPausesAfterEachQuietCycleAndChecksNothingWhilePostponed) {
  std::atomic<int> asked{0};
  const std::string signature = sign(installer);
  const std::string manifest = R"({"version":"0.8.0","url":")" + service.url(kInstallerPath) +
                               R"(","signature":")" + signature + R"("})";
  service.serve_blob(kInstallerPath, std::make_shared<const std::string>(installer));
  service.route("GET", kStablePath, [&](const test::FakeRequest&) {
    // Nothing twice, then the update.
    return ++asked <= 2 ? test::FakeReply::json("", 204) : test::FakeReply::json(manifest);
  });
  // run_on returns only once the loop ends, which happens after the install.
  test::run_on(rt, run_auto_update_loop(app(), settings));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(ends, 1);

  // Once postponed, the loop only pauses.
  reset_install_flags(gate, state);
  UpdateStateStore postponed;
  ASSERT_TRUE(postpone_app_update(shell, postponed));
  settings.state = &postponed;
  boost::asio::cancellation_signal stop;
  auto loop = boost::asio::co_spawn(
      rt.executor(), run_auto_update_loop(app(), settings),
      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  std::this_thread::sleep_for(150ms);
  // Emitted on the runtime's executor, since an asio cancellation signal is not meant to be
  // emitted from another thread.
  boost::asio::post(rt.executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_THROW(loop.get(), boost::system::system_error);
  // The count is still 3, so no manifest request was made while postponed.
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace arv::app_update
