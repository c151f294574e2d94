// Window `main`: the web view in a top-level window whose close requests go to the program's
// close rule first.
#pragma once

#include <QMainWindow>

#include <functional>

namespace arv::platform::qt {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `close_requested` answers true to keep the window.
  MainWindow(std::function<bool()> close_requested, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  std::function<bool()> close_requested_;
};

}  // namespace arv::platform::qt
