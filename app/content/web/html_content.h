#pragma once
// `HtmlContent`: the one view of server HTML (FAQ answers, notices, dialog messages, ad texts).
// The markup is cleaned first (no script, style or embedded object; elements of a class the
// sheet hides, such as ".d-none", left out; an image only from an http(s) address, through the
// network image cache; an ".alert" box drawn as a one-cell table, which carries its padding,
// border and background), then laid out by QTextDocument with the default style sheet below and
// the caller's styles merged over it, em sizes turned into pixels and the body's line height
// applied before layout. Tables are laid out as tables. A tapped link goes to
// LinkService::openLinkWithEvent with the event "launch_url". Images appear as they arrive,
// each with a progress ring until then; a failed image leaves an empty box.
//
// QML: HtmlContent { html: text; styles: {"body": {"fontSize": 16}}; shrinkWrap: true }, or the
// view "HtmlContent" (AppRouter::viewSource) for folders below this one. A style is a map of
// color, backgroundColor, fontSize (pixels, or a text such as "1.2em"), fontWeight,
// lineHeight (a factor), textAlign, display ("none"), margin and padding (a number for every
// side or {top, right, bottom, left}) and border ({width, color}).

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QPair>
#include <QQuickPaintedItem>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <memory>

class QTextDocument;

namespace app {

class ClockTimer;

// The selector texts and their styles, in sheet order.
using HtmlStyleSheet = QList<QPair<QString, QVariantMap>>;

// The default sheet for a theme word, with the caller's styles merged over it: the caller's
// "body" entry merges into the default body (its properties win), every other entry replaces
// the default of the same selector or is added.
HtmlStyleSheet htmlStyleSheet(const QVariantMap& callerStyles, const QString& themeWord);
// The style of a selector in the sheet (empty when absent).
QVariantMap htmlStyleOf(const HtmlStyleSheet& sheet, const QString& selector);
// The sheet as QTextDocument's CSS, em sizes in pixels of the body's font size.
QString htmlStyleSheetCss(const HtmlStyleSheet& sheet);
// The markup as it is laid out: cleaned as described above and wrapped in the body element.
QString prepareContentHtml(const QString& html, const HtmlStyleSheet& sheet);

class HtmlContent : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString html READ html WRITE setHtml NOTIFY htmlChanged)
  Q_PROPERTY(QVariantMap styles READ styles WRITE setStyles NOTIFY stylesChanged)
  Q_PROPERTY(bool shrinkWrap READ shrinkWrap WRITE setShrinkWrap NOTIFY shrinkWrapChanged)
  // Images still on their way (tests and screenshots wait for 0).
  Q_PROPERTY(int pendingImages READ pendingImages NOTIFY imagesChanged)
  // The plain text laid out (tests).
  Q_PROPERTY(QString plainText READ plainText NOTIFY laidOut)
 public:
  explicit HtmlContent(QQuickItem* parent = nullptr);
  ~HtmlContent() override;

  QString html() const { return html_; }
  void setHtml(const QString& html);
  QVariantMap styles() const { return styles_; }
  void setStyles(const QVariantMap& styles);
  bool shrinkWrap() const { return shrinkWrap_; }
  void setShrinkWrap(bool shrinkWrap);
  int pendingImages() const { return pending_.size(); }
  QString plainText() const;

  // The link at a point of the item, empty when there is none.
  Q_INVOKABLE QString linkAt(double x, double y) const;
  // Opens the link as a tap would.
  Q_INVOKABLE void activateLink(const QString& link);

  void paint(QPainter* painter) override;
  QTextDocument* document() const { return document_.get(); }

 Q_SIGNALS:
  void htmlChanged();
  void stylesChanged();
  void shrinkWrapChanged();
  void imagesChanged();
  void laidOut();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;

 private:
  class Document;
  friend class Document;
  void rebuild();
  void relayout();
  void fitImages();
  QVariant imageFor(const QUrl& url);
  void onImageFinished(const QString& url, bool ok);
  void paintProgress(QPainter* painter);

  QString html_;
  QVariantMap styles_;
  bool shrinkWrap_ = false;
  std::unique_ptr<QTextDocument> document_;
  QColor background_;
  QColor bodyColour_;
  QSet<QString> pending_;
  QSet<QString> failed_;
  QString pressedLink_;
  ClockTimer* spinner_ = nullptr;
  int spinnerAngle_ = 0;
};

}  // namespace app
