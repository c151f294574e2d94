// The Qt shell: the application, window `main` with the embedded page, the bridge's transport,
// the notification area, notifications, dialogs and the single-instance hand-over.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <mutex>

#include "config/app_config.h"
#include "platform/desktop.h"
#include "platform/shell.h"

class QApplication;
class QMenu;
class QSystemTrayIcon;
class QWebEngineProfile;

namespace arv::platform::qt {

class AppPage;
class AppView;
class MainWindow;
class PageChannel;
class SingleInstance;

class QtShell final : public Shell, public DesktopApp {
 public:
  QtShell(const config::AppConfig& config, DesktopHooks hooks);
  ~QtShell() override;

  // Creates the application, the declared tray entry and the services. False: handed over to a
  // running instance.
  Result<bool> build(int argc, char** argv);

  // DesktopApp
  Shell& shell() override { return *this; }
  int run() override;

  // Shell
  bool has_window(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_window_title(const std::string& label, const std::string& title) override;
  Status minimize_window(const std::string& label) override;
  Status restore_window(const std::string& label) override;
  bool has_system_tray() override;
  Result<std::string> window_title(const std::string& label) override;
  Result<bool> is_window_focused(const std::string& label) override;
  Result<bool> is_window_visible(const std::string& label) override;
  Status set_tray_menu(TrayMenu menu) override;
  Status notify(const std::string& title, const std::string& body) override;
  void open_dialog(OpenDialogOptions options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void confirm_dialog(ConfirmOptions options, std::function<void(bool)> done) override;
  Result<LaunchedHandler> open_with_default_handler(const std::string& target) override;
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  void post_to_main(std::function<void()> task) override;
  void exit(int code) override;
  void prepare_for_exit() override;
  std::optional<std::filesystem::path> app_data_dir() override;

 private:
  void create_main_window();
  MainWindow* window_for(const std::string& label);
  void page_call(nlohmann::json id, std::string cmd, nlohmann::json args);

  const config::AppConfig& config_;
  DesktopHooks hooks_;
  std::unique_ptr<QApplication> app_;
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<SingleInstance> single_instance_;
  // The program's one entry in the notification area: declared by the configuration, given its
  // tooltip and menu by the start-up hook. Two entries would show two icons, one of them dead.
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> tray_menu_;
  std::function<void(const std::string&)> on_tray_select_;
  QPointer<MainWindow> window_;
  AppView* view_ = nullptr;
  AppPage* page_ = nullptr;
  PageChannel* channel_ = nullptr;

  // Tasks posted from any thread reach the main thread through this object while it lives.
  struct MainQueue {
    std::mutex mutex;
    QObject* receiver = nullptr;
  };
  std::shared_ptr<MainQueue> main_queue_ = std::make_shared<MainQueue>();
};

}  // namespace arv::platform::qt
