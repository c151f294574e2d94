/*
 * Tests start_auto_update. The background task starts only when the endpoint was built from the
 * production API address, and it then asks for the manifest at the origin set by
 * with_manifest_origin. A FakeService answers the manifest route with 204 and records each
 * request.
 */
#include "app_update/auto_update.h"

#include <gtest/gtest.h>

#include "app_update/log_target.h"
#include "arvelune/build_config.h"
#include "config/base_url.h"
#include "fixtures/fake_service.h"
#include "fixtures/fake_shell.h"
#include "fixtures/log_capture.h"
#include "runtime/runtime.h"

namespace arv::app_update {
namespace {

using namespace std::chrono_literals;

TEST(AutoUpdate, RunsOnlyForTheProductionServiceAgainstTheGivenManifests) {
  test::FakeService service;
  service.route("GET", "/desktop/latest.json",
                [](const test::FakeRequest&) { return test::FakeReply::json("", 204); });
  test::FakeShell shell;
  test::LogCapture logs;

  // Another service: no task, and the record names the address.
  {
    runtime::Runtime rt;
    AppHandle app{shell, rt};
    start_auto_update(
        app, with_manifest_origin(build_update_endpoint("http://127.0.0.1:9"), service.base_url()));
    EXPECT_TRUE(logs.contains(log::Level::Info,
                              "Automatic updates off for this build (http://127.0.0.1:9)"));
    // No request arriving within 200 ms shows that no update task was started.
    EXPECT_FALSE(service.wait_for_requests(1, 200ms));
  }

  // Production: the task starts, and its first check goes to the given origin.
  runtime::Runtime rt;
  AppHandle app{shell, rt};
  // An origin given with a trailing slash must still produce the same manifest URLs as service.url
  // builds.
  UpdateEndpoint endpoint = with_manifest_origin(
      build_update_endpoint(std::string(config::PRODUCTION_API_URL)), service.base_url() + "/");
  // Shrinks the task's timing a thousandfold, so its first check can arrive within the 20 s wait
  // below.
  endpoint.time_scale = 0.001;
  EXPECT_EQ(endpoint.manifest_url, service.url("/desktop/latest.json"));
  EXPECT_EQ(endpoint.test_manifest_url, service.url("/desktop/latest-test.json"));
  EXPECT_EQ(endpoint.public_key, build::kUpdatePublicKey);
  start_auto_update(app, endpoint);
  EXPECT_TRUE(service.wait_for_requests(1, 20s));
  EXPECT_EQ(service.requests_to("/desktop/latest.json").size(), 1u);
}

}  // namespace
}  // namespace arv::app_update
