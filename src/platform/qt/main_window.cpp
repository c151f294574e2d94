/*
 * Each close request asks the stored callback first: a true answer ignores the close, while false,
 * or no callback at all, lets the window close.
 */
#include "platform/qt/main_window.h"

#include <QCloseEvent>

namespace arv::platform::qt {

MainWindow::MainWindow(std::function<bool()> close_requested, QWidget* parent)
    : QMainWindow(parent), close_requested_(std::move(close_requested)) {}

void MainWindow::closeEvent(QCloseEvent* e) {
  if (close_requested_ && close_requested_())
    e->ignore();
  else
    e->accept();
}

}  // namespace arv::platform::qt
