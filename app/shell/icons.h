#pragma once
// Icons. The screens name icons by code points of another icon font; this application draws
// them with the Material Icons font that Debian ships (family "Material Icons"). One table
// maps every named code point to the Debian glyph for the same role; menu icons given as
// numbers by the remote configuration go through the same table.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace app {

inline const QString kIconFontFamily = QStringLiteral("Material Icons");
// Where Debian installs the font (setting "theme.icon_font_file").
QString iconFontFile();

struct IconMapping {
  char32_t named;    // the code point the screens name
  char32_t glyph;    // the Debian font's glyph
  const char* role;  // what it shows
  const char* glyphName;
};
const std::vector<IconMapping>& iconTable();

// The Debian glyph of a named code point; none when the table lacks it.
std::optional<char32_t> iconGlyph(char32_t named);
// The glyph as text for a Text item; empty when the table lacks it.
QString iconText(char32_t named);

// One icon of the icon font as menus carry it.
struct MenuIcon {
  Q_GADGET
  Q_PROPERTY(QString glyph MEMBER glyph)
  Q_PROPERTY(int codePoint MEMBER codePoint)
  Q_PROPERTY(bool mirrored MEMBER mirrored)
 public:
  QString glyph;      // the text to draw with the icon font
  int codePoint = 0;  // the named code point
  bool mirrored = false;
  bool operator==(const MenuIcon&) const = default;
};

// The icon of a menu route or icon text (Quorvane or Tivara-family variant); a text that is no
// known route is read as a code point (decimal, or hexadecimal after "0x"); none when it names
// nothing the table knows.
std::optional<MenuIcon> menuIconFor(const QString& text, bool tivaraFamily);
std::optional<MenuIcon> iconFor(char32_t named, bool mirrored = false);

// The icons for QML views.
class IconsState : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Icons)
  QML_SINGLETON
  Q_PROPERTY(QString family READ family CONSTANT)
 public:
  static IconsState* create(QQmlEngine*, QJSEngine*);
  QString family() const { return kIconFontFamily; }
  // The text of a named code point (empty when unknown).
  Q_INVOKABLE QString glyph(int named) const { return iconText(static_cast<char32_t>(named)); }

 private:
  IconsState() = default;
};

// Registers the icon font with the application when the machine's font database lacks it.
void ensureIconFontLoaded();

}  // namespace app

Q_DECLARE_METATYPE(app::MenuIcon)
