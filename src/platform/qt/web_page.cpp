/*
 * Sets the rules of window main's page. Navigation outside the app origin is refused. Every
 * permission the page requests is denied. Each request for a new window gets a short-lived
 * PopupCatcher, which passes its first URL to open_link only when it is a web, e-mail or telephone
 * link.
 */
#include "platform/qt/web_page.h"

#include <QRegularExpression>
#include <QTimer>

#include "platform/qt/scheme_handler.h"
#include "support/log.h"

namespace arv::platform::qt {
namespace {

// Takes the first navigation of a would-be new window, hands it on and goes away. Returning no
// page from createWindow would also block the window, but leaves automation tools waiting on it.
class PopupCatcher : public QWebEnginePage {
 public:
  PopupCatcher(QWebEngineProfile* profile, AppPage::OpenLink open_link, QObject* parent)
      : QWebEnginePage(profile, parent), open_link_(std::move(open_link)) {
    // After 10 seconds an unused catcher deletes itself; a navigation deletes it sooner.
    QTimer::singleShot(10000, this, &QObject::deleteLater);  // never navigated: drop it
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    // Only mailto:, tel:, http: and https: addresses reach open_link_; any other address is
    // dropped.
    static const QRegularExpression kLink(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    const QString text = url.toString(QUrl::FullyEncoded);
    if (kLink.match(text).hasMatch() && open_link_) open_link_(text.toStdString());
    deleteLater();
    // False keeps the catcher from loading anything, whether the link was handed on or not.
    return false;
  }

 private:
  AppPage::OpenLink open_link_;
};

}  // namespace

bool is_app_url(const QUrl& url) {
  return url.scheme() == kScheme && url.host() == kHost;
}

AppPage::AppPage(QWebEngineProfile* profile, OpenLink open_link, QObject* parent)
    : QWebEnginePage(profile, parent), open_link_(std::move(open_link)) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            // Every feature, for every origin, is answered with a denial.
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
          });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (is_app_url(url)) return true;
  log::warn(log::kApp, "navigation to {} refused", url.toString().toStdString());
  // External links in the page's own window are refused here, not opened elsewhere; only
  // new-window links reach open_link.
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  // Parented to the page, the catcher also goes when the page does.
  return new PopupCatcher(profile(), open_link_, this);
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  // Warnings and info messages from the page are not logged.
  if (level == ErrorMessageLevel)
    log::warn(log::kApp, "page: {} ({}:{})", message.toStdString(), source.toStdString(), line);
}

}  // namespace arv::platform::qt
