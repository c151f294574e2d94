// One running instance per data folder: the data folder's lock decides who runs, and a local
// socket (reachable by this user only), whose address the lock file holds, carries a later
// launch's arguments to the running one.
#pragma once

#include <QLocalServer>
#include <QObject>

#include <filesystem>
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

  // `data_dir` is the folder whose lock decides; `key` names the socket (instance_key: the
  // identifier, the user and the data folder).
  SingleInstance(std::filesystem::path data_dir, const QString& key, Handler on_second_instance);

  // True: this process is the running instance and listens for later launches. False: another
  // instance runs and has been handed `args` and the working folder. An error when neither works.
  Result<bool> claim(const std::vector<std::string>& args);

 private:
  void on_connection();

  std::filesystem::path data_dir_;
  QString name_;
  std::optional<InstanceLock> lock_;
  QLocalServer server_;
  Handler handler_;
};

}  // namespace arv::platform::qt
