/*
 * Keeps the chat's media in one folder under the cache location: JPEG copies of picked photos,
 * fetched videos, and a purge of both by age. Nothing is written or removed when
 * chatPrivateFolder() returns an empty path. Both writers go through QSaveFile, so a file gets its
 * final name only once it is complete. A photo copy gets a new subfolder on each call, while a
 * video is named after its address, so the file on disk is its own cache entry.
 */
#include "chat_files.h"

#include "chat_logging.h"

#include "app/core/async.h"
#include "app/core/clock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace app {

QString chatPrivateFolder() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (base.isEmpty()) return {};
  const QString folder = base + QStringLiteral("/chat");
  if (!QDir().mkpath(folder)) return {};
  // mkpath leaves an existing folder's mode alone and gives a new one what the umask allows, so
  // the mode is set on each call.
  const QByteArray native = QFile::encodeName(folder);
  ::chmod(native.constData(), 0700);
  // Only a folder of ours that no one else may enter is used.
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails S_ISDIR. A chmod
  // that failed shows in the mode test: 0750 & 077 leaves 050, and the folder is refused.
  if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return folder;
}

void purgeChatPrivateFolder(qint64 maxAgeMs) {
  const QString folder = chatPrivateFolder();
  if (folder.isEmpty()) return;
  const QDateTime limit = QDateTime::currentDateTimeUtc().addMSecs(-maxAgeMs);
  for (const QFileInfo& f :
       QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    // An age of 0 takes everything, also what was written within this millisecond.
    if (maxAgeMs > 0 && f.lastModified().toUTC() >= limit) continue;
    // isDir() follows links, so a link to a folder is told apart here and only the link is
    // removed, not what it points to.
    if (f.isDir() && !f.isSymLink())
      QDir(f.absoluteFilePath()).removeRecursively();
    else
      QFile::remove(f.absoluteFilePath());
  }
}

std::optional<QString> reencodePickedImage(const QString& path, int maxWidth, int quality) {
  const QString folder = chatPrivateFolder();
  if (folder.isEmpty()) return std::nullopt;
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid() && size.width() > maxWidth)
    reader.setScaledSize(QSize(maxWidth, std::max(1, size.height() * maxWidth / size.width())));
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // The size read above is that of the stored pixels, before the EXIF rotation. A photo stored as
  // 3000x4000 with a limit of 1000 is decoded at 1000x1333, and a quarter turn makes it 1333 wide,
  // so the width is checked again.
  if (image.width() > maxWidth) image = image.scaledToWidth(maxWidth, Qt::SmoothTransformation);
  // JPEG has no transparency: what was transparent becomes white.
  if (image.hasAlphaChannel()) {
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    // The temporary painter is destroyed at the end of this statement, so painting has ended
    // before `flat` is assigned.
    QPainter(&flat).drawImage(0, 0, image);
    image = flat;
  }
  // Each copy has a folder of its own, so that it keeps the photo's own name (the name the
  // upload carries).
  const QString name = QFileInfo(path).completeBaseName();
  // Time and a random number go into the hash with the path, so picking the same photo twice gives
  // two folders.
  const QString own =
      folder + QLatin1Char('/') +
      QString::fromLatin1(
          QCryptographicHash::hash((path + QString::number(QDateTime::currentMSecsSinceEpoch()) +
                                    QString::number(QRandomGenerator::global()->generate64()))
                                       .toUtf8(),
                                   QCryptographicHash::Sha1)
              .toHex()
              .left(16));
  if (!QDir().mkpath(own)) return std::nullopt;
  QFile::setPermissions(own,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString out =
      own + QLatin1Char('/') + (name.isEmpty() ? QStringLiteral("photo") : name) + ".jpg";
  QSaveFile file(out);
  if (!file.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&file, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(image) || !file.commit()) return std::nullopt;
  return out;
}

QCoro::Task<std::optional<QString>> fetchChatVideo(std::shared_ptr<ChatHttpClient> http,
                                                   QString url, qint64 maxBytes) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!http || !parsed.isValid() || parsed.scheme() != QLatin1String("https") ||
      parsed.host().isEmpty())
    co_return std::nullopt;
  const QString folder = chatPrivateFolder();
  if (folder.isEmpty()) co_return std::nullopt;
  // Only the path counts, not the query: /clip.WEBM gives webm. A missing suffix or one over five
  // characters becomes mp4.
  QString suffix = QFileInfo(parsed.path()).suffix().toLower();
  if (suffix.isEmpty() || suffix.size() > 5) suffix = QStringLiteral("mp4");
  const QString out =
      folder + QLatin1Char('/') +
      QString::fromLatin1(
          QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex().left(32)) +
      QLatin1Char('.') + suffix;
  if (QFileInfo(out).isFile()) co_return out;
  HttpRequest request;
  request.url = parsed;
  // The HTTP client's own answer limit is below that of a video.
  request.answerLimit = maxBytes;
  request.abort = std::make_shared<AsyncEvent>();
  // The request is moved into send(), so a second pointer to the event is kept for the branch
  // without a response.
  auto abort = request.abort;
  std::optional<HttpResponse> response;
  try {
    QCoro::Task<HttpResponse> exchange = http->send(std::move(request));
    response = co_await awaitWithin(std::move(exchange), Milliseconds(180000));
  } catch (...) {
    qCInfo(lcChat) << "a chat video could not be fetched";
    co_return std::nullopt;
  }
  if (!response) {
    abort->set();
    co_return std::nullopt;
  }
  if (response->statusCode != 200 || response->body.size() > maxBytes) co_return std::nullopt;
  QSaveFile file(out);
  // A short write returns before commit(), so no truncated file is left under the name that the
  // isFile() test above would accept next time.
  if (!file.open(QIODevice::WriteOnly) || file.write(response->body) != response->body.size() ||
      !file.commit())
    co_return std::nullopt;
  co_return out;
}

}  // namespace app
