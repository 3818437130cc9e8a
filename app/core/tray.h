#pragma once
// The tray icon service: an icon, a tool tip and a context menu of keyed entries, with one
// listener for clicks. The system implementation sits on QSystemTrayIcon; where the desktop
// has no tray every call fails with TrayUnavailable and the application carries on.

#include "errors.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace app {

struct TrayMenuItem {
  QString key;  // empty for a separator
  QString label;
  bool enabled = true;  // a disabled entry is shown greyed and cannot be clicked
  bool isSeparator() const { return key.isEmpty(); }
  bool operator==(const TrayMenuItem&) const = default;
};

class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void onTrayMenuItemClick(const QString& key) = 0;
  virtual void onTrayIconMouseDown() {}
  virtual void onTrayIconRightMouseDown() {}
};

class TrayUnavailable : public AppError {
 public:
  TrayUnavailable() : AppError("the desktop has no system tray") {}
};

class TrayService {
 public:
  virtual ~TrayService() = default;
  virtual bool isAvailable() const = 0;
  virtual QCoro::Task<> setIcon(QString path) = 0;
  virtual QCoro::Task<> setToolTip(QString text) = 0;
  virtual QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) = 0;
  virtual QList<TrayMenuItem> contextMenu() const = 0;
  virtual bool hasListener() const = 0;
  // Takes ownership of the listener.
  virtual void setListener(std::unique_ptr<TrayListener> listener) = 0;
  virtual TrayListener* listener() const = 0;
  virtual void destroy() = 0;
};

// The process's tray service from the locator: the system tray unless another was registered
// (a test's RecordingTray).
TrayService& tray();

// Records every call (tests); "available" can be switched off to act as a missing tray.
class RecordingTray final : public TrayService {
 public:
  bool available = true;
  QString icon;
  QString toolTip;
  QList<TrayMenuItem> menu;
  int destroyed = 0;

  bool isAvailable() const override { return available; }
  QCoro::Task<> setIcon(QString path) override;
  QCoro::Task<> setToolTip(QString text) override;
  QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) override;
  QList<TrayMenuItem> contextMenu() const override { return menu; }
  bool hasListener() const override { return listener_ != nullptr; }
  void setListener(std::unique_ptr<TrayListener> l) override {
    if (!available) throw TrayUnavailable();
    listener_ = std::move(l);
  }
  TrayListener* listener() const override { return listener_.get(); }
  void destroy() override { ++destroyed; }

 private:
  std::unique_ptr<TrayListener> listener_;
};

}  // namespace app
