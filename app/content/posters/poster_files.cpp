/*
 * Carries a painted picture to disk or into the share dialog. Saving renders on the calling
 * thread, then encodes and writes the PNG on a worker, and only afterwards touches the snack bar
 * and the `saved` signal. Sharing renders to PNG bytes, puts them in a session with its own
 * temporary folder, and keeps that session alive in the coroutine while the dialog is open. Both
 * ways end in `writeFileWhole`, which refuses empty bytes and names that could leave the folder.
 * Objects handed in from QML are held as QPointer, since they may be destroyed while a coroutine
 * is suspended.
 */
#include "poster_files.h"

#include "poster_canvas.h"

#include "content_steps.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/snack_bar.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace app {

namespace {

// The name is joined to a folder path, so a separator or ".." here would let the write land
// outside that folder. The backslash is refused on every platform, not only where it separates
// paths.
bool isPlainName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

}  // namespace

QString cleanFileStem(const QString& code) {
  QString stem;
  for (QChar c : code) {
    // The limit counts UTF-16 units, and each unit gives exactly one output character: "AB 1/2"
    // becomes "AB_1_2", and a character stored as a surrogate pair becomes two underscores.
    if (stem.size() >= 64) break;
    const bool kept = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                      (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                      (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
                      c == QLatin1Char('-');
    stem += kept ? c : QLatin1Char('_');
  }
  // Only an empty code gets the fallback; a code of nothing but symbols, such as "//", stays "__".
  // Different codes can therefore share a stem.
  return stem.isEmpty() ? QStringLiteral("poster") : stem;
}

QString giftPosterFileName(const QString& code) {
  // At most 13 + 64 + 4 = 81 characters, all ASCII.
  return QStringLiteral("plenvik_gift_") + cleanFileStem(code) + QStringLiteral(".png");
}

std::optional<QString> downloadsFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // `mkpath` also succeeds when the folder already exists, so false means it could not be made.
  if (folder.isEmpty() || !QDir().mkpath(folder)) return std::nullopt;
  return folder;
}

bool writeFileWhole(const QString& folder, const QString& fileName, const QByteArray& bytes) {
  if (!isPlainName(fileName) || bytes.isEmpty()) return false;
  QSaveFile file(QDir(folder).filePath(fileName));
  if (!file.open(QIODevice::WriteOnly)) return false;
  // A short write counts as a failure. Cancelling makes sure the partial data never replaces the
  // target.
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  // The target name gets the new content only here, so the result of `commit` must be reported: it
  // can still fail after every byte was accepted.
  return file.commit();
}

QCoro::Task<bool> savePictureToDownloads(QPointer<QObject> context,
                                         QPointer<PaintedPicture> picture, QString fileName,
                                         QString message) {
  const QString folder = downloadsFolder().value_or(QString());
  QImage image;
  // Rendered before the first suspension, while the item is known to exist and on the thread that
  // called; the worker gets only the finished image. A destroyed or unlaid picture leaves the
  // image null, which ends as a failed save.
  if (picture) image = picture->renderImage();
  bool ok = false;
  if (!folder.isEmpty() && !image.isNull()) {
    // The encoding and the write run on a worker with their own copies.
    QFuture<bool> written = QtConcurrent::run([image, folder, fileName] {
      const QByteArray bytes = pngBytes(image);
      return !bytes.isEmpty() && writeFileWhole(folder, fileName, bytes);
    });
    ok = co_await written;
  }
  // Checked after the await, because the context may have gone while the worker ran. The file is
  // kept in that case; only the message is dropped. An empty message makes a successful save
  // silent, while a failure replaces it with the error text.
  if (context) {
    if (!ok) message = service<LocaleModel>().translate(QStringLiteral("image_save_fail_msg"));
    if (!message.isEmpty()) service<SnackBar>().show(message, Milliseconds(4000));
  }
  co_return ok;
}

namespace {

void showSnack(const QString& key, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  service<SnackBar>().show(service<LocaleModel>().translate(key, lookup), Milliseconds(4000));
}

const QUrl kShareViewUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Content/PosterShareView.qml")};

}  // namespace

std::unique_ptr<PosterShareSession> PosterShareSession::open(const QByteArray& png,
                                                             const QString& fileName,
                                                             const QString& link) {
  std::unique_ptr<PosterShareSession> session(new PosterShareSession());
  if (png.isEmpty() || !session->dir_.isValid()) return nullptr;
  // Only the user reaches the folder (QTemporaryDir makes it so; said again for certainty).
  QFile::setPermissions(session->dir_.path(),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Returning here destroys the session, and its temporary folder with it.
  if (!writeFileWhole(session->dir_.path(), fileName, png)) return nullptr;
  session->png_ = png;
  session->fileName_ = fileName;
  session->filePath_ = session->dir_.filePath(fileName);
  session->link_ = link;
  return session;
}

// Asking for the suggestion can create the Downloads folder, since `downloadsFolder` makes it when
// missing.
QUrl PosterShareSession::suggestedCopy() const {
  if (const auto folder = downloadsFolder())
    return QUrl::fromLocalFile(QDir(*folder).filePath(fileName_));
  return QUrl::fromLocalFile(fileName_);
}

bool PosterShareSession::copyImage(QObject* context) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Decoded from the bytes in memory, so the copy doesn't depend on the temporary file.
  const QImage image = QImage::fromData(png_, "png");
  if (!clipboard || image.isNull()) return false;
  clipboard->setImage(image);
  if (context) showSnack(QStringLiteral("share_image_copied"));
  return true;
}

bool PosterShareSession::saveCopy(const QUrl& target, QObject* context) {
  const QFileInfo info(target.toLocalFile());
  const bool ok = target.isLocalFile() && !info.fileName().isEmpty() &&
                  writeFileWhole(info.absolutePath(), info.fileName(), png_);
  if (ok) {
    // Set on success only: after a failed second save, `openCopyFolder` still leads to the earlier
    // copy.
    savedCopy_ = info.absoluteFilePath();
    Q_EMIT savedCopyChanged();
  }
  if (context)
    showSnack(ok ? QStringLiteral("share_copy_saved") : QStringLiteral("image_save_fail_msg"),
              {{QStringLiteral("file"), info.fileName()}});
  return ok;
}

bool PosterShareSession::openCopyFolder() {
  if (savedCopy_.isEmpty()) return false;
  return openUrlOnDesktop(QUrl::fromLocalFile(QFileInfo(savedCopy_).absolutePath()));
}

QCoro::Task<> sharePicture(QPointer<QObject> context, QPointer<PaintedPicture> picture,
                           QString fileName, QString link) {
  QByteArray png;
  if (picture) png = picture->renderPng();
  std::unique_ptr<PosterShareSession> session;
  if (!png.isEmpty()) session = PosterShareSession::open(png, fileName, link);
  if (!session) {
    if (context)
      showSnack(QStringLiteral("share_fail_msg"),
                {{QStringLiteral("detail"), png.isEmpty() ? QStringLiteral("render returned null")
                                                          : QStringLiteral("no temporary file")}});
    co_return;
  }
  AppDialogOptions options;
  options.children = kShareViewUrl;
  // The dialog gets a bare pointer, so the session must outlive it. The local `unique_ptr` in the
  // suspended coroutine ensures that, and must not be moved away or reset before the await below
  // completes.
  options.childrenProperties = {
      {QStringLiteral("session"), QVariant::fromValue<QObject*>(session.get())}};
  co_await showAppDialog(options);
  // The session, its file and its folder go with the dialog.
}

void PosterFiles::share(QObject* picture, const QString& fileName, const QString& link,
                        QObject* context) {
  // An object that is not a `PaintedPicture` casts to null and is then handled like a picture that
  // could not be rendered.
  runGuarded(sharePicture(QPointer<QObject>(context),
                          QPointer<PaintedPicture>(qobject_cast<PaintedPicture*>(picture)),
                          fileName, link));
}

QColor PosterFiles::accent() const { return currentPosterTheme().accent; }
QString PosterFiles::referLink() const { return referAppLink(); }

QString PosterFiles::posterText(const QString& type, const QString& name,
                                bool keyWhenMissing) const {
  const QStringList keys = posterTextKeys(type, name);
  LocaleModel::Lookup lookup;
  // The last key is the most general one, "poster_" + name, with no type in it.
  lookup.defaultText = keyWhenMissing ? keys.last() : QString();
  return service<LocaleModel>().translateFirst(keys, lookup);
}

QString PosterFiles::textOr(const QString& key, const QString& fallback) const {
  LocaleModel::Lookup lookup;
  lookup.defaultText = fallback;
  return service<LocaleModel>().translate(key, lookup);
}

void PosterFiles::logEvent(const QString& name) const { logContentEvent(name); }

PosterFiles* PosterFiles::create(QQmlEngine*, QJSEngine*) { return new PosterFiles(); }

void PosterFiles::save(QObject* picture, const QString& fileName, const QString& message,
                       QObject* context) {
  // The lambda captures nothing on purpose: its closure ends when `save` returns, while the
  // coroutine may still be suspended. Parameters taken by value are copied into the coroutine
  // frame and stay valid.
  auto run = [](QPointer<PosterFiles> self, QPointer<QObject> context,
                QPointer<PaintedPicture> picture, QString fileName,
                QString message) -> QCoro::Task<> {
    const bool ok = co_await savePictureToDownloads(context, picture, fileName, message);
    // Emitted for failures too, after the snack bar call, with the file name as the caller gave it
    // so that a listener can match it to its request.
    if (self) Q_EMIT self->saved(fileName, ok);
  };
  runGuarded(run(QPointer<PosterFiles>(this), QPointer<QObject>(context),
                 QPointer<PaintedPicture>(qobject_cast<PaintedPicture*>(picture)), fileName,
                 message));
}

}  // namespace app
