#pragma once
// Where poster pictures go: the Downloads folder (saves) and the share dialog's private folder.
// A file is written whole through QSaveFile, so a failed write leaves an earlier file of that
// name as it was. File names come only from the fixed names below and `giftPosterFileName`,
// whose code part keeps [A-Za-z0-9_-] (anything else becomes "_"), at most 64 characters.
//
// QML: PosterFiles.save(picture, fileName, message, context) (the snack bar with the message,
// or "image_save_fail_msg", while the context is still there), PosterFiles.share(picture,
// fileName, link, context) (the share dialog, or "share_fail_msg" with "render returned null"
// for a picture not laid out yet), PosterFiles.giftFileName(code).

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

class PaintedPicture;

inline const QString kSharePosterFileName = QStringLiteral("plenvik_poster.png");
inline const QString kBackupQrFileName = QStringLiteral("plenvik_backup_qr_code.png");

// The code part of a file name: [A-Za-z0-9_-] kept, anything else "_", at most 64 characters;
// "poster" for an empty code.
QString cleanFileStem(const QString& code);
// "plenvik_gift_" + the clean code + ".png".
QString giftPosterFileName(const QString& code);
// The Downloads folder (made when missing); none when the platform names none or it cannot be
// made.
std::optional<QString> downloadsFolder();
// Writes the bytes as folder/fileName through QSaveFile; false (and an earlier file untouched)
// on any failure. fileName must be a plain name.
bool writeFileWhole(const QString& folder, const QString& fileName, const QByteArray& bytes);

// Renders the picture and writes it into Downloads (the encoding and the write off the GUI
// thread); true when the file is there. Then, while the context is there, the snack bar shows
// the message on success, "image_save_fail_msg" on failure.
QCoro::Task<bool> savePictureToDownloads(QPointer<QObject> context,
                                         QPointer<PaintedPicture> picture, QString fileName,
                                         QString message);

// One share of a picture: its PNG in a private folder (a fresh QTemporaryDir, mode 0700, under
// a unique name), gone with the session when the share dialog closes. The dialog copies the
// image, saves a copy where the user chooses, opens that copy's folder and copies the link.
class PosterShareSession : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PosterFiles.share")
  Q_PROPERTY(QString filePath READ filePath CONSTANT)
  Q_PROPERTY(QString fileName READ fileName CONSTANT)
  Q_PROPERTY(QString link READ link CONSTANT)
  Q_PROPERTY(QUrl suggestedCopy READ suggestedCopy CONSTANT)
  Q_PROPERTY(QString savedCopy READ savedCopy NOTIFY savedCopyChanged)
 public:
  // None when the private folder or the file cannot be made.
  static std::unique_ptr<PosterShareSession> open(const QByteArray& png, const QString& fileName,
                                                  const QString& link);
  QString filePath() const { return filePath_; }
  QString fileName() const { return fileName_; }
  QString link() const { return link_; }
  QString folderPath() const { return dir_.path(); }
  // Downloads/fileName, else the file name alone.
  QUrl suggestedCopy() const;
  QString savedCopy() const { return savedCopy_; }

  // The image on the clipboard, then "share_image_copied" in the snack bar.
  Q_INVOKABLE bool copyImage(QObject* context);
  // Writes a copy (whole, through QSaveFile) to a local file the user chose; the snack bar
  // tells the outcome.
  Q_INVOKABLE bool saveCopy(const QUrl& target, QObject* context);
  // Opens the folder of the saved copy on the desktop.
  Q_INVOKABLE bool openCopyFolder();

 Q_SIGNALS:
  void savedCopyChanged();

 private:
  PosterShareSession() = default;
  QTemporaryDir dir_{QDir::tempPath() + QStringLiteral("/plenvik-share-XXXXXX")};
  QString filePath_, fileName_, link_, savedCopy_;
  QByteArray png_;
};

// Renders the picture and opens the share dialog over a session; a picture not laid out shows
// "share_fail_msg" with "render returned null" (while the context is there) and makes no file.
// Completes when the dialog closed and the session's folder is gone.
QCoro::Task<> sharePicture(QPointer<QObject> context, QPointer<PaintedPicture> picture,
                           QString fileName, QString link);

class PosterFiles : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static PosterFiles* create(QQmlEngine*, QJSEngine*);
  Q_INVOKABLE void save(QObject* picture, const QString& fileName, const QString& message,
                        QObject* context);
  Q_INVOKABLE void share(QObject* picture, const QString& fileName, const QString& link,
                         QObject* context);
  Q_INVOKABLE QString giftFileName(const QString& code) const { return giftPosterFileName(code); }
  // The posters' accent colour of the current theme.
  Q_INVOKABLE QColor accent() const;
  // The refer page's link (the first set of its three remote settings).
  Q_INVOKABLE QString referLink() const;
  // A poster text: the first translation of posterTextKeys(type, name); when none exists, the
  // last key itself (keyWhenMissing) or the empty text.
  Q_INVOKABLE QString posterText(const QString& type, const QString& name,
                                 bool keyWhenMissing = false) const;
  // The translation of a key, the fallback when the tables have none.
  Q_INVOKABLE QString textOr(const QString& key, const QString& fallback) const;
  // The analytics event of a poster action.
  Q_INVOKABLE void logEvent(const QString& name) const;

 Q_SIGNALS:
  // A save ended (tests, and the backup dialog, which closes then).
  void saved(const QString& fileName, bool ok);

 private:
  PosterFiles() = default;
};

}  // namespace app
