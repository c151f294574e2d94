/*
 * Reports file drags to the page and filters out zoom input. Each drag handler lets the engine
 * handle the event first, except the drop handler, which reports first. A drag is then accepted
 * when it carries local files, and reported through on_drag_. dragging_files_ pairs every reported
 * enter with at most one leave or drop. Child widgets created by the engine get this view as event
 * filter, so zoom keys, Ctrl+wheel and gestures can be swallowed there.
 */
#include "platform/qt/web_view.h"

#include <QChildEvent>
#include <QDir>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QWheelEvent>

#include <utility>

#include <nlohmann/json.hpp>

namespace arv::platform::qt {
namespace {

using json = nlohmann::ordered_json;

// URLs that are not local files are skipped. The paths are cleaned and given native separators, so
// /tmp/./a//b.txt becomes /tmp/a/b.txt. A null mime gives an empty array.
json local_paths(const QMimeData* mime) {
  json paths = json::array();
  if (!mime) return paths;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile())
      paths.push_back(QDir::toNativeSeparators(QDir::cleanPath(url.toLocalFile())).toStdString());
  return paths;
}

json position(const QPointF& p) {
  // Fractions are cut off: (12.7, 3.2) becomes {"x":12,"y":3}.
  return json{{"x", static_cast<int>(p.x())}, {"y", static_cast<int>(p.y())}};
}

bool is_zoom_key(const QKeyEvent* k) {
  // Only with Ctrl held; Ctrl+= is included, since on many layouts it is the unshifted plus key.
  if (!(k->modifiers() & Qt::ControlModifier)) return false;
  switch (k->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Minus:
    case Qt::Key_Equal:
    case Qt::Key_0:
      return true;
    default:
      return false;
  }
}

}  // namespace

AppView::AppView(DragEvent on_drag, bool zoom_keys, QWidget* parent)
    : QWebEngineView(parent), on_drag_(std::move(on_drag)), zoom_keys_(zoom_keys) {
  setAcceptDrops(true);
}

void AppView::dragEnterEvent(QDragEnterEvent* e) {
  json paths = local_paths(e->mimeData());
  // The engine runs first; accepting afterwards overrides a refusal by the page.
  QWebEngineView::dragEnterEvent(e);
  if (!paths.empty()) {
    // Files are always taken, whatever the page does with its own drag events, so the drop
    // reaches the page through the drop event.
    e->acceptProposedAction();
    // Marks the drag as announced, so dragLeaveEvent knows to send a matching leave.
    dragging_files_ = true;
    on_drag_("drag-enter", json{{"paths", paths}, {"position", position(e->position())}});
  }
}

void AppView::dragMoveEvent(QDragMoveEvent* e) {
  // hasUrls is a cheap check that skips building the path list for drags without URLs.
  const bool files = e->mimeData() && e->mimeData()->hasUrls();
  QWebEngineView::dragMoveEvent(e);
  if (files && !local_paths(e->mimeData()).empty()) {
    e->acceptProposedAction();
    on_drag_("drag-over", json{{"position", position(e->position())}});
  }
}

void AppView::dragLeaveEvent(QDragLeaveEvent* e) {
  QWebEngineView::dragLeaveEvent(e);
  // Exchange clears the flag, so a leave is sent at most once, and only after a reported enter.
  if (std::exchange(dragging_files_, false)) on_drag_("drag-leave", nullptr);
}

void AppView::dropEvent(QDropEvent* e) {
  json paths = local_paths(e->mimeData());
  // A drop ends the drag, so no leave follows it.
  dragging_files_ = false;
  // The paths go first, so the page knows them when its own drop event comes.
  if (!paths.empty())
    on_drag_("drag-drop", json{{"paths", paths}, {"position", position(e->position())}});
  QWebEngineView::dropEvent(e);
  // Accepted after the engine's handler, so the drop counts as taken even if the page refused it.
  if (!paths.empty()) e->acceptProposedAction();
}

// The engine renders into a child widget created later; watch every child for zoom input.
bool AppView::event(QEvent* e) {
  // Both events are handled; a child may be seen at either point.
  if (e->type() == QEvent::ChildPolished || e->type() == QEvent::ChildAdded) {
    if (auto* child = static_cast<QChildEvent*>(e)->child(); child && child->isWidgetType())
      child->installEventFilter(this);
  }
  return QWebEngineView::event(e);
}

bool AppView::eventFilter(QObject* watched, QEvent* e) {
  // With zoom keys allowed, every event passes on to the base filter.
  if (!zoom_keys_) {
    switch (e->type()) {
      case QEvent::Wheel:
        // Returning true swallows the event before the engine's child sees it, so Ctrl+wheel never
        // zooms.
        if (static_cast<QWheelEvent*>(e)->modifiers() & Qt::ControlModifier) return true;
        break;
      // Swallowing ShortcutOverride as well as KeyPress keeps a zoom shortcut from firing through
      // either path.
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress:
        if (is_zoom_key(static_cast<QKeyEvent*>(e))) return true;
        break;
      case QEvent::NativeGesture:
        return true;  // pinch zoom
      default:
        break;
    }
  }
  return QWebEngineView::eventFilter(watched, e);
}

}  // namespace arv::platform::qt
