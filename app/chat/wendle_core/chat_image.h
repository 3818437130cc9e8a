#pragma once
// The images of the chat: a service image (https only, through the app's image cache) or the
// customer's own picked file, decoded on a worker with a size cap and drawn with the bubble's
// rounded corners. Any other address, a missing file, an image that cannot be decoded or is
// too large to decode shows as broken.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QQuickPaintedItem>

#include <optional>

namespace app {

// The decoded picture for a view: at most `maxWidth` wide and `maxPixels` in all (kept to the
// image's proportions); none when the bytes or the file cannot be decoded within Qt's
// allocation limit.
std::optional<QImage> decodeChatImageFile(const QString& path, int maxWidth, qint64 maxPixels);
QImage fitChatImage(const QImage& image, int maxWidth, qint64 maxPixels);

// A bubble's outline: every corner `radius`, the one named `smallCorner` (1 bottom left, 2
// bottom right, 0 none) `smallRadius`.
QPainterPath chatBubblePath(const QRectF& box, qreal radius, qreal smallRadius, int smallCorner);

class ChatImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(bool local READ local WRITE setLocal NOTIFY sourceChanged)
  Q_PROPERTY(int decodeWidth READ decodeWidth WRITE setDecodeWidth NOTIFY sourceChanged)
  Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY shapeChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY shapeChanged)
  Q_PROPERTY(qreal smallRadius READ smallRadius WRITE setSmallRadius NOTIFY shapeChanged)
  Q_PROPERTY(int smallCorner READ smallCornerValue WRITE setSmallCornerValue NOTIFY shapeChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(QSize imageSize READ imageSize NOTIFY statusChanged)
 public:
  enum class FillMode { Fit, Crop, Stretch };
  Q_ENUM(FillMode)
  enum class Corner { None, BottomLeft, BottomRight };
  Q_ENUM(Corner)
  enum class Status { Loading, Ready, Broken };
  Q_ENUM(Status)
  static constexpr qint64 kMaxPixels = 16 * 1024 * 1024;

  explicit ChatImage(QQuickItem* parent = nullptr);

  QString source() const { return source_; }
  void setSource(const QString& source);
  // The source is the customer's own picked file (a local path may be read).
  bool local() const { return local_; }
  void setLocal(bool local);
  int decodeWidth() const { return decodeWidth_; }
  void setDecodeWidth(int width);
  FillMode fillMode() const { return fillMode_; }
  void setFillMode(FillMode mode);
  qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  qreal smallRadius() const { return smallRadius_; }
  void setSmallRadius(qreal radius);
  Corner smallCorner() const { return smallCorner_; }
  void setSmallCorner(Corner corner);
  int smallCornerValue() const { return static_cast<int>(smallCorner_); }
  void setSmallCornerValue(int c) { setSmallCorner(static_cast<Corner>(c)); }
  Status status() const { return status_; }
  QSize imageSize() const { return image_.size(); }

  void paint(QPainter* painter) override;
  void componentComplete() override;

 Q_SIGNALS:
  void sourceChanged();
  void shapeChanged();
  void statusChanged();

 private:
  void reload();
  void finish(int generation, std::optional<QImage> image);

  QString source_;
  bool local_ = false;
  int decodeWidth_ = 1080;
  FillMode fillMode_ = FillMode::Fit;
  qreal radius_ = 0;
  qreal smallRadius_ = 0;
  Corner smallCorner_ = Corner::None;
  Status status_ = Status::Loading;
  QImage image_;
  int generation_ = 0;
  bool completed_ = false;
};

// The filled outline of a bubble (Qt Quick 6.4 rounds all four corners of a rectangle alike).
class ChatBubbleShape : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor fill READ fill WRITE setFill NOTIFY changed)
  Q_PROPERTY(QColor border READ border WRITE setBorder NOTIFY changed)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(qreal smallRadius READ smallRadius WRITE setSmallRadius NOTIFY changed)
  // A ChatImage.Corner.
  Q_PROPERTY(int smallCorner READ smallCornerValue WRITE setSmallCornerValue NOTIFY changed)
 public:
  explicit ChatBubbleShape(QQuickItem* parent = nullptr);
  QColor fill() const { return fill_; }
  void setFill(const QColor& c);
  QColor border() const { return border_; }
  void setBorder(const QColor& c);
  qreal radius() const { return radius_; }
  void setRadius(qreal r);
  qreal smallRadius() const { return smallRadius_; }
  void setSmallRadius(qreal r);
  ChatImage::Corner smallCorner() const { return smallCorner_; }
  void setSmallCorner(ChatImage::Corner c);
  int smallCornerValue() const { return static_cast<int>(smallCorner_); }
  void setSmallCornerValue(int c) { setSmallCorner(static_cast<ChatImage::Corner>(c)); }
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  QColor fill_ = Qt::transparent;
  QColor border_ = Qt::transparent;
  qreal radius_ = 14;
  qreal smallRadius_ = 3;
  ChatImage::Corner smallCorner_ = ChatImage::Corner::None;
};

// The arc of a spinner: three quarters of a ring in one colour (the toolkit's busy indicator
// draws dots that vanish at the small sizes of the chat).
class ChatArc : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor colour READ colour WRITE setColour NOTIFY changed)
  Q_PROPERTY(qreal lineWidth READ lineWidth WRITE setLineWidth NOTIFY changed)
 public:
  explicit ChatArc(QQuickItem* parent = nullptr);
  QColor colour() const { return colour_; }
  void setColour(const QColor& c);
  qreal lineWidth() const { return lineWidth_; }
  void setLineWidth(qreal w);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  QColor colour_ = Qt::black;
  qreal lineWidth_ = 2;
};

}  // namespace app
