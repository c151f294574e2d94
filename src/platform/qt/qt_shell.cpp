/*
 * Builds and runs the Qt desktop shell: a tray entry and one main window holding a web view, whose
 * page talks to the program through a PageChannel, plus dialogs and notifications. build must come
 * first: it creates the QApplication and claims the single-instance lock. run then starts the
 * event loop, which shows the tray, creates the window and calls the setup hook. Widgets belong to
 * the main thread; other threads reach it only through post_to_main, whose queue points at the
 * application until the destructor clears it. Page calls go to the page_call hook, and their
 * answers return through that queue.
 */
#include "platform/qt/qt_shell.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/color_scheme.h"
#include "platform/default_handler.h"
#include "platform/instance_lock.h"
#include "platform/known_folders.h"
#include "platform/qt/main_window.h"
#include "platform/qt/page_channel.h"
#include "platform/qt/scheme_handler.h"
#include "platform/qt/single_instance.h"
#include "platform/qt/web_page.h"
#include "platform/qt/web_view.h"
#include "support/log.h"

namespace arv::platform::qt {
namespace {

using nlohmann::json;

bool on_main_thread() {
  return QCoreApplication::instance() &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QIcon app_image() {
  return QIcon(QStringLiteral(":/icons/icon.png"));
}

}  // namespace

QtShell::QtShell(const config::AppConfig& config, DesktopHooks hooks)
    : config_(config), hooks_(std::move(hooks)) {}

QtShell::~QtShell() {
  {
    // Cleared first, under the lock, so a task posted from another thread after this point is
    // dropped instead of reaching a dying application.
    std::lock_guard lock(main_queue_->mutex);
    main_queue_->receiver = nullptr;
  }
  // The page goes before the profile and the application.
  delete window_.data();
  channel_ = nullptr;
  page_ = nullptr;
  view_ = nullptr;
  delete tray_;
  tray_menu_.reset();
  single_instance_.reset();
  // The application goes last, after every object that needs it.
  app_.reset();
}

Result<bool> QtShell::build(int argc, char** argv) {
  register_app_scheme();  // before the application exists
  // The page follows the desktop's light or dark preference (prefers-color-scheme); the web
  // engine takes it from its switches, which it reads once, when it starts.
  if (platform::desktop_color_scheme() == platform::ColorScheme::Dark) {
    std::string flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
    // The flag is added only if it is absent, keeping any flags already set. An empty variable
    // gets the flag alone; otherwise a separating space goes first.
    if (flags.find("--force-dark-mode") == std::string::npos) {
      flags += flags.empty() ? "--force-dark-mode" : " --force-dark-mode";
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
    }
  }
  static int app_argc;  // Qt keeps references to both for the application's life
  app_argc = argc;
  app_ = std::make_unique<QApplication>(app_argc, argv);
  QApplication::setApplicationName(qs(config_.package.name));
  QApplication::setApplicationVersion(
      qs(fmt::format("{}.{}.{}", config_.package.version.major, config_.package.version.minor,
                     config_.package.version.patch)));
  QApplication::setDesktopFileName(qs(config_.identifier));
  // A tray program: closing or hiding windows never ends it by itself.
  QApplication::setQuitOnLastWindowClosed(false);
  QIcon window_icon(QStringLiteral(":/icons/icon.ico"));
  // Falls back to the PNG image when the .ico resource is missing or cannot be read.
  QApplication::setWindowIcon(window_icon.isNull() ? app_image() : window_icon);
  {
    std::lock_guard lock(main_queue_->mutex);
    // From here on, post_to_main can deliver tasks.
    main_queue_->receiver = app_.get();
  }
  // bootstrap_script reads this resource and yields no library when it is absent, so the gap is
  // caught here, before any window exists.
  if (!QFile::exists(QStringLiteral(":/qtwebchannel/qwebchannel.js")))
    return fail("the web channel library is missing");

  // The tray entry the configuration declares: the application image, id "main". It is made
  // visible when the event loop starts, so a launch that hands over never shows it; the start-up
  // hook gives this same entry its tooltip and menu.
  tray_ = new QSystemTrayIcon(app_image());
  tray_->setObjectName(qs(config_.tray.id));

  // Services, in order: dialogs, notifications, key-value store and link opening need no set-up
  // here; the update client is the program's own (app_update); last, the single instance.
  // The data folder's lock decides whether this launch runs; without a data folder it cannot.
  auto data_dir = platform::app_data_dir(config_.identifier);
  if (!data_dir) return fail("Failed to resolve app data dir");
  single_instance_ = std::make_unique<SingleInstance>(
      *data_dir, QString::fromStdString(platform::instance_key(config_.identifier, *data_dir)),
      [this](std::vector<std::string> args, std::string cwd) {
        if (hooks_.second_instance) hooks_.second_instance(*this, std::move(args), std::move(cwd));
      });
  std::vector<std::string> args(argv, argv + argc);
  // True means this launch runs. False makes build_desktop_app answer an empty DesktopBuild.
  return single_instance_->claim(args);
}

int QtShell::run() {
  // Deferred to the first turn of the event loop, so the tray, the window and the setup hook all
  // run with the loop live.
  QTimer::singleShot(0, app_.get(), [this] {
    tray_->show();
    create_main_window();
    if (hooks_.setup) {
      if (auto r = hooks_.setup(*this); !r) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     r.error().c_str());
        // Ends the loop that exec is running, so run returns 101.
        QCoreApplication::exit(101);
      }
    }
  });
  return app_->exec();
}

void QtShell::create_main_window() {
  const config::WindowConfig& w = config_.window;
  profile_ = QWebEngineProfile::defaultProfile();  // off the record: nothing kept on disk
  // Installed once per profile; the check keeps a second call from adding another handler.
  if (!profile_->urlSchemeHandler(kScheme))
    profile_->installUrlSchemeHandler(
        kScheme, new SchemeHandler(*config_.assets, config_.content_security_policy, app_.get()));

  window_ = new MainWindow([this, label = w.label] {
    const bool keep = hooks_.close_requested && hooks_.close_requested(*this, label);
    // The only window is gone: the program ends.
    if (!keep) QTimer::singleShot(0, app_.get(), [] { QCoreApplication::exit(0); });
    return keep;
  });
  window_->setObjectName(qs(w.label));
  window_->setWindowTitle(qs(w.title));
  // Events the view raises reach the page through emit, which runs them on the main thread.
  view_ = new AppView([this](const std::string& event,
                             const nlohmann::ordered_json& payload) { emit(event, payload); },
                      w.zoom_hotkeys_enabled, window_);
  view_->setAcceptDrops(w.drag_drop_enabled);
  page_ = new AppPage(
      profile_,
      [](const std::string& link) {
        if (auto r = platform::launch_default_handler(link); !r)
          log::warn(log::kApp, "link {} not opened: {}", link, r.error());
      },
      view_);
  view_->setPage(page_);
  channel_ = new PageChannel(page_, [this](json id, std::string cmd, json args) {
    page_call(std::move(id), std::move(cmd), std::move(args));
  });
  window_->setCentralWidget(view_);
  window_->setMinimumSize(w.min_width, w.min_height);
  window_->resize(w.width, w.height);
  if (w.center) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = window_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      window_->move(frame.topLeft());
    }
  }
  // The start page is served by the app's own scheme handler from the configured assets, at the
  // configured url under kScheme and kHost.
  page_->load(QUrl(QStringLiteral("%1://%2/%3").arg(kScheme, kHost, qs(w.url))));
  if (w.visible) {
    window_->show();
    if (w.focus) {
      window_->raise();
      window_->activateWindow();
    }
  }
}

void QtShell::page_call(json id, std::string cmd, json args) {
  if (!hooks_.page_call) return;
  // Whether the page currently shown is an app URL is fixed when the call arrives, not when it is
  // answered.
  config::CallOrigin origin{config_.window.label, page_ && is_app_url(page_->url())};
  // A guarded pointer: if the channel is gone by the time the answer arrives, the answer is
  // dropped.
  QPointer<PageChannel> channel = channel_;
  hooks_.page_call(*this, origin, cmd, std::move(args),
                   [this, channel, id = std::move(id)](Result<nlohmann::ordered_json> r) {
                     // The hook may answer on any thread; the answer is sent from the main thread,
                     // where the channel lives.
                     post_to_main([channel, id, r = std::move(r)] {
                       if (!channel) return;
                       // A failure reaches the page as a JSON string holding the error text.
                       if (r)
                         channel->answer(id, true, *r);
                       else
                         channel->answer(id, false, nlohmann::ordered_json(r.error()));
                     });
                   });
}

MainWindow* QtShell::window_for(const std::string& label) {
  // Only one window exists; any other label gives null, which every window method here reports as
  // not found.
  return label == config_.window.label ? window_.data() : nullptr;
}

bool QtShell::has_window(const std::string& label) {
  return window_for(label) != nullptr;
}

Status QtShell::show_window(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  w->show();
  return ok();
}

Status QtShell::hide_window(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  w->hide();
  return ok();
}

Status QtShell::focus_window(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  // A hidden window stays hidden: focusing it does not show it.
  if (w->isVisible()) {
    w->raise();
    w->activateWindow();
  }
  return ok();
}

Status QtShell::set_window_title(const std::string& label, const std::string& title) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  w->setWindowTitle(qs(title));
  return ok();
}

Status QtShell::minimize_window(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  w->showMinimized();
  return ok();
}

Status QtShell::restore_window(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  // Only the minimised mark goes: a maximised window comes back maximised.
  w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->activateWindow();
  return ok();
}

bool QtShell::has_system_tray() {
  // The entry's menu holds the "open" that shows the window again; before the hook gave it one,
  // or on a desktop without a notification area, nothing could.
  return tray_ != nullptr && tray_menu_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
}

Result<std::string> QtShell::window_title(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  return w->windowTitle().toStdString();
}

Result<bool> QtShell::is_window_focused(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  return w->isActiveWindow();
}

Result<bool> QtShell::is_window_visible(const std::string& label) {
  auto* w = window_for(label);
  if (!w) return failf("window {} not found", label);
  return w->isVisible();
}

Status QtShell::set_tray_menu(TrayMenu menu) {
  if (!tray_) return fail("the tray entry does not exist");
  auto qmenu = std::make_unique<QMenu>();
  // Replaces any earlier selection callback; items from every menu report through this one.
  on_tray_select_ = std::move(menu.on_select);
  for (const TrayItem& item : menu.items) {
    QAction* action = qmenu->addAction(qs(item.text));
    action->setEnabled(true);
    // Connected with the new menu as context, so these connections end when that menu is
    // destroyed; each action reports its own item's id.
    QObject::connect(action, &QAction::triggered, qmenu.get(), [this, id = item.id] {
      if (on_tray_select_) on_tray_select_(id);
    });
  }
  tray_->setToolTip(qs(menu.tooltip));
  tray_->setContextMenu(qmenu.get());
  // A left click opens the menu too; the connection goes with the menu it opens.
  if (config_.tray.menu_on_left_click) {
    QObject::connect(tray_, &QSystemTrayIcon::activated, qmenu.get(),
                     [m = qmenu.get()](QSystemTrayIcon::ActivationReason reason) {
                       // Trigger is a plain left click; other activations are left alone.
                       if (reason == QSystemTrayIcon::Trigger) m->popup(QCursor::pos());
                     });
  }
  tray_menu_ = std::move(qmenu);  // the previous menu, if any, goes now that it is not shown
  // Shows the entry even if run has not yet started the loop.
  tray_->show();
  return ok();
}

Status QtShell::notify(const std::string& title, const std::string& body) {
  // All four must hold: the entry exists and is shown, the desktop has a notification area, and
  // that area takes messages.
  if (!tray_ || !tray_->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable() ||
      !QSystemTrayIcon::supportsMessages())
    return fail("the notification area is not available");
  // Shown for 10000 ms, that is 10 seconds, where the desktop honours the timeout.
  tray_->showMessage(qs(title), qs(body), app_image(), 10000);
  return ok();
}

void QtShell::open_dialog(OpenDialogOptions options,
                          std::function<void(std::optional<std::vector<std::string>>)> done) {
  auto* dialog = new QFileDialog(window_.data(), qs(options.title));
  // Deleted once closed, after finished has fired, so each call works on a fresh dialog.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (options.directory) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog->setFileMode(options.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QStringList filters;
    for (const FileFilter& f : options.filters) {
      QStringList patterns;
      for (const auto& ext : f.extensions) patterns << QStringLiteral("*.") + qs(ext);
      // A filter named Images with extensions png and jpg becomes "Images (*.png *.jpg)".
      filters << QStringLiteral("%1 (%2)").arg(qs(f.name), patterns.join(' '));
    }
    // With no filters, any file may be chosen.
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
  }
  if (options.default_path) dialog->setDirectory(qs(*options.default_path));
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [dialog, done = std::move(done)](int result) {
                     // Cancelling or closing answers none. Accepting answers every selected path,
                     // a single one in folder or single-file mode.
                     if (result != QDialog::Accepted) return done(std::nullopt);
                     std::vector<std::string> paths;
                     for (const QString& p : dialog->selectedFiles())
                       paths.push_back(p.toStdString());
                     done(std::move(paths));
                   });
  // open() returns at once; done is called later from the event loop.
  dialog->open();
}

void QtShell::confirm_dialog(ConfirmOptions options, std::function<void(bool)> done) {
  // Only "warning" and "error" change the icon; any other kind shows the information icon.
  QMessageBox::Icon icon = options.kind == "warning" ? QMessageBox::Warning
                           : options.kind == "error" ? QMessageBox::Critical
                                                     : QMessageBox::Information;
  auto* box =
      new QMessageBox(icon, qs(options.title), qs(options.message), QMessageBox::NoButton, window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QAbstractButton* ok_button = box->addButton(qs(options.ok_label), QMessageBox::AcceptRole);
  box->addButton(qs(options.cancel_label), QMessageBox::RejectRole);
  // Any way out other than the OK button, such as cancel or closing the box, answers false.
  QObject::connect(box, &QMessageBox::finished, box, [box, ok_button, done = std::move(done)](int) {
    done(box->clickedButton() == ok_button);
  });
  box->open();
}

Result<LaunchedHandler> QtShell::open_with_default_handler(const std::string& target) {
  return platform::launch_default_handler(target);
}

void QtShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  // The event and payload travel by value in the task, so callers on any thread may pass
  // temporaries. The channel is checked when the task runs.
  post_to_main([this, event, payload] {
    if (channel_) channel_->event(event, payload);
  });
}

void QtShell::post_to_main(std::function<void()> task) {
  std::lock_guard lock(main_queue_->mutex);
  if (!main_queue_->receiver) return;  // shutting down: nothing runs any more
  // The lock stays held while queueing, so the destructor cannot clear the receiver between the
  // check and the post.
  QMetaObject::invokeMethod(main_queue_->receiver, std::move(task), Qt::QueuedConnection);
}

void QtShell::exit(int code) {
  if (on_main_thread())
    QCoreApplication::exit(code);
  else
    post_to_main([code] { QCoreApplication::exit(code); });
}

void QtShell::prepare_for_exit() {
  auto drop = [this] {
    if (tray_) tray_->hide();
    if (window_) window_->hide();
  };
  if (on_main_thread()) {
    drop();
    return;
  }
  // The entries belong to the main thread. A main thread that does not answer soon must not keep
  // the process from ending.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> dropped = done->get_future();
  post_to_main([drop, done] {
    drop();
    done->set_value();
  });
  // Waits at most 2 s. A task dropped because the queue was already cleared, or a busy main
  // thread, just lets this return after the wait.
  dropped.wait_for(std::chrono::seconds(2));
}

std::optional<std::filesystem::path> QtShell::app_data_dir() {
  return platform::app_data_dir(config_.identifier);
}

}  // namespace arv::platform::qt

namespace arv::platform {

// Three outcomes: a failure, an empty DesktopBuild when this launch is not to run, or the built
// shell.
Result<DesktopBuild> build_desktop_app(int argc, char** argv, const config::AppConfig& config,
                                       DesktopHooks hooks) {
  auto shell = std::make_unique<qt::QtShell>(config, std::move(hooks));
  auto built = shell->build(argc, argv);
  if (!built) return fail(built.error());
  if (!*built) return DesktopBuild{};
  return DesktopBuild{std::move(shell)};
}

}  // namespace arv::platform
