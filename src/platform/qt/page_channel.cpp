/*
 * Publishes this object to the page over QWebChannel and injects a script, at document creation,
 * built from qwebchannel.js and the page API. Page scripts can therefore call the API from their
 * first line. Page calls arrive as JSON text in post, are parsed and handed to the on_call
 * callback. Answers and events are serialized to JSON text and leave through the message signal,
 * which the injected transport parses and hands to the page.
 */
#include "platform/qt/page_channel.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <nlohmann/json.hpp>

#include "platform/page_api.h"
#include "support/log.h"

namespace arv::platform::qt {
namespace {

using nlohmann::json;

// Calls wait in a queue until the channel is up; the page API exists synchronously from the
// start of the document, so the page's script may call it at once.
constexpr std::string_view kTransport = R"js(function (receive) {
  let object = null;
  const queue = [];
  new QWebChannel(qt.webChannelTransport, function (channel) {
    object = channel.objects.arvelune;
    object.message.connect(function (text) { receive(JSON.parse(text)); });
    for (const text of queue.splice(0)) object.post(text);
  });
  return {
    send: function (message) {
      const text = JSON.stringify(message);
      if (object) object.post(text);
      else queue.push(text);
    },
    subscribe: function () {},
  };
})js";

}  // namespace

PageChannel::PageChannel(QWebEnginePage* page, Call on_call)
    : QObject(page), on_call_(std::move(on_call)) {
  // The channel is this object's child and this object is the page's, so both go when the page is
  // destroyed.
  auto* channel = new QWebChannel(this);
  channel->registerObject(QStringLiteral("arvelune"), this);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("arvelune-bridge"));
  script.setSourceCode(bootstrap_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  // Only the top frame gets the injected API; sub-frames are left without it.
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

QString PageChannel::bootstrap_script() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  std::string library;
  // When the resource cannot be opened, the library text stays empty.
  if (file.open(QIODevice::ReadOnly)) library = file.readAll().toStdString();
  return QString::fromStdString(platform::page_api_script(library, kTransport));
}

void PageChannel::post(const QString& message) {
  auto call = platform::read_page_call(message.toStdString());
  // A call without an id could never be answered, so it is dropped along with malformed ones.
  if (!call || !call->id) {
    log::warn(log::kApp, "malformed call from the page dropped");
    return;
  }
  on_call_(*call->id, call->cmd, std::move(call->args));
}

void PageChannel::answer(const json& id, bool ok, const nlohmann::ordered_json& value_or_error) {
  nlohmann::ordered_json m = {{"id", id}, {"ok", ok}};
  // Exactly one of value or error is present, chosen by ok.
  m[ok ? "value" : "error"] = value_or_error;
  // With the replace handler, invalid UTF-8 in strings is replaced rather than making dump throw.
  Q_EMIT message(QString::fromStdString(
      m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

void PageChannel::event(const std::string& name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json m = {{"event", name}, {"payload", payload}};
  Q_EMIT message(QString::fromStdString(
      m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

}  // namespace arv::platform::qt
