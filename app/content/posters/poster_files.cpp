#include "poster_files.h"

#include "poster_canvas.h"

#include "content_steps.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/snack_bar.h"

#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace app {

namespace {

bool isPlainName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

}  // namespace

QString cleanFileStem(const QString& code) {
  QString stem;
  for (QChar c : code) {
    if (stem.size() >= 64) break;
    const bool kept = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                      (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                      (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
                      c == QLatin1Char('-');
    stem += kept ? c : QLatin1Char('_');
  }
  return stem.isEmpty() ? QStringLiteral("poster") : stem;
}

QString giftPosterFileName(const QString& code) {
  return QStringLiteral("plenvik_gift_") + cleanFileStem(code) + QStringLiteral(".png");
}

std::optional<QString> downloadsFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (folder.isEmpty() || !QDir().mkpath(folder)) return std::nullopt;
  return folder;
}

bool writeFileWhole(const QString& folder, const QString& fileName, const QByteArray& bytes) {
  if (!isPlainName(fileName) || bytes.isEmpty()) return false;
  QSaveFile file(QDir(folder).filePath(fileName));
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

QCoro::Task<bool> savePictureToDownloads(QPointer<QObject> context,
                                         QPointer<PaintedPicture> picture, QString fileName,
                                         QString message) {
  const QString folder = downloadsFolder().value_or(QString());
  QImage image;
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
  if (context) {
    if (!ok) message = service<LocaleModel>().translate(QStringLiteral("image_save_fail_msg"));
    if (!message.isEmpty()) service<SnackBar>().show(message, Milliseconds(4000));
  }
  co_return ok;
}

QColor PosterFiles::accent() const { return currentPosterTheme().accent; }
QString PosterFiles::referLink() const { return referAppLink(); }

void PosterFiles::logEvent(const QString& name) const { logContentEvent(name); }

PosterFiles* PosterFiles::create(QQmlEngine*, QJSEngine*) { return new PosterFiles(); }

void PosterFiles::save(QObject* picture, const QString& fileName, const QString& message,
                       QObject* context) {
  auto run = [](QPointer<PosterFiles> self, QPointer<QObject> context,
                QPointer<PaintedPicture> picture, QString fileName,
                QString message) -> QCoro::Task<> {
    const bool ok = co_await savePictureToDownloads(context, picture, fileName, message);
    if (self) Q_EMIT self->saved(fileName, ok);
  };
  runGuarded(run(QPointer<PosterFiles>(this), QPointer<QObject>(context),
                 QPointer<PaintedPicture>(qobject_cast<PaintedPicture*>(picture)), fileName,
                 message));
}

}  // namespace app
