#pragma once
// Services that the shell calls and later folders provide, registered in the ServiceLocator
// by the folder that builds them: the network repair (diagnostics), the feature tours and the
// store notice (content) and the account deletion flow (account); and the link service, the
// shell's own unless a test registers another.

#include "app/core/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

struct LinkOptions {
  bool raw = false;           // the link's placeholders are not filled
  QPointer<QObject> context;  // where a non-link text is navigated to
  // The analytics event recorded when the link is opened externally: none is "launch_url",
  // the empty text records nothing.
  std::optional<QString> analyticsEventType;
  // Further event parameters; each replaces the computed one of its name ("url").
  Json extraParameters = Json::object();
};

class LinkService {
 public:
  virtual ~LinkService() = default;
  // Opens a link in the external browser (true); a text that cannot be opened is given to
  // `navigate` with external links not allowed (false).
  virtual QCoro::Task<bool> openLink(QString link, LinkOptions options) = 0;
  // Opens a link in the external browser and records its event; the launcher's answer, false
  // for a link that is empty, does not parse or may not be opened (then nothing is recorded).
  virtual QCoro::Task<bool> openLinkWithEvent(QString link, LinkOptions options) = 0;
  // Whether the link can be opened; false for an empty text, an unparsable link or any error.
  virtual QCoro::Task<bool> canOpenLink(QString link, bool raw = false) = 0;
};

// How every link is opened (server content, notices, menus, ads, payment and update pages):
// the link policy's checks (link_policy.h), then the desktop's URL opener. A text that is no
// link the policy opens is tried as a route name; the event of an external opening is recorded
// before the launch, whatever its outcome. Tests may register another service.
class DesktopLinkService : public LinkService {
 public:
  QCoro::Task<bool> openLink(QString link, LinkOptions options) override;
  QCoro::Task<bool> openLinkWithEvent(QString link, LinkOptions options) override;
  QCoro::Task<bool> canOpenLink(QString link, bool raw = false) override;
};

// The registered link service, else the default one.
LinkService& linkService();
// How URLs reach the desktop: QDesktopServices unless an opener is registered (tests register
// one that records them).
class DesktopUrlOpener {
 public:
  virtual ~DesktopUrlOpener() = default;
  virtual bool openUrl(const QUrl& url) = 0;
};
bool openUrlOnDesktop(const QUrl& url);

class NetworkRepairService {
 public:
  virtual ~NetworkRepairService() = default;
  // The repair prompt of the menus ("repairNetwork"); when the user accepts, the repair runs
  // with its outcome dialog.
  virtual QCoro::Task<> showRepairNetworkDialog(QPointer<QObject> context) = 0;
  // The repair itself: true when the chosen host answered again. Quiet: the outcome dialog
  // shows only a success.
  virtual QCoro::Task<bool> repairNetwork(QPointer<QObject> context, bool quiet) = 0;
};

// How a wait for the network ended: reachable at the first look, back within the wait, or
// still down after it.
enum class NetworkWait { upAtOnce, back, down };

// The start-up screen's and the host refresh's steps that the account folder owns; until it
// registers its own, no device registration.
class DeviceSteps {
 public:
  virtual ~DeviceSteps() = default;
  // Registers this device with the backend; never fails.
  virtual QCoro::Task<> registerDevice() { co_return; }
  // Up to ten looks at the connectivity source (host_refresh.h), 2 s apart, until the network is
  // reachable.
  virtual QCoro::Task<NetworkWait> waitForNetwork();
};
// The registered steps, else the class itself.
std::shared_ptr<DeviceSteps> deviceSteps();

// The one-time pop-up advertisements (content).
class PopupAdService {
 public:
  virtual ~PopupAdService() = default;
  // Shows the pop-up advertisement of a placement ("launch"), when one is due.
  virtual void showPopupAd(QString placement) = 0;
};
// The registered service's pop-up of the placement; nothing without one.
void offerPopupAd(const QString& placement);

// The feature tours (content): a page below the content folder asks for its tour when it
// comes up ("nodes", "store"); the tour shows when it is due and the page is on screen. Unset,
// no tour shows.
class FeatureTourService {
 public:
  virtual ~FeatureTourService() = default;
  virtual void requestTour(QString page) = 0;
};

// What the store page lends the store notice.
class ShopNoticeHost {
 public:
  virtual ~ShopNoticeHost() = default;
  virtual bool isNoticeHostMounted() const = 0;
  // Goes on with the page's start-up (its coupon check).
  virtual void revalidateCoupon() = 0;
};

// The store notice (content): shown each time the store page starts, then the page's start-up
// goes on (`ShopNoticeHost::revalidateCoupon`). `storePage` is the host object; nothing happens
// once it is gone. Unset, the page goes on at once.
class ShopNoticeService {
 public:
  virtual ~ShopNoticeService() = default;
  virtual QCoro::Task<> showShopPopup(QPointer<QObject> storePage) = 0;
};

class AccountDeletionService {
 public:
  virtual ~AccountDeletionService() = default;
  // The deletion dialog; once confirmed (and while the caller is still there) the deletion
  // starts without being waited for. Completes with whether the user confirmed.
  virtual QCoro::Task<bool> confirmAccountDeletion(QPointer<QObject> context) = 0;
};

// What follows a deleted account's success dialog (screens): the home route, then the update
// check again when one was marked as running. Unset, the home route alone.
class AccountDeletionFollowUp {
 public:
  virtual ~AccountDeletionFollowUp() = default;
  virtual QCoro::Task<> afterAccountDeletion() = 0;
};

}  // namespace app
