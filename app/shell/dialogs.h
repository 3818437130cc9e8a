#pragma once
// The shared dialogs: `AppDialog` (the message dialog), `LoadingDialog` (the modal busy
// indicator, a handle that the caller creates before its operation) and `ConfirmListDialog`
// (confirm or cancel over a list of views). Every dialog is a route of the root navigator and
// closes through it: its main action with true, a dismissal with no result.

#include "lifecycle.h"
#include "router.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

inline const QUrl kAppDialogUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppDialog.qml")};
inline const QUrl kLoadingDialogViewUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Shell/LoadingDialogView.qml")};
inline const QUrl kConfirmListDialogUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Shell/ConfirmListDialog.qml")};
inline const QUrl kNoticeIconUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Shell/NoticeIcon.qml")};
inline const QUrl kSuccessIconUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Shell/SuccessIcon.qml")};
inline const QUrl kErrorImageUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Shell/ErrorImage.qml")};

inline constexpr QRgb kErrorRed = 0xFFF44336;
inline constexpr QRgb kNoticeYellow = 0xFFFBC02D;

// The options of AppDialog (for callers in C++; views set the same properties).
struct AppDialogOptions {
  std::optional<QString> title;
  std::optional<QString> message;
  QStringList extraMessages;
  QUrl topWidget;  // a view above the title (NoticeIcon, SuccessIcon, ErrorImage, ...)
  std::optional<QColor> titleColour;
  std::optional<QString> dismissLabel;
  bool hideDismiss = false;
  bool fullWidthDismiss = false;
  QString textAlign = QStringLiteral("center");  // "center", "left", "right", "justify"
  bool showCloseIcon = false;
  QUrl extraWidget;
  QVariantMap extraWidgetProperties;
  QUrl children;  // replaces the whole content when given
  QVariantMap childrenProperties;
  std::optional<bool> checkboxValue;
  std::optional<QString> checkboxLabel;
  std::function<void(bool)> onCheckboxChanged;
  bool barrierDismissible = true;

  QVariantMap toProperties() const;
};

// Shows an AppDialog on the root navigator; completes with true (dismiss button) or none.
QCoro::Task<QVariant> showAppDialog(AppDialogOptions options);
RouteEntry* openAppDialog(const AppDialogOptions& options);

// An information prompt: the notice icon on top.
AppDialogOptions noticeDialog(QString title, QStringList messages);
// An error prompt: the theme's error image on top and a red title.
AppDialogOptions errorDialog(QString title, QString message);

// A warning that offers, besides its dismiss button (full width, labelled with the text of
// `dismissKey`), to go and earn by sharing: completes with true for the dismiss button, "share"
// for the share-and-earn button, none when the dialog was dismissed otherwise.
struct ShareAndEarnOptions {
  QUrl icon;  // the view on top (NoticeIcon by default)
  std::optional<QColor> titleColour;
  QString title;
  QString message;
  QString dismissKey;
};
QCoro::Task<QVariant> showShareAndEarnDialog(QPointer<QObject> context,
                                             ShareAndEarnOptions options);
inline const QUrl kShareAndEarnButtonUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Shell/ShareAndEarnButton.qml")};

// One text item of a ConfirmListDialog built in C++.
struct ConfirmTextItem {
  QString text;
  double fontSize = 16;
  bool bold = false;
  bool centred = false;
  QColor colour = Qt::black;
  bool rich = false;  // the text is styled text (bold runs); the caller escapes what it inserts
};

struct ConfirmListOptions {
  QString title;
  QList<ConfirmTextItem> items;
  std::function<bool()> onConfirm;
  std::optional<QString> confirmLabel;
  std::optional<QColor> confirmColour;
  std::optional<QString> cancelLabel;
  bool showCancel = false;

  QVariantMap toProperties() const;
};
// Completes with true on confirm and none on cancel.
QCoro::Task<QVariant> showConfirmList(ConfirmListOptions options);

// The busy indicator's handle: created before the operation, shown once, closed when the
// operation ends (in any order, any number of times).
class LoadingDialog : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool closeSignal READ closeSignal NOTIFY closeSignalChanged)
  Q_PROPERTY(bool shown READ isShown NOTIFY stateChanged)
  Q_PROPERTY(bool closed READ isClosed NOTIFY stateChanged)
 public:
  using QObject::QObject;

  bool closeSignal() const { return closeSignal_; }
  bool isShown() const { return shown_; }
  bool isClosed() const { return closed_; }
  // Whether the close signal has been released (no view listens any longer).
  bool isReleased() const { return released_; }

  // Opens the dialog on the root navigator unless the handle was shown or closed already (then
  // completes at once with none). Completes when the dialog closes (true when its button
  // closed it).
  QCoro::Task<QVariant> show(QPointer<QObject> context = {},
                             std::optional<QString> message = std::nullopt,
                             std::optional<QString> buttonLabel = std::nullopt);
  Q_INVOKABLE void open(const QString& message = {}, const QString& buttonLabel = {});
  Q_INVOKABLE void close();

  // The view's end: marks the handle closed and releases the close signal.
  void viewDisposed();

 Q_SIGNALS:
  void closeSignalChanged();
  void stateChanged();

 private:
  bool closeSignal_ = false;
  bool shown_ = false;
  bool closed_ = false;
  bool released_ = false;
};

// The state of the view that a shown LoadingDialog puts on screen: it removes the dialog once
// the handle asks and the dialog's route is on top.
class LoadingDialogViewState : public app::ScreenState, public app::RouteAware {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(app::LoadingDialog* handle READ handle WRITE setHandle NOTIFY handleChanged)
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY viewChanged)
 public:
  using ScreenState::ScreenState;
  ~LoadingDialogViewState() override;

  LoadingDialog* handle() const { return handle_; }
  void setHandle(LoadingDialog* handle);
  QObject* view() const { return view_; }
  void setView(QObject* view);

  // Runs the close check after the next frame.
  Q_INVOKABLE void scheduleCloseCheck();
  // Closes the dialog when asked and its route is current.
  Q_INVOKABLE void closeIfRequested();

  void didPopNext() override { scheduleCloseCheck(); }
  void didPush() override { scheduleCloseCheck(); }

 Q_SIGNALS:
  void handleChanged();
  void viewChanged();

 protected:
  void init() override;

 private:
  void subscribe();
  QPointer<LoadingDialog> handle_;
  QPointer<QObject> view_;
  QPointer<RouteEntry> route_;
  QMetaObject::Connection signalConnection_;
};

}  // namespace app
