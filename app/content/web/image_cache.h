#pragma once
// The one network image cache of the application: images of server content (HTML answers, ads,
// tours, site logos, poster backgrounds) are downloaded once, kept on disk (QNetworkDiskCache)
// and decoded into a memory LRU. Only http and https addresses are ever fetched: never a file,
// a resource or a local path. A download is shared by everyone who asks for the same address
// while it runs. QML shows cached images through the provider "plenviknet"
// (NetworkImages.source(address)).

#include "app/core/clock.h"

#include <QtQml/qqmlregistration.h>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkDiskCache;
class QQmlEngine;
class QJSEngine;

namespace app {

class AsyncEvent;

class NetworkImageCache : public QObject {
  Q_OBJECT
 public:
  // The disk folder, sizes and limits come from the content settings.
  explicit NetworkImageCache(QObject* parent = nullptr);
  ~NetworkImageCache() override;

  // An address the cache may fetch: http or https with a host.
  static bool isAllowedImageUrl(const QUrl& url);

  // The image is in memory or on disk.
  bool contains(const QString& url) const;
  // Starts its download unless it is cached or already downloading; false for an address the
  // cache does not fetch.
  bool prefetch(const QString& url);
  // The image, downloaded first when needed; none when it cannot be had.
  QCoro::Task<std::optional<QImage>> load(QString url);
  // The image when it is in memory or on disk (decoded into memory then); none otherwise.
  std::optional<QImage> cachedImage(const QString& url);

  struct Progress {
    qint64 received = 0;
    qint64 total = -1;  // unknown
    bool running = false;
    bool failed = false;  // the last download of the address failed
  };
  Progress progress(const QString& url) const;
  // How many downloads were started since the cache was made.
  int downloadsStarted() const { return downloadsStarted_; }
  // Forgets the decoded images (the disk copies stay).
  void clearMemory();

 Q_SIGNALS:
  void progressChanged(const QString& url);
  // A download ended; `ok` when the image is now cached.
  void finished(const QString& url, bool ok);

 private:
  struct Download;
  std::shared_ptr<Download> start(const QString& url);
  void complete(const QString& url, const std::shared_ptr<Download>& download, QByteArray bytes,
                bool ok);
  void finish(const QString& url, const std::shared_ptr<Download>& download, bool ok);
  static QCoro::Task<> decodeAndStore(QPointer<NetworkImageCache> self, QString url,
                                      std::shared_ptr<Download> download, QByteArray bytes);
  QNetworkAccessManager& network();

  QNetworkDiskCache* disk_ = nullptr;
  QNetworkAccessManager* network_ = nullptr;
  mutable QCache<QString, QImage> memory_;
  QHash<QString, std::shared_ptr<Download>> running_;
  QHash<QString, Progress> finished_;
  int downloadsStarted_ = 0;
};

// The process's cache, from the service locator.
NetworkImageCache& networkImageCache();

// The provider address of an image ("image://plenviknet/" and the address in base64url, which no
// part of the engine's URL handling changes), "" for an address the cache does not fetch.
QString networkImageSource(const QString& url);

// For QML: provider addresses and cache questions.
class NetworkImages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static NetworkImages* create(QQmlEngine*, QJSEngine*);
  // "image://plenviknet/<address>" for an address the cache fetches, else "".
  Q_INVOKABLE QString source(const QString& url) const;
  Q_INVOKABLE bool contains(const QString& url) const;

 private:
  NetworkImages() = default;
};

// Installs the provider "plenviknet" in the engine (once per engine).
void installNetworkImageProvider(QQmlEngine& engine);

}  // namespace app
