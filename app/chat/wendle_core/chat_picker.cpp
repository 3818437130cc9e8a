/*
 * Each pick builds a name filter, awaits chooseLocalFile and wraps the resulting path with its
 * bare file name. chooseLocalFile opens a QML dialog and suspends its coroutine until the dialog
 * is accepted, rejected or destroyed; a small receiver object turns those signals into one
 * awaitable event. An empty result means that no usable local file came back, whatever the cause,
 * and the picks pass it on unchanged. Images take one more step, a conversion on a worker thread.
 */
#include "chat_picker.h"

#include "chat_attachments.h"
#include "chat_files.h"
#include "chat_logging.h"

#include "app/core/async.h"

#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace app {

namespace {

// The dialog's two outcomes, by the names of its signals.
class DialogOutcome : public QObject {
  Q_OBJECT
 public:
  // Set by either slot; the coroutine in chooseLocalFile waits on it.
  AsyncEvent done;
  bool accepted = false;
 public Q_SLOTS:
  void onAccepted() {
    // Written before the event is set, so the woken coroutine reads the final value.
    accepted = true;
    done.set();
  }
  void onRejected() { done.set(); }
};

// A label "Photos" with jpg and png gives "Photos (*.jpg *.png)", the name filter form that Qt's
// file dialogs parse.
QString filterOf(const QString& label, const QStringList& extensions) {
  QStringList patterns;
  for (const QString& e : extensions) patterns << QStringLiteral("*.") + e;
  return label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

}  // namespace

QCoro::Task<std::optional<QString>> chooseLocalFile(QPointer<QQuickItem> context,
                                                    QStringList nameFilters) {
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  // Without an item in a window there is no parent for the dialog; the caller sees the same empty
  // result as for a cancel.
  if (!engine || !context->window()) co_return std::nullopt;
  QQmlComponent component(engine,
                          QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/ChatFileDialog.qml")));
  QObject* dialog = component.createWithInitialProperties(
      {{QStringLiteral("nameFilters"), nameFilters},
       {QStringLiteral("parentWindow"), QVariant::fromValue<QObject*>(context->window())}},
      qmlContext(context));
  if (!dialog) {
    qCWarning(lcChat) << "the file dialog could not be made:" << component.errorString();
    co_return std::nullopt;
  }
  // The dialog can be destroyed while the coroutine is suspended, so the raw pointer may be used
  // after the wait only if this guard still holds.
  QPointer<QObject> guard(dialog);
  auto outcome = std::make_unique<DialogOutcome>();
  // Connected by signal name because the dialog's type comes from QML and is a plain QObject here.
  QObject::connect(dialog, SIGNAL(accepted()), outcome.get(), SLOT(onAccepted()));
  QObject::connect(dialog, SIGNAL(rejected()), outcome.get(), SLOT(onRejected()));
  // Destruction counts as a rejection; without this connection a dialog that dies while open would
  // leave the coroutine waiting forever.
  QObject::connect(dialog, &QObject::destroyed, outcome.get(), &DialogOutcome::onRejected);
  QMetaObject::invokeMethod(dialog, "open");
  co_await outcome->done.wait();
  if (!guard) co_return std::nullopt;
  // Read before the dialog is handed over for deletion.
  const QUrl chosen = dialog->property("selectedFile").toUrl();
  dialog->deleteLater();
  // A URL that is not a local file, such as one on a remote scheme, is treated like a cancel.
  if (!outcome->accepted || !chosen.isLocalFile()) co_return std::nullopt;
  co_return chosen.toLocalFile();
}

QCoro::Task<std::optional<PickedFile>> DesktopChatFilePicker::pickImage(
    QPointer<QQuickItem> context, QString label, int maxWidth, int quality) {
  const QStringList filters{
      filterOf(label, {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                       QStringLiteral("gif"), QStringLiteral("webp")})};
  const std::optional<QString> path = co_await chooseLocalFile(context, filters);
  if (!path) co_return std::nullopt;
  // The copy is made off the UI thread; the photo the customer chose stays as it is.
  QFuture<std::optional<QString>> copying =
      QtConcurrent::run(reencodePickedImage, *path, maxWidth, quality);
  const std::optional<QString> copy = co_await copying;
  if (!copy) {
    // A photo that cannot be decoded goes as it is; its thumbnail shows as broken.
    PickedFile original{*path, QFileInfo(*path).fileName()};
    co_return original;
  }
  PickedFile picked{*copy, QFileInfo(*copy).fileName()};
  co_return picked;
}

QCoro::Task<std::optional<PickedFile>> DesktopChatFilePicker::pickVideo(
    QPointer<QQuickItem> context, QString label) {
  const QStringList filters{
      filterOf(label, {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"),
                       QStringLiteral("mkv"), QStringLiteral("webm")})};
  const std::optional<QString> path = co_await chooseLocalFile(context, filters);
  if (!path) co_return std::nullopt;
  PickedFile picked{*path, QFileInfo(*path).fileName()};
  co_return picked;
}

QCoro::Task<std::optional<PickedFile>> DesktopChatFilePicker::pickDocument(
    QPointer<QQuickItem> context, QString label, QStringList extensions) {
  const QStringList filters{filterOf(label, extensions)};
  const std::optional<QString> path = co_await chooseLocalFile(context, filters);
  if (!path) co_return std::nullopt;
  PickedFile picked{*path, QFileInfo(*path).fileName()};
  co_return picked;
}

}  // namespace app

#include "chat_picker.moc"
