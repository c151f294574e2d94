// Serves the embedded page to the web view under the app scheme ("app://arvelune/...").
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include <string>

#include "config/assets.h"

namespace arv::platform::qt {

inline constexpr char kScheme[] = "app";
inline constexpr char kHost[] = "arvelune";

// Registers the scheme as secure and CORS-enabled. Must run before the QApplication exists.
void register_app_scheme();

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const config::AssetTable& assets, std::string policy, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const config::AssetTable& assets_;
  std::string policy_;
};

}  // namespace arv::platform::qt
