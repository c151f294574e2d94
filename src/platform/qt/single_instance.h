// One running instance per user and data folder: a lock file decides who runs, and a local
// socket (reachable by this user only) carries a later launch's arguments to the running one.
#pragma once

#include <QLocalServer>
#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/instance_lock.h"
#include "support/result.h"

namespace arv::platform::qt {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // `key` names the lock and the socket (instance_key: the identifier, the user and the data
  // folder).
  SingleInstance(const QString& key, Handler on_second_instance);

  // True: this process is the running instance and listens for later launches. False: another
  // instance runs and has been handed `args` and the working folder. An error when neither works.
  Result<bool> claim(const std::vector<std::string>& args);

 private:
  void on_connection();

  QString name_;
  std::optional<InstanceLock> lock_;
  QLocalServer server_;
  Handler handler_;
};

}  // namespace arv::platform::qt
