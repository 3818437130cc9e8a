#pragma once
// A small, forgiving reader of server HTML: it splits a fragment into text, tags and comments
// the way a browser's tokenizer does for the markup content fields carry (a "<" that opens no
// tag is text, attribute values may be quoted or not, the text of script and style elements is
// raw). The plain-text reduction of titles and links and the clean-up before rendering are
// built on it.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace app {

struct HtmlToken {
  enum class Kind { Text, StartTag, EndTag, Comment, Declaration };
  Kind kind = Kind::Text;
  QString name;                               // lower-case tag name
  QList<QPair<QString, QString>> attributes;  // lower-case names, values with entities decoded
  bool selfClosing = false;
  QString text;  // a text token's source (entities not decoded)

  std::optional<QString> attribute(const QString& name) const;
  bool hasClass(const QString& cls) const;
};

std::vector<HtmlToken> tokenizeHtml(const QString& html);

// Elements without content ("br", "img", ...).
bool isVoidElement(const QString& name);

// Character references decoded: numeric ones and every named one the HTML tables know.
QString decodeHtmlEntities(QStringView text);
// The text an HTML fragment holds: tags and comments dropped, character references decoded,
// the content of script and style elements left out; white space as written.
QString htmlPlainText(const QString& html);

// A text for an HTML attribute value (quoted with ") or element content.
QString escapeHtml(const QString& text);

}  // namespace app
