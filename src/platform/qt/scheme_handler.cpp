/*
 * Registers the app scheme and answers each request for it from the asset table. Only a GET to the
 * app host is looked up, through serve_asset with the configured policy. The result goes back as
 * the body and content type, and its content-security policy is sent either as a response header
 * or written into the document.
 */
#include "platform/qt/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "config/page_delivery.h"
#include "support/log.h"

namespace arv::platform::qt {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Host syntax makes the engine parse a host out of each URL, which requestStarted then compares
  // with kHost.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

SchemeHandler::SchemeHandler(const config::AssetTable& assets, std::string policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), policy_(std::move(policy)) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != kHost) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  auto served = config::serve_asset(assets_, path, policy_);
  if (!served) {
    log::warn(log::kApp, "page request {} failed: {}", path, served.error());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray body = QByteArray::fromStdString(served->body);
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
  if (served->content_security_policy) {
    QMultiMap<QByteArray, QByteArray> headers;
    headers.insert("Content-Security-Policy",
                   QByteArray::fromStdString(*served->content_security_policy));
    job->setAdditionalResponseHeaders(headers);
  }
#else
  // This engine cannot send response headers from a scheme handler: the same policy text goes
  // into the document, ahead of every script it loads.
  if (served->content_security_policy)
    body = QByteArray::fromStdString(
        config::with_policy_meta(served->body, *served->content_security_policy));
#endif
  // Parented to the job, the buffer is freed with it; it has to be open for reading before reply
  // hands it over.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

}  // namespace arv::platform::qt
