// The page of window `main`: navigation stays on the app origin; links that open a new window are
// handed to the default handler when they are web, e-mail or telephone addresses; the web
// platform's permission prompts are refused.
#pragma once

#include <QWebEnginePage>

#include <functional>
#include <string>

namespace arv::platform::qt {

bool is_app_url(const QUrl& url);

class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using OpenLink = std::function<void(const std::string&)>;
  AppPage(QWebEngineProfile* profile, OpenLink open_link, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  OpenLink open_link_;
};

}  // namespace arv::platform::qt
