/*
 * Downloads images by address, keeps their bytes on disk and their decoded form in memory, and
 * serves them to QML through an asynchronous provider. load looks in memory and on disk first;
 * otherwise start begins or joins a download, complete and decodeAndStore check and store the
 * bytes, and finish wakes the waiters. Bytes reach the disk only after they have decoded as an
 * image, so decodeAndStore writes the disk cache itself and the network manager is not given it.
 * Provider responses are made on another thread and reach the cache through a queued call.
 */
#include "image_cache.h"

#include "app/content/content_settings.h"

#include "content_logging.h"

#include "app/core/async.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCacheMetaData>
#include <QNetworkDiskCache>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQuickAsyncImageProvider>
#include <QQuickImageResponse>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace app {

namespace {

constexpr auto kProviderId = "plenviknet";

// Touches no shared state, so it can run on a worker as well as on the caller's thread. Bytes that
// do not read as an image give a null QImage, which both callers test for.
QImage decodeImage(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Applies the orientation stored in the file; without it, rotated photos would show on their
  // side.
  reader.setAutoTransform(true);
  return reader.read();
}

// The cost is in KiB, the unit of the limit set in the constructor: 640 x 480 pixels of 4 bytes
// cost 1200. The minimum of 1 makes tiny images count too.
int costOf(const QImage& image) {
  return static_cast<int>(std::max<qsizetype>(1, image.sizeInBytes() / 1024));
}

}  // namespace

// One running download, held jointly by running_, the reply's handlers and each waiting load(). ok
// must be written before done is set, as waiters read it right after waking.
struct NetworkImageCache::Download {
  AsyncEvent done;
  bool ok = false;
  qint64 received = 0;
  qint64 total = -1;
};

NetworkImageCache::NetworkImageCache(QObject* parent) : QObject(parent) {
  QString folder = read(settings::kImageCacheDir);
  if (folder.isEmpty())
    folder = QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                 .filePath(QStringLiteral("images"));
  disk_ = new QNetworkDiskCache(this);
  disk_->setCacheDirectory(folder);
  disk_->setMaximumCacheSize(read(settings::kImageCacheDiskBytes));
  // Bytes become KiB to match costOf, and the value is capped because QCache counts in int.
  memory_.setMaxCost(static_cast<int>(std::min<qint64>(
      read(settings::kImageCacheMemoryBytes) / 1024, std::numeric_limits<int>::max())));
}

NetworkImageCache::~NetworkImageCache() {
  // Waiters of unfinished downloads hear the end.
  const auto running = running_;
  // ok is still false for these, and load() relies on that: a QPointer to this object is not yet
  // null while this destructor runs.
  for (const auto& download : running) download->done.set();
}

// A bare name such as "example.com/a.png" parses as a path without a host and is refused, as is a
// relative address.
bool NetworkImageCache::isAllowedImageUrl(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QNetworkAccessManager& NetworkImageCache::network() {
  if (!network_) {
    network_ = new QNetworkAccessManager(this);
    // Directly, as the backend client goes: no system proxy lookup (the tunnel, when up,
    // carries the machine's traffic anyway).
    network_->setProxy(QNetworkProxy::NoProxy);
    // A redirect may not leave http(s) or go from https to http.
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  }
  return *network_;
}

// Memory is keyed by the string as given, the disk by the parsed address. Only the metadata is
// read from disk, so true does not promise that the stored bytes decode.
bool NetworkImageCache::contains(const QString& url) const {
  if (memory_.contains(url)) return true;
  const QUrl u(url);
  return isAllowedImageUrl(u) && disk_->metaData(u).isValid();
}

std::optional<QImage> NetworkImageCache::cachedImage(const QString& url) {
  // The pointer belongs to the memory cache and may go with a later insert, so a copy is returned;
  // QImage shares its pixels, which makes that cheap.
  if (QImage* image = memory_.object(url)) return *image;
  const QUrl u(url);
  if (!isAllowedImageUrl(u)) return std::nullopt;
  // The disk cache hands over ownership of the device.
  std::unique_ptr<QIODevice> data(disk_->data(u));
  if (!data) return std::nullopt;
  const QImage image = decodeImage(data->readAll());
  if (image.isNull()) {
    // An entry that no longer decodes is dropped, so the next load fetches the image again instead
    // of failing on the same bytes.
    disk_->remove(u);
    return std::nullopt;
  }
  // The cache owns the new object and deletes it at once if its cost exceeds the whole limit; the
  // image returned below is a handle of its own and stays valid.
  memory_.insert(url, new QImage(image), costOf(image));
  return image;
}

// True says only that the address is acceptable; how a download went is told by finished().
bool NetworkImageCache::prefetch(const QString& url) {
  if (!isAllowedImageUrl(QUrl(url))) return false;
  if (!contains(url)) start(url);
  return true;
}

NetworkImageCache::Progress NetworkImageCache::progress(const QString& url) const {
  if (auto it = running_.constFind(url); it != running_.constEnd())
    return Progress{(*it)->received, (*it)->total, true, false};
  // An address never downloaded gives the default: nothing received, total unknown, neither
  // running nor failed.
  return finished_.value(url);
}

void NetworkImageCache::clearMemory() { memory_.clear(); }

// Expects an address that isAllowedImageUrl accepts; prefetch and load check it first. The entry
// goes into running_ before the request is made, so a second caller joins this download.
std::shared_ptr<NetworkImageCache::Download> NetworkImageCache::start(const QString& url) {
  if (auto it = running_.constFind(url); it != running_.constEnd()) return *it;
  auto download = std::make_shared<Download>();
  running_.insert(url, download);
  finished_.remove(url);
  ++downloadsStarted_;
  QNetworkRequest request{QUrl(url)};
  // Keeps the manager out of caching on both sides: this code has already looked in the cache, and
  // it stores the bytes only once they have decoded.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  QNetworkReply* reply = network().get(request);
  const qint64 limit = read(settings::kImageMaxBytes);
  QPointer<QNetworkReply> guarded(reply);
  // Limits the whole transfer, not just a silent stretch. The abort makes the reply finish with an
  // error, so a timeout takes the ordinary failure path below.
  ClockTimer* deadline =
      singleShot(Milliseconds(read(settings::kImageTimeoutMs)), reply, [guarded] {
        if (guarded) guarded->abort();
      });
  connect(reply, &QNetworkReply::downloadProgress, this,
          [this, url, download, reply, limit](qint64 received, qint64 total) {
            // Nothing larger than the limit is read, whatever the server announces.
            if (received > limit || total > limit) {
              reply->abort();
              return;
            }
            download->received = received;
            download->total = total;
            Q_EMIT progressChanged(url);
          });
  connect(reply, &QNetworkReply::finished, this, [this, url, download, reply, deadline, limit] {
    deadline->stop();
    // Not deleted directly, because this runs inside the reply's own signal.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    QByteArray bytes = ok ? reply->readAll() : QByteArray();
    if (!ok) qCDebug(lcContent) << "image download failed:" << status << reply->error();
    // The size is tested once more on the bytes actually read, since the check above sees only
    // what the progress signals report.
    complete(url, download, std::move(bytes), ok && bytes.size() <= limit);
  });
  return download;
}

// The bookkeeping comes before the wake-up and the signal, so whoever reacts to them sees the
// download as ended in progress() and can start a new one.
void NetworkImageCache::finish(const QString& url, const std::shared_ptr<Download>& download,
                               bool ok) {
  running_.remove(url);
  download->ok = ok;
  finished_.insert(url, Progress{download->received, download->total, false, !ok});
  download->done.set();
  Q_EMIT finished(url, ok);
}

void NetworkImageCache::complete(const QString& url, const std::shared_ptr<Download>& download,
                                 QByteArray bytes, bool ok) {
  if (!ok || bytes.isEmpty()) {
    finish(url, download, false);
    return;
  }
  // The entry stays in running_ while the worker decodes, so requests in that time still join this
  // download.
  runGuarded(decodeAndStore(QPointer<NetworkImageCache>(this), url, download, std::move(bytes)));
}

// Decoded on a worker: a large picture never holds up a frame. (Everything it needs is a
// parameter: the coroutine's frame keeps it while it waits.)
QCoro::Task<> NetworkImageCache::decodeAndStore(QPointer<NetworkImageCache> self, QString url,
                                                std::shared_ptr<Download> download,
                                                QByteArray bytes) {
  // The future is made first: g++ 12 mishandles a temporary lambda in a co_await expression.
  QFuture<QImage> decoding = QtConcurrent::run(decodeImage, bytes);
  const QImage image = co_await decoding;
  // The cache went away during decoding; its destructor has already woken the waiters.
  if (!self) co_return;
  if (image.isNull()) {
    self->finish(url, download, false);
    co_return;
  }
  QNetworkCacheMetaData meta;
  meta.setUrl(QUrl(url));
  meta.setSaveToDisk(true);
  meta.setLastModified(QDateTime::currentDateTimeUtc());
  // prepare() may give no device; the image is then kept in memory only. insert() takes the device
  // back and owns it.
  if (QIODevice* out = self->disk_->prepare(meta)) {
    out->write(bytes);
    self->disk_->insert(out);
  }
  // Must come before finish(), because a woken load() looks the image up right away.
  self->memory_.insert(url, new QImage(image), costOf(image));
  self->finish(url, download, true);
}

QCoro::Task<std::optional<QImage>> NetworkImageCache::load(QString url) {
  if (auto image = cachedImage(url)) co_return image;
  if (!isAllowedImageUrl(QUrl(url))) co_return std::nullopt;
  // The cache may be destroyed while this waits, so members are touched afterwards only through
  // this pointer.
  QPointer<NetworkImageCache> self(this);
  std::shared_ptr<Download> download = start(url);
  co_await download->done.wait();
  if (!self || !download->ok) co_return std::nullopt;
  // Goes through the lookup again, so an image already pushed out of memory is read back from
  // disk.
  co_return self->cachedImage(url);
}

NetworkImageCache& networkImageCache() {
  auto& locator = ServiceLocator::instance();
  if (auto cache = locator.find<NetworkImageCache>()) return *cache;
  // Registered by the content folder; made here for a view loaded before that (tests).
  auto made = std::make_shared<NetworkImageCache>();
  locator.registerSingleton<NetworkImageCache>(made);
  return *made;
}

// Installing the provider here means that a view using this singleton can also resolve the
// addresses source() returns.
NetworkImages* NetworkImages::create(QQmlEngine* engine, QJSEngine*) {
  if (engine) installNetworkImageProvider(*engine);
  return new NetworkImages;
}

QString networkImageSource(const QString& url) {
  if (!NetworkImageCache::isAllowedImageUrl(QUrl(url))) return {};
  return QStringLiteral("image://") + QLatin1String(kProviderId) + QLatin1Char('/') +
         QString::fromLatin1(
             url.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString NetworkImages::source(const QString& url) const { return networkImageSource(url); }

bool NetworkImages::contains(const QString& url) const { return networkImageCache().contains(url); }

namespace {

// One image request of a view. It is made on the engine's image thread; the cache answers on
// its own thread, so what they share is behind a lock and the answer goes only to a response
// that still exists.
class NetworkImageResponse : public QQuickImageResponse {
 public:
  // Outlives the response, since the queued call and its coroutine hold it too; response is null
  // once the view has dropped the request.
  struct Shared {
    QMutex lock;
    NetworkImageResponse* response = nullptr;
  };

  NetworkImageResponse(const QString& url, QSize requested)
      : shared_(std::make_shared<Shared>()), requested_(requested) {
    shared_->response = this;
    NetworkImageCache* cache = &networkImageCache();
    std::shared_ptr<Shared> shared = shared_;
    QMetaObject::invokeMethod(
        cache,
        [cache, url, shared] {
          // Captures nothing and takes all it needs as parameters: those are copied into the
          // coroutine's frame, while captures would be gone with the lambda at the first wait.
          auto run = [](NetworkImageCache* c, QString u,
                        std::shared_ptr<Shared> s) -> QCoro::Task<> {
            const std::optional<QImage> image = co_await c->load(u);
            // Held during the whole delivery, so the destructor, which takes the same lock, cannot
            // finish in the middle of it.
            QMutexLocker locker(&s->lock);
            if (s->response) s->response->deliver(image);
          };
          runGuarded(run(cache, url, shared));
        },
        Qt::QueuedConnection);
  }
  ~NetworkImageResponse() override {
    QMutexLocker locker(&shared_->lock);
    shared_->response = nullptr;
  }

  QQuickTextureFactory* textureFactory() const override {
    QMutexLocker locker(&mutex_);
    return QQuickTextureFactory::textureFactoryForImage(image_);
  }
  QString errorString() const override {
    QMutexLocker locker(&mutex_);
    return error_;
  }

 private:
  void deliver(const std::optional<QImage>& image) {
    {
      // Released before finished() is emitted: a directly connected slot may call
      // textureFactory(), which takes this non-recursive mutex again.
      QMutexLocker locker(&mutex_);
      if (image && !image->isNull()) {
        // Both sides must be positive for scaling; with only one given the image keeps its own
        // size. 800 x 600 asked for at 200 x 200 becomes 200 x 150.
        image_ = requested_.isValid() && !requested_.isEmpty()
                     ? image->scaled(requested_, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                     : *image;
      } else {
        // A non-empty error string is how Qt Quick learns that the request failed.
        error_ = QStringLiteral("the image is not available");
      }
    }
    Q_EMIT finished();
  }

  std::shared_ptr<Shared> shared_;
  QSize requested_;
  mutable QMutex mutex_;
  QImage image_;
  QString error_;
};

class NetworkImageProvider : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id,
                                            const QSize& requestedSize) override {
    // The address travels as base64url, so no part of the engine's URL handling changes it.
    const QByteArray bytes = QByteArray::fromBase64(
        id.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The decoded address is not checked here; load() refuses what is not http or https and the
    // response then reports an error. The engine owns the returned object.
    return new NetworkImageResponse(QString::fromUtf8(bytes), requestedSize);
  }
};

}  // namespace

// The engine owns the provider. Returning early keeps a second call from replacing one that is in
// use.
void installNetworkImageProvider(QQmlEngine& engine) {
  if (engine.imageProvider(QLatin1String(kProviderId))) return;
  engine.addImageProvider(QLatin1String(kProviderId), new NetworkImageProvider);
}

}  // namespace app
