// The injected page API, run in Node with a fake transport.
#include "platform/page_api.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "fixtures/temp_dir.h"

namespace arv::platform {
namespace {

// The transport records what it sends and answers as a scripted back end would.
constexpr std::string_view kTransport = R"js(function (receive) {
  globalThis.__sent = [];
  globalThis.__receive = receive;
  globalThis.__subscribed = [];
  return {
    send(message) { globalThis.__sent.push(message); },
    subscribe(event) { globalThis.__subscribed.push(event); },
  };
})js";

// Drives the API through its transport. Each invoke or listen pushes a message with a fresh id,
// and a reply comes back through receive with that id: ok replies resolve with value, and others
// reject with the bare error text. listen resolves to an unlisten function once its call answers
// with an event id, and unlisten sends that id back. Any failed assert rejects the async body and
// exits Node with status 1.
constexpr std::string_view kScenario = R"js(
const assert = require("node:assert/strict");
const api = window.__ARVELUNE__;
const sent = globalThis.__sent;
const answer = (i, reply) => globalThis.__receive(Object.assign({ id: sent[i].id }, reply));
(async () => {
  // invoke: resolves with the value, rejects with the error text, args default to {}.
  const a = api.invoke("get_settings");
  const b = api.invoke("start_download", { batchId: "b1" });
  assert.deepEqual(sent.map((m) => [m.cmd, m.args]), [["get_settings", {}], ["start_download", { batchId: "b1" }]]);
  assert.notEqual(sent[0].id, sent[1].id);
  answer(1, { ok: false, error: "Download failed: AUTH_SESSION_EXPIRED" });
  answer(0, { ok: true, value: { language: "en" } });
  assert.deepEqual(await a, { language: "en" });
  await assert.rejects(b, (e) => e === "Download failed: AUTH_SESSION_EXPIRED");
  // A stale or unknown answer is ignored.
  globalThis.__receive({ id: "elsewhere:1", ok: true, value: 1 });

  // listen: carried as plugin:event|listen; the handler gets each event's payload.
  const got = [];
  const pending = api.listen("upload-progress", (e) => got.push(e));
  const listenCall = sent[sent.length - 1];
  assert.equal(listenCall.cmd, "plugin:event|listen");
  assert.deepEqual(listenCall.args, { event: "upload-progress" });
  answer(sent.length - 1, { ok: true, value: 7 });
  const unlisten = await pending;
  assert.deepEqual(globalThis.__subscribed, ["upload-progress"]);
  globalThis.__receive({ event: "upload-progress", payload: { done: 1 } });
  globalThis.__receive({ event: "other", payload: 0 });
  assert.deepEqual(got, [{ done: 1 }]);
  const done = unlisten();
  const unlistenCall = sent[sent.length - 1];
  assert.equal(unlistenCall.cmd, "plugin:event|unlisten");
  assert.deepEqual(unlistenCall.args, { event: "upload-progress", eventId: 7 });
  globalThis.__receive({ event: "upload-progress", payload: 2 });
  assert.equal(got.length, 1);
  answer(sent.length - 1, { ok: false, error: "ignored" });
  await done;

  // A refused listen rejects with the text.
  const refused = api.listen("x", () => {});
  answer(sent.length - 1, { ok: false, error: "Command plugin:event|listen not allowed by ACL" });
  await assert.rejects(refused, (e) => e === "Command plugin:event|listen not allowed by ACL");

  // The object cannot be replaced or changed.
  assert.throws(() => { "use strict"; window.__ARVELUNE__ = {}; });
  assert.throws(() => { "use strict"; api.invoke = null; });
  assert.equal(window.__ARVELUNE__, api);
  console.log("page api ok");
})().catch((e) => { console.error(e); process.exit(1); });
)js";

// Runs everything as one Node program. window is aliased to the global object, and then the API is
// injected twice. The second copy's transport throws if it is ever called, so the scenario also
// shows that a repeat injection does not replace the first object.
TEST(PageApi, InvokeListenAndFreezeBehaveAsThePageExpects) {
  test::TempDir dir;
  {
    std::ofstream js(dir / "run.js");
    js << "globalThis.window = globalThis;\n"
       << page_api_script("", kTransport) << "\n"
       << page_api_script("", "function () { throw new Error('second copy ran'); }") << "\n"
       << kScenario;
  }
  // Single quotes around the path keep the shell from splitting it, and stderr is merged so a
  // failed assertion shows up in the test message.
  std::string cmd = "node '" + (dir / "run.js").string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  // WEXITSTATUS takes Node's exit code from the wait status that pclose returns; the output must
  // also be exactly the one success line.
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, "page api ok\n");
}

}  // namespace
}  // namespace arv::platform

namespace arv::platform {
namespace {

// read_page_call splits a page message into id, cmd and args: id is optional, args defaults to an
// empty object, and cmd must be a string.
TEST(PageCall, IsReadByOneBoundedRuleForEveryShell) {
  auto full = read_page_call(R"({"id":"k-1","cmd":"get_settings","args":{"a":[1]}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, nlohmann::json("k-1"));
  EXPECT_EQ(full->cmd, "get_settings");
  EXPECT_EQ(full->args, nlohmann::json::parse(R"({"a":[1]})"));
  auto bare = read_page_call(R"({"cmd":"x"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->id);
  EXPECT_EQ(bare->args, nlohmann::json::object());

  // The bracket text is valid JSON, so only a nesting limit inside read_page_call can refuse it.
  const std::size_t depth = 100'000;  // copying or writing this would recurse that deep
  for (const std::string& text :
       {R"({"cmd":"x","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}",
        std::string(R"({"cmd":"x","cmd":"y"})"), std::string(R"({"cmd":7})"),
        std::string(R"(["cmd"])"), std::string("{"), std::string(R"({"args":{}})")}) {
    // Each text is refused: nesting too deep, a duplicate cmd, a cmd that is not a string, an
    // array, an unterminated object, and no cmd at all.
    EXPECT_FALSE(read_page_call(text)) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace arv::platform
