#include "tray.h"

#include "service_locator.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace app {

namespace {

class SystemTray final : public TrayService {
 public:
  bool isAvailable() const override {
    // A menu is a widget and needs a QApplication, so under any other application object the tray
    // counts as missing.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) &&
           QSystemTrayIcon::isSystemTrayAvailable();
  }

  QCoro::Task<> setIcon(QString path) override {
    ensure();
    icon_->setIcon(QIcon(path));
    icon_->show();
    co_return;
  }
  QCoro::Task<> setToolTip(QString text) override {
    ensure();
    icon_->setToolTip(text);
    co_return;
  }
  QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) override {
    ensure();
    items_ = items;
    // Clearing deletes the old actions with their connections, so former keys can no longer be
    // reported.
    menu_->clear();
    for (const auto& item : items) {
      if (item.isSeparator()) {
        menu_->addSeparator();
        continue;
      }
      QAction* action = menu_->addAction(item.label);
      action->setEnabled(item.enabled);
      // The key is copied because the loop's item is gone by the time of a click; the listener is
      // looked up then, so one set later still gets it.
      QObject::connect(action, &QAction::triggered, menu_.get(), [this, key = item.key] {
        if (listener_) listener_->onTrayMenuItemClick(key);
      });
    }
    co_return;
  }
  QList<TrayMenuItem> contextMenu() const override { return items_; }
  bool hasListener() const override { return listener_ != nullptr; }
  void setListener(std::unique_ptr<TrayListener> listener) override {
    ensure();
    listener_ = std::move(listener);
  }
  TrayListener* listener() const override { return listener_.get(); }
  // Hides the icon but keeps it with its menu and listener, so a later setIcon shows it again.
  void destroy() override {
    if (icon_) icon_->hide();
  }

 private:
  void ensure() {
    // Checked on every call, even once the icon exists. From the coroutines the exception reaches
    // the caller at co_await, from setListener directly.
    if (!isAvailable()) throw TrayUnavailable();
    if (icon_) return;
    icon_ = std::make_unique<QSystemTrayIcon>();
    menu_ = std::make_unique<QMenu>();
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason r) {
                       if (!listener_) return;
                       if (r == QSystemTrayIcon::Context)
                         listener_->onTrayIconRightMouseDown();
                       else
                         listener_->onTrayIconMouseDown();
                     });
  }

  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  QList<TrayMenuItem> items_;
  std::unique_ptr<TrayListener> listener_;
};

}  // namespace

TrayService& tray() { return serviceOr<TrayService, SystemTray>(); }

QCoro::Task<> RecordingTray::setIcon(QString path) {
  if (!available) throw TrayUnavailable();
  icon = path;
  co_return;
}

QCoro::Task<> RecordingTray::setToolTip(QString text) {
  if (!available) throw TrayUnavailable();
  toolTip = text;
  co_return;
}

QCoro::Task<> RecordingTray::setContextMenu(QList<TrayMenuItem> items) {
  if (!available) throw TrayUnavailable();
  menu = items;
  co_return;
}

}  // namespace app
