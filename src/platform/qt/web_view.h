// The web view of window `main`: reports drags of files over the window and drops to the page
// with the files' absolute paths (the page itself only sees names), and keeps the zoom keys off.
#pragma once

#include <QWebEngineView>

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arv::platform::qt {

class AppView : public QWebEngineView {
  Q_OBJECT
 public:
  // Receives "drag-enter", "drag-over", "drag-drop" and "drag-leave" with their payloads.
  using DragEvent =
      std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
  AppView(DragEvent on_drag, bool zoom_keys, QWidget* parent);

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  DragEvent on_drag_;
  bool zoom_keys_;
  bool dragging_files_ = false;
};

}  // namespace arv::platform::qt
