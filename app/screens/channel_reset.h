#pragma once
// The home screen's first-frame tasks, and the reset of the install channel and source from
// the remote setting "app_reset_channel_and_source" for installations older than its "days":
// silently, or after a dialog when the source (and with it the brand images) changes visibly.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace app {

// The tasks of the home screen's first frame that the home screen itself provides.
struct HomeFirstFrameTasks {
  std::function<void()> showExpiryNotice;     // `HomeScreenState.showExpiryNotice`
  std::function<void()> showHomeNoticePopup;  // the remote home pop-up
};

// Runs once after the home screen's first frame, none waited for: the expiry notice, the home
// pop-up, the channel and source check while either reset preference is unset, and the
// automatic update check.
void runHomeFirstFrameTasks(const HomeFirstFrameTasks& tasks);

// The check; nothing is applied for an invalid, empty or absent setting, a missing or
// unreadable install time, or a "days" that is no number.
QCoro::Task<> checkChannelSourceReset();
// Sets the channel and (after resolving its icon and flag) the source, stores them as
// "resetChannel" and "resetSource", and refreshes the tray branding.
QCoro::Task<> applyChannelSourceReset(QString channel, QString source);

// The reset dialog: the class itself shows the shared one (with `force` it cannot be
// dismissed); a test registers its own in the locator to answer it.
class ChannelResetDialog {
 public:
  virtual ~ChannelResetDialog() = default;
  // True when its button was pressed.
  virtual QCoro::Task<QVariant> showDialog(bool force);
};

}  // namespace app
