// The bridge's transport in the window: one object published over QWebChannel to the page, and
// the script injected at document creation (before any page script) that builds the page API on
// it. Calls arrive as JSON texts {id, cmd, args}; answers and events leave the same way.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

class QWebEnginePage;

namespace arv::platform::qt {

class PageChannel : public QObject {
  Q_OBJECT
 public:
  // Receives each call: the calling page's document is checked by the caller.
  using Call = std::function<void(nlohmann::json id, std::string cmd, nlohmann::json args)>;
  PageChannel(QWebEnginePage* page, Call on_call);

  void answer(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value_or_error);
  void event(const std::string& name, const nlohmann::ordered_json& payload);

  // The injected script: qwebchannel.js and the page API over it.
  static QString bootstrap_script();

 public Q_SLOTS:
  void post(const QString& message);

 Q_SIGNALS:
  void message(const QString& text);

 private:
  Call on_call_;
};

}  // namespace arv::platform::qt
