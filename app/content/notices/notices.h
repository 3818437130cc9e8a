#pragma once
// The two server notices. The home notice (remote "home_popup", with the link
// "home_popup_link") shows on the home screen up to the pop-up display limit, counted under
// PopupId::homeNotice (the counters are the shell's: popupCanShow, recordPopupShown,
// resetPopupCount), and again when its text changes; its last text is the secure value
// "homeNotice". The store notice (remote "shop_popup", link "shop_popup_link") shows each time
// the store page starts, uncounted, and the page's start-up goes on when it closes.

#include "app/shell/shell_services.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

namespace app {

// What the home screen lends the home notice: its two flags and whether it is still shown.
class HomeNoticeHost {
 public:
  virtual ~HomeNoticeHost() = default;
  virtual bool isNoticeHostMounted() const = 0;
  virtual bool noticeShowing() const = 0;
  virtual void setNoticeShowing(bool showing) = 0;
  // The dialog's "not_show_again" check box (a change redraws the screen).
  virtual bool dontShowAgain() const = 0;
  virtual void setDontShowAgain(bool value) = 0;
};

// `screen` is the host object (a HomeNoticeHost, a ShopNoticeHost of the shell); nothing happens
// once it is gone. The store notice is the content folder's ShopNoticeService.
QCoro::Task<> showHomeNoticePopup(QPointer<QObject> screen);
QCoro::Task<> showShopPopup(QPointer<QObject> storePage);

}  // namespace app
