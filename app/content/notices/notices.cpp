/*
 * Shows the home notice and the shop notice as dialogs whose texts and links come from remote
 * settings. Both first find out whether the link can be opened, which decides the button's label
 * and whether a confirmed dialog leads to the link. The home notice also counts its showings and
 * remembers the last text, so a new text is shown again. The host pointers are used only after the
 * QPointer was found alive, as the screen may go during a wait.
 */
#include "notices.h"

#include "app/content/content_settings.h"

#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/shell_services.h"

#include <memory>

namespace app {

namespace {

QString tr(const char* key) { return service<LocaleModel>().translate(QString::fromLatin1(key)); }

QString remoteText(const char* key) {
  return service<RemoteConfig>().value(QString::fromLatin1(key)).value_or(QString());
}

// A dialog closed with no result, or with one of another type, counts as not confirmed.
bool isTrue(const QVariant& result) {
  return result.typeId() == QMetaType::Bool && result.toBool();
}

QCoro::Task<> openNoticeLink(QString link, QString eventType) {
  LinkOptions options;
  options.analyticsEventType = eventType;
  co_await linkService().openLinkWithEvent(link, options);
}

}  // namespace

QCoro::Task<> showHomeNoticePopup(QPointer<QObject> screen) {
  auto* host = dynamic_cast<HomeNoticeHost*>(screen.data());
  if (!host) co_return;
  const QString text = remoteText("home_popup");
  if (text.isEmpty()) {
    // Forgetting the last text makes the same notice count as new when it is set again later.
    co_await secureStoreWrite(pref::kHomeNotice.key, QString());
    co_return;
  }
  if (!popupCanShow(PopupId::homeNotice)) {
    // At the limit only a text that differs from the stored one goes on: with "A" stored, "A" ends
    // here and "B" resets the count.
    const std::optional<QString> last = co_await secureStoreRead(pref::kHomeNotice.key);
    if (!screen || last == text) co_return;  // shown often enough already
    // A new notice: counted afresh, its check box cleared.
    host->setDontShowAgain(false);
    resetPopupCount(PopupId::homeNotice);
    if (!popupCanShow(PopupId::homeNotice)) co_return;  // a limit of 0 or less
  }
  const QString link = remoteText("home_popup_link");
  bool openable = false;
  if (!link.isEmpty()) {
    const bool can = co_await linkService().canOpenLink(link);
    openable = can;
  }
  // The screen may have gone during the link check, and one no longer mounted gets no dialog.
  if (!screen || !host->isNoticeHostMounted()) co_return;
  host->setNoticeShowing(true);
  // The check box's value, kept also when the screen goes while the dialog is open.
  auto notAgain = std::make_shared<bool>(host->dontShowAgain());
  AppDialogOptions dialog;
  dialog.title = tr("notice_home_title");
  dialog.message = text;
  dialog.dismissLabel = tr(openable ? "popup_redirect" : "popup_dismiss");
  dialog.checkboxValue = *notAgain;
  dialog.checkboxLabel = tr("not_show_again");
  dialog.onCheckboxChanged = [screen, host, notAgain](bool value) {
    *notAgain = value;
    if (screen) host->setDontShowAgain(value);
  };
  const QVariant result = co_await showAppDialog(std::move(dialog));
  secureStoreWrite(pref::kHomeNotice.key, text);
  if (screen) host->setNoticeShowing(false);
  // Runs without the screen too, since notAgain is shared with the callback and does not belong to
  // the screen.
  recordPopupShown(PopupId::homeNotice, *notAgain);
  if (openable && isTrue(result))
    co_await openNoticeLink(link, QStringLiteral("launch_url_home_notice"));
}

QCoro::Task<> showShopPopup(QPointer<QObject> storePage) {
  auto* host = dynamic_cast<ShopNoticeHost*>(storePage.data());
  if (!host) co_return;
  const QString text = remoteText("shop_popup");
  if (text.isEmpty()) {
    // With no popup to wait for, the coupon is checked at once; otherwise its turn comes after the
    // dialog and the opening of its link.
    host->revalidateCoupon();
    co_return;
  }
  const QString link = remoteText("shop_popup_link");
  bool openable = false;
  if (!link.isEmpty()) {
    const bool can = co_await linkService().canOpenLink(link);
    openable = can;
  }
  if (!storePage || !host->isNoticeHostMounted()) co_return;
  AppDialogOptions dialog;
  dialog.title = tr("notice_store_title");
  dialog.message = text;
  dialog.dismissLabel = tr(openable ? "popup_redirect" : "popup_dismiss");
  const QVariant result = co_await showAppDialog(std::move(dialog));
  if (openable && isTrue(result))
    co_await openNoticeLink(link, QStringLiteral("launch_url_shop_notice"));
  if (storePage && host->isNoticeHostMounted()) host->revalidateCoupon();
}

}  // namespace app
