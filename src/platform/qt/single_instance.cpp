/*
 * Decides, through the data folder's lock, whether this launch runs or hands over. The winner
 * listens on a local socket and publishes its address in the lock. A loser sends one JSON line
 * with its arguments and working folder, then returns false. The running instance reads one line
 * per connection in on_connection and passes the parsed arguments and folder to the handler on its
 * own thread.
 */
#include "platform/qt/single_instance.h"

#include <QLocalSocket>
#include <QThread>

#include <filesystem>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "platform/handover.h"

#include "support/log.h"

namespace arv::platform::qt {
namespace {

using nlohmann::json;

// The cap on one hand-over line: 64 KiB.
constexpr qint64 kMaxMessage = 64 * 1024;

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path data_dir, const QString& key,
                               Handler on_second_instance)
    : data_dir_(std::move(data_dir)), name_(key), handler_(std::move(on_second_instance)) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

Result<bool> SingleInstance::claim(const std::vector<std::string>& args) {
  auto taken = InstanceLock::try_take(data_dir_);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) {
    lock_ = std::move(*taken);
    // This runs only once the lock is held, so a socket of a live instance is never removed.
    QLocalServer::removeServer(name_);  // a socket left by a crashed instance
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_))
      return failf("single-instance socket: {}", server_.errorString().toStdString());
    // A later launch may run with another temporary folder: it reads where to connect here.
    if (auto published = lock_->publish_address(server_.fullServerName().toStdString()); !published)
      return fail(std::move(published.error()));
    return true;
  }

  std::error_code ec;
  // If current_path fails, ec is set and the folder sent is empty.
  const QByteArray line =
      QByteArray::fromStdString(handover_line(args, std::filesystem::current_path(ec).string()));
  // The running instance may still be starting: try for a few seconds.
  QString last_error;
  // 50 attempts, each waiting up to 200 ms to connect and then sleeping 100 ms. The address is
  // re-read every time, because the running instance may publish it only after this launch began.
  // Without a published address, the socket name itself is tried.
  for (int attempt = 0; attempt < 50; ++attempt) {
    QLocalSocket socket;
    const auto address = read_instance_address(data_dir_);
    socket.connectToServer(address ? QString::fromStdString(*address) : name_);
    if (socket.waitForConnected(200)) {
      socket.write(line);
      if (socket.waitForBytesWritten(2000)) {
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
        // False means the line was delivered and this process should end.
        return false;
      }
    }
    last_error = socket.errorString();
    QThread::msleep(100);
  }
  return failf("another instance holds the lock but does not answer: {}", last_error.toStdString());
}

void SingleInstance::on_connection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // A sender that never ends its line is cut off once more than kMaxMessage bytes wait
        // unread.
        if (socket->bytesAvailable() > kMaxMessage) socket->abort();
        return;
      }
      // With exceptions off, malformed JSON yields a discarded value. It is not an object, so the
      // handler still runs, with no arguments and an empty folder.
      json message = json::parse(socket->readLine(kMaxMessage).toStdString(), nullptr, false);
      socket->disconnectFromServer();
      std::vector<std::string> args;
      std::string cwd;
      if (message.is_object()) {
        if (message.contains("args") && message["args"].is_array())
          for (const auto& a : message["args"])
            if (a.is_string()) args.push_back(a.get<std::string>());
        if (message.contains("cwd") && message["cwd"].is_string()) cwd = message["cwd"];
      }
      if (handler_) handler_(std::move(args), std::move(cwd));
    });
  }
}

}  // namespace arv::platform::qt
