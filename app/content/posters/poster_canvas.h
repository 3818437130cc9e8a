#pragma once
// Shareable pictures: the poster (`PosterCanvas`: background, logo, message with signature, an
// optional code box and an optional QR code of a link) and the backup-address card
// (`BackupDomainCard`). Each is painted by one QPainter routine, on screen as a painted item and
// offscreen into a PNG at pixel ratio 1 (`renderPng`), so that a saved picture is what the view
// shows, whether or not a window is shown, and the same inputs with the same loaded images give
// the same bytes.
//
// Poster attributes come from the remote configuration under names composed per poster type
// (`posterTextKeys`): "gift_poster_" + name (type "store_credit" only), type + "_poster_" +
// name, "poster_" + name; the first that is set wins, also when it is empty.
//
// QR codes are the shell's (`encodeQr`), painted with whole-pixel modules, no smoothing, on
// white with a quiet zone of four modules (two when only that keeps modules of two pixels, which
// a reader needs from a picture at pixel ratio 1); a link too long for the box shows as text.

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>

#include <optional>

class QPainter;

namespace app {

// The candidate names of a poster attribute or text, in lookup order.
QStringList posterTextKeys(const QString& type, const QString& name);
// The value of the first candidate the remote configuration holds (an empty value counts).
std::optional<QString> posterConfigValue(const QString& type, const QString& name);
// A colour value: one integer, decimal or "0x" hexadecimal, optionally signed; its low 32 bits
// are 0xAARRGGBB. None for anything else (an empty text included).
std::optional<QRgb> parsePosterColor(const QString& text);
// The attribute read as a colour, else the default.
QColor posterColor(const QString& type, const QString& name, QColor fallback);

// What a theme gives the poster.
struct PosterTheme {
  QColor accent;
  QColor base;
  QString assetBackground;  // ":/assets/images/themes/<word>/poster_background.jpg"
};
PosterTheme posterTheme(const QString& themeWord);
PosterTheme currentPosterTheme();

// A QR code drawn in a square of `side` pixels (white box content); false when the text cannot
// be encoded at a size whose modules are at least one whole pixel with the quiet zone.
bool paintQrCode(QPainter& painter, const QRect& square, const QString& text);
bool qrCodeFits(const QString& text, int side);
// An image as PNG bytes (ARGB, no colour profile); empty for a null image or a failed encoding.
QByteArray pngBytes(const QImage& image);

// A painted picture that can also be rendered offscreen.
class PaintedPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  // Network images still loading (tests and screenshots wait for 0).
  Q_PROPERTY(int pendingImages READ pendingImages NOTIFY imagesChanged)
 public:
  explicit PaintedPicture(QQuickItem* parent = nullptr);

  int pendingImages() const { return pending_; }
  // The picture at its laid-out size, pixel ratio 1, as a PNG; empty before the item has a
  // size (not laid out yet) or when the encoding fails.
  Q_INVOKABLE QByteArray renderPng();
  // The same picture as an image (null before layout).
  QImage renderImage();

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void imagesChanged();

 protected:
  virtual void paintPicture(QPainter& painter, const QSizeF& size) = 0;
  // The height the picture needs at a width.
  virtual qreal pictureHeight(qreal width) = 0;
  void relayout();
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  int pending_ = 0;
};

class PosterCanvas : public app::PaintedPicture {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString type READ type WRITE setType NOTIFY inputsChanged)
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY inputsChanged)
  Q_PROPERTY(QString signature READ signature WRITE setSignature NOTIFY inputsChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY inputsChanged)
  Q_PROPERTY(QString qrLink READ qrLink WRITE setQrLink NOTIFY inputsChanged)
  // A line under the code inside the code box (the gift poster's plan name).
  Q_PROPERTY(QString extraLabel READ extraLabel WRITE setExtraLabel NOTIFY inputsChanged)
  Q_PROPERTY(bool qrAlternative READ qrAlternative WRITE setQrAlternative NOTIFY inputsChanged)
  // What the picture shows (tests): whether the QR came out as a code, the QR label, the
  // background's origin ("network", "asset" or "none").
  Q_PROPERTY(bool qrDrawn READ qrDrawn NOTIFY painted)
  Q_PROPERTY(QString qrLabel READ qrLabel NOTIFY inputsChanged)
  Q_PROPERTY(QString backgroundSource READ backgroundSource NOTIFY imagesChanged)
 public:
  explicit PosterCanvas(QQuickItem* parent = nullptr);

  QString type() const { return type_; }
  void setType(const QString& v);
  QString message() const { return message_; }
  void setMessage(const QString& v);
  QString signature() const { return signature_; }
  void setSignature(const QString& v);
  QString code() const { return code_; }
  void setCode(const QString& v);
  QString qrLink() const { return qrLink_; }
  void setQrLink(const QString& v);
  QString extraLabel() const { return extraLabel_; }
  void setExtraLabel(const QString& v);
  bool qrAlternative() const { return qrAlternative_; }
  void setQrAlternative(bool v);
  bool qrDrawn() const { return qrDrawn_; }
  QString qrLabel() const;
  QString backgroundSource() const { return backgroundSource_; }

  // Reads the poster attributes and images again (a theme, language or configuration change).
  Q_INVOKABLE void refresh();

  // The heights of the layout's parts (tests).
  struct Layout {
    qreal logo = 60, messageBlock = 120, codeBlock = 80, qrBlock = 92, total = 0;
  };
  Layout layoutFor(qreal width);

 Q_SIGNALS:
  void inputsChanged();
  void painted();

 protected:
  void paintPicture(QPainter& painter, const QSizeF& size) override;
  qreal pictureHeight(qreal width) override { return layoutFor(width).total; }
  void componentComplete() override;

 private:
  void changed();
  void loadImages();
  void loadNetworkImage(const QString& url, bool background);

  QString type_ = QStringLiteral("share");
  QString message_, signature_, code_, qrLink_, extraLabel_;
  bool qrAlternative_ = false;
  bool qrDrawn_ = false;
  QImage background_, logo_;
  QString backgroundSource_ = QStringLiteral("none");
  int generation_ = 0;
};

// The backup web address as a QR code under the application's name (the help menu's
// backup-domain dialog saves it as a picture).
class BackupDomainCard : public app::PaintedPicture {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString address READ address NOTIFY contentChanged)
  Q_PROPERTY(bool qrDrawn READ qrDrawn NOTIFY contentChanged)
 public:
  explicit BackupDomainCard(QQuickItem* parent = nullptr);
  QString address() const { return address_; }
  bool qrDrawn() const { return qrDrawn_; }
  Q_INVOKABLE void refresh();

 Q_SIGNALS:
  void contentChanged();

 protected:
  void paintPicture(QPainter& painter, const QSizeF& size) override;
  qreal pictureHeight(qreal width) override;
  void componentComplete() override;

 private:
  QString address_;
  bool qrDrawn_ = false;
};

// The backup address: the remote "backup_domain", else the official web site over https.
QString backupDomainAddress();
// The refer page's link: the first set of "refer_app_link", "computer_refer_mobile",
// "official_web_domain"; empty when none is.
QString referAppLink();

}  // namespace app
