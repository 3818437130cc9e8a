/*
 * Shows server HTML in a painted Qt Quick item through a QTextDocument. `rebuild` makes the style
 * sheet from the defaults and the caller's styles, reduces the markup to what the document should
 * see, and parses it into a new document. `relayout` then measures that document and fits its
 * pictures, and `paint` draws it. Pictures may come later: `imageFor` hands out a placeholder and
 * notes the address in `pending_`, and `onImageFinished` puts the result in its place and lays out
 * again. While `pending_` holds anything, a timer turns the progress rings.
 */
#include "html_content.h"

#include "html_text.h"
#include "image_cache.h"

#include "app/core/async.h"
#include "app/core/clock.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/shell_services.h"
#include "app/shell/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QCursor>
#include <QPainter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>

#include <cmath>

namespace app {

namespace {

constexpr double kDefaultFontPx = 16;
constexpr double kDefaultLineHeight = 1.38;
constexpr int kPlaceholderSide = 24;
// Marks an image width this view set to fit the content width (not the server's own).
constexpr int kFittedProperty = QTextFormat::UserProperty + 1;

// The arguments follow the CSS order: top, right, bottom, left.
QVariantMap sides(double top, double right, double bottom, double left) {
  return {{QStringLiteral("top"), top},
          {QStringLiteral("right"), right},
          {QStringLiteral("bottom"), bottom},
          {QStringLiteral("left"), left}};
}

QVariantMap style(std::initializer_list<std::pair<const char*, QVariant>> entries) {
  QVariantMap m;
  for (const auto& [k, v] : entries) m.insert(QString::fromLatin1(k), v);
  return m;
}

// Takes a QColor, a colour name or "#" text, or an ARGB integer. An invalid colour means "not
// set", and the callers then write no declaration.
QColor colourOf(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QColor>()) return value.value<QColor>();
  if (value.typeId() == QMetaType::QString) return QColor(value.toString());
  bool ok = false;
  const qlonglong argb = value.toLongLong(&ok);
  if (ok) return QColor::fromRgba(static_cast<QRgb>(argb));
  return {};
}

// A half-transparent red with alpha 128 becomes "rgba(255,0,0,0.502)"; opaque colours take the
// shorter "#rrggbb" form.
QString cssColour(const QColor& c) {
  if (c.alpha() == 255) return c.name(QColor::HexRgb);
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(c.alphaF(), 0, 'f', 3);
}

struct Sides {
  double top = 0, right = 0, bottom = 0, left = 0;
  // Tells sides given as 0 from no sides given, which decides whether a declaration is written.
  bool any = false;
};

// A single number applies to all four sides; a map leaves the sides it lacks at 0.
Sides sidesOf(const QVariant& value) {
  Sides s;
  if (!value.isValid() || value.isNull()) return s;
  if (value.typeId() == QMetaType::QVariantMap) {
    const QVariantMap m = value.toMap();
    s.top = m.value(QStringLiteral("top")).toDouble();
    s.right = m.value(QStringLiteral("right")).toDouble();
    s.bottom = m.value(QStringLiteral("bottom")).toDouble();
    s.left = m.value(QStringLiteral("left")).toDouble();
  } else {
    s.top = s.right = s.bottom = s.left = value.toDouble();
  }
  s.any = true;
  return s;
}

// This size is what "em" sizes are multiplied by, so it has to be a positive number; zero, a
// negative or an unreadable size gives 16.
double bodyFontPx(const HtmlStyleSheet& sheet) {
  const QVariant size =
      htmlStyleOf(sheet, QStringLiteral("body")).value(QStringLiteral("fontSize"));
  bool ok = false;
  const double px = size.toDouble(&ok);
  return ok && px > 0 ? px : kDefaultFontPx;
}

// A font size in pixels: a number, "<n>px" or "<n>em" of the base.
std::optional<double> fontPx(const QVariant& value, double base) {
  if (!value.isValid()) return std::nullopt;
  bool ok = false;
  if (value.typeId() == QMetaType::QString) {
    QString text = value.toString().trimmed().toLower();
    double factor = 1;
    // "1.6em" on a base of 16 gives 25.6, which `cssOf` later rounds to 26. Text without a unit
    // counts as pixels.
    if (text.endsWith(QLatin1String("em"))) {
      factor = base;
      text.chop(2);
    } else if (text.endsWith(QLatin1String("px"))) {
      text.chop(2);
    }
    const double n = text.toDouble(&ok);
    if (ok) return n * factor;
    return std::nullopt;
  }
  const double n = value.toDouble(&ok);
  if (ok) return n;
  return std::nullopt;
}

// Finds td or th at the start or after a blank, a comma or ">". The word boundary keeps "thead"
// from counting as a cell.
bool namesCell(const QString& selector) {
  static const QRegularExpression cell(QStringLiteral("(^|[\\s,>])(td|th)\\b"));
  return cell.match(selector).hasMatch();
}

// Writes the declarations for one selector. Values that cannot be read are left out, so the
// document's own default stays in force for them. Sizes come out in whole pixels.
QString cssOf(const QString& selector, const QVariantMap& s, double base) {
  QStringList out;
  if (auto c = colourOf(s.value(QStringLiteral("color"))); c.isValid())
    out << QStringLiteral("color: ") + cssColour(c);
  if (auto c = colourOf(s.value(QStringLiteral("backgroundColor"))); c.isValid())
    out << QStringLiteral("background-color: ") + cssColour(c);
  if (auto px = fontPx(s.value(QStringLiteral("fontSize")), base))
    out << QStringLiteral("font-size: %1px").arg(std::lround(*px));
  if (s.contains(QStringLiteral("fontWeight")))
    out << QStringLiteral("font-weight: ") + s.value(QStringLiteral("fontWeight")).toString();
  bool ok = false;
  const double lineHeight = s.value(QStringLiteral("lineHeight")).toDouble(&ok);
  // The factor becomes a percentage: 1.38 is written as 138%.
  if (ok && lineHeight > 0)
    out << QStringLiteral("line-height: %1%").arg(std::lround(lineHeight * 100));
  if (s.contains(QStringLiteral("textAlign")))
    out << QStringLiteral("text-align: ") + s.value(QStringLiteral("textAlign")).toString();
  // The body's margin and padding are the document frame's (see HtmlContent::rebuild): a
  // block's own margins would replace them at the first and last block.
  if (selector == QLatin1String("body")) return out.join(QStringLiteral("; "));
  Sides margin = sidesOf(s.value(QStringLiteral("margin")));
  const Sides padding = sidesOf(s.value(QStringLiteral("padding")));
  if (padding.any) {
    if (namesCell(selector)) {
      out << QStringLiteral(
                 "padding-top: %1px; padding-right: %2px; padding-bottom: %3px; "
                 "padding-left: %4px")
                 .arg(padding.top)
                 .arg(padding.right)
                 .arg(padding.bottom)
                 .arg(padding.left);
    } else {
      // The text layout pads only table cells: elsewhere the padding widens the margin.
      margin.top += padding.top;
      // The default for ".row>*" has a bottom padding of 30 and no margin, and so ends up with a
      // bottom margin of 30 pixels.
      margin.right += padding.right;
      margin.bottom += padding.bottom;
      margin.left += padding.left;
      // Padding alone must switch the margin on, or the sums above would not be written.
      margin.any = true;
    }
  }
  if (margin.any)
    out << QStringLiteral(
               "margin-top: %1px; margin-right: %2px; margin-bottom: %3px; "
               "margin-left: %4px")
               .arg(margin.top)
               .arg(margin.right)
               .arg(margin.bottom)
               .arg(margin.left);
  return out.join(QStringLiteral("; "));
}

// The classes and element names the sheet hides ("display": "none"), from its simple selectors.
struct Hidden {
  QSet<QString> classes;
  QSet<QString> elements;
};

Hidden hiddenBy(const HtmlStyleSheet& sheet) {
  static const QRegularExpression simpleClass(QStringLiteral("^\\.([A-Za-z0-9_-]+)$"));
  static const QRegularExpression simpleElement(QStringLiteral("^([A-Za-z][A-Za-z0-9]*)$"));
  Hidden h;
  for (const auto& [selector, s] : sheet) {
    if (s.value(QStringLiteral("display")).toString() != QLatin1String("none")) continue;
    for (const QString& part : selector.split(QLatin1Char(','))) {
      const QString one = part.trimmed();
      if (auto m = simpleClass.match(one); m.hasMatch()) h.classes.insert(m.captured(1));
      if (auto m = simpleElement.match(one); m.hasMatch())
        h.elements.insert(m.captured(1).toLower());
    }
  }
  return h;
}

// Elements left out with everything inside them: code, styles, embedded documents, forms'
// fields.
bool dropsWithContent(const QString& name) {
  static const QSet<QString> names = {
      QStringLiteral("script"),   QStringLiteral("style"),    QStringLiteral("head"),
      QStringLiteral("title"),    QStringLiteral("iframe"),   QStringLiteral("object"),
      QStringLiteral("embed"),    QStringLiteral("template"), QStringLiteral("textarea"),
      QStringLiteral("svg"),      QStringLiteral("math"),     QStringLiteral("select"),
      QStringLiteral("frameset"), QStringLiteral("applet"),   QStringLiteral("audio"),
      QStringLiteral("video"),    QStringLiteral("canvas")};
  return names.contains(name);
}

// Tags left out whose content stays.
bool dropsTagOnly(const QString& name) {
  static const QSet<QString> names = {
      QStringLiteral("html"),   QStringLiteral("body"),   QStringLiteral("link"),
      QStringLiteral("meta"),   QStringLiteral("base"),   QStringLiteral("input"),
      QStringLiteral("form"),   QStringLiteral("button"), QStringLiteral("noscript"),
      QStringLiteral("frame"),  QStringLiteral("label"),  QStringLiteral("param"),
      QStringLiteral("source"), QStringLiteral("track")};
  return names.contains(name);
}

// A list of what may pass: event handlers, ids and anything else not named here are dropped. "src"
// is absent on purpose, as `prepareContentHtml` writes it itself for pictures.
bool keepsAttribute(const QString& name) {
  static const QSet<QString> names = {
      QStringLiteral("class"),       QStringLiteral("style"),       QStringLiteral("href"),
      QStringLiteral("width"),       QStringLiteral("height"),      QStringLiteral("alt"),
      QStringLiteral("title"),       QStringLiteral("align"),       QStringLiteral("valign"),
      QStringLiteral("colspan"),     QStringLiteral("rowspan"),     QStringLiteral("border"),
      QStringLiteral("cellpadding"), QStringLiteral("cellspacing"), QStringLiteral("bgcolor"),
      QStringLiteral("color"),       QStringLiteral("size"),        QStringLiteral("dir"),
      QStringLiteral("start"),       QStringLiteral("type"),        QStringLiteral("value")};
  return names.contains(name);
}

QString startTag(const HtmlToken& t) {
  QString out = QLatin1Char('<') + t.name;
  for (const auto& [name, value] : t.attributes) {
    if (!keepsAttribute(name)) continue;
    // No style may fetch anything (a background picture, an import).
    if (name == QLatin1String("style") &&
        value.contains(QLatin1String("url("), Qt::CaseInsensitive))
      continue;
    // Values are escaped because they go back between double quotes, where a bare quote would end
    // the attribute early.
    out += QLatin1Char(' ') + name + QStringLiteral("=\"") + escapeHtml(value) + QLatin1Char('"');
  }
  out += QLatin1Char('>');
  return out;
}

// The table that stands for an ".alert" box, with the styles of its classes merged.
QString alertOpening(const HtmlToken& t, const HtmlStyleSheet& sheet) {
  // Starts from the general ".alert" style and lays the styles of the "alert-" classes over it in
  // the order they are written. With "alert alert-info" the padding of 16 and the margin come from
  // ".alert", while colour, background and border come from ".alert-info".
  QVariantMap s = htmlStyleOf(sheet, QStringLiteral(".alert"));
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  for (const QString& cls :
       t.attribute(QStringLiteral("class")).value_or(QString()).split(blanks, Qt::SkipEmptyParts)) {
    if (!cls.startsWith(QLatin1String("alert-"))) continue;
    const QVariantMap more = htmlStyleOf(sheet, QLatin1Char('.') + cls);
    for (auto it = more.begin(); it != more.end(); ++it) s.insert(it.key(), it.value());
  }
  // A table has one cell padding for all sides, so the top value stands for the four. Of the
  // margin, the top and bottom are used.
  const Sides padding = sidesOf(s.value(QStringLiteral("padding")));
  const Sides margin = sidesOf(s.value(QStringLiteral("margin")));
  const QVariantMap border = s.value(QStringLiteral("border")).toMap();
  const int borderWidth = static_cast<int>(border.value(QStringLiteral("width"), 0).toDouble());
  const QColor borderColour = colourOf(border.value(QStringLiteral("color")));
  QString table =
      QStringLiteral(
          "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"%1\" border=\"%2\" style=\"")
          .arg(std::lround(padding.top))
          .arg(borderWidth);
  if (borderColour.isValid())
    table += QStringLiteral("border-color: %1; border-style: solid; ").arg(cssColour(borderColour));
  if (auto bg = colourOf(s.value(QStringLiteral("backgroundColor"))); bg.isValid())
    table += QStringLiteral("background-color: %1; ").arg(cssColour(bg));
  // Leaves the table, its row and its cell open; `prepareContentHtml` closes the three together
  // when the alert element ends.
  table += QStringLiteral("margin-top: %1px; margin-bottom: %2px;\"><tr><td")
               .arg(margin.top)
               .arg(margin.bottom);
  if (auto c = colourOf(s.value(QStringLiteral("color"))); c.isValid())
    table += QStringLiteral(" style=\"color: %1\"").arg(cssColour(c));
  table += QLatin1Char('>');
  return table;
}

// The ampersand is left alone, so an entity in the text is still decoded by the document; escaping
// it would show the entity's source.
QString escapeText(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
  out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
  return out;
}

}  // namespace

// The result is a list, since order counts in CSS: between rules of equal weight the later one
// wins. Defaults come first, with the body at the head, then the caller's additions.
HtmlStyleSheet htmlStyleSheet(const QVariantMap& caller, const QString& themeWord) {
  const AppTheme& theme = AppTheme::current();
  const QColor link = theme.linkColour();
  // Any theme word but these two gets white body text.
  const bool quorvane =
      themeWord != QLatin1String("tivara") && themeWord != QLatin1String("plenvik");
  HtmlStyleSheet sheet;
  QVariantMap body = style({{"lineHeight", kDefaultLineHeight},
                            {"color", quorvane ? QColor(Qt::white) : QColor(Qt::black)},
                            {"margin", 0},
                            {"fontSize", kDefaultFontPx}});
  const QVariantMap callerBody = caller.value(QStringLiteral("body")).toMap();
  // The body is merged property by property, so a caller who sets just its colour keeps the
  // default font size and line height.
  for (auto it = callerBody.begin(); it != callerBody.end(); ++it)
    body.insert(it.key(), it.value());
  sheet.append({QStringLiteral("body"), body});
  auto add = [&](const char* selector, QVariantMap s) {
    sheet.append({QString::fromLatin1(selector), std::move(s)});
  };
  add("a", style({{"color", link}}));
  // `rebuild` looks this entry up by the exact text "ul, ol" to set the list indent; a change of
  // the selector here has to be made there too.
  add("ul, ol", style({{"margin", 0}, {"padding", sides(0, 0, 0, 15)}}));
  add("li", style({{"margin", sides(0, 0, 5, 0)}}));
  // Takes effect through `hiddenBy`, which removes such elements before the document sees them.
  add(".d-none", style({{"display", QStringLiteral("none")}}));
  add(".row>*", style({{"padding", sides(0, 0, 30, 0)}}));
  const char* heads[] = {".h1, h1", ".h2, h2", ".h3, h3", ".h4, h4", ".h5, h5", ".h6, h6"};
  const char* sizes[] = {"1.6em", "1.4em", "1.3em", "1.2em", "1.1em", "1.0em"};
  // The two arrays are read in step. On a body size of 16, level one comes to 26 pixels and level
  // three (20.8) to 21.
  for (int i = 0; i < 6; ++i) add(heads[i], style({{"fontSize", QString::fromLatin1(sizes[i])}}));
  add("h1, h2, h3, h4, h5, h6, .h1, .h2, .h3, .h4, .h5, .h6",
      style({{"margin", sides(16, 0, 8, 0)}}));
  add("p", style({{"margin", sides(0, 0, 8, 0)}}));
  add(".text-align-center", style({{"textAlign", QStringLiteral("center")}}));
  add(".text-align-right", style({{"textAlign", QStringLiteral("right")}}));
  add(".text-align-left", style({{"textAlign", QStringLiteral("left")}}));
  // A nested map that `alertOpening` reads; `cssOf` writes no borders.
  auto border = [](QColor c) {
    return QVariantMap{{QStringLiteral("width"), 1}, {QStringLiteral("color"), c}};
  };
  add(".alert", style({{"padding", 16},
                       {"margin", sides(0, 0, 16, 0)},
                       {"color", theme.alertTextColour()},
                       {"backgroundColor", theme.alertBackgroundColour()},
                       {"border", border(link)}}));
  // These variants carry no padding or margin; `alertOpening` takes those from ".alert" when it
  // merges the classes.
  auto alert = [&](const char* selector, QRgb text, QRgb bg, QRgb line) {
    add(selector, style({{"color", QColor::fromRgba(text)},
                         {"backgroundColor", QColor::fromRgba(bg)},
                         {"border", border(QColor::fromRgba(line))}}));
  };
  alert(".alert-success", 0xFF005300, 0xFFCCE8CC, 0xFFB3DCB3);
  alert(".alert-info", 0xFF055160, 0xFFCFF4FC, 0xFFB6EFFB);
  alert(".alert-warning", 0xFF664D03, 0xFFFFF3CD, 0xFFFFECB5);
  alert(".alert-danger", 0xFF842029, 0xFFF8D7DA, 0xFFF5C2C7);
  add(".text-primary", style({{"color", link}}));
  add(".text-success", style({{"color", QColor::fromRgba(0xFF198754)}}));
  add(".text-info", style({{"color", QColor::fromRgba(0xFF0DCAF0)}}));
  add(".text-warning", style({{"color", QColor::fromRgba(0xFFFFC107)}}));
  add(".text-danger", style({{"color", QColor::fromRgba(0xFFDC3545)}}));
  // The caller's other entries replace a default of the same selector or come after them.
  for (auto it = caller.begin(); it != caller.end(); ++it) {
    if (it.key() == QLatin1String("body")) continue;
    bool replaced = false;
    for (auto& [selector, s] : sheet)
      if (selector == it.key()) {
        // Replaced whole, unlike the body: a caller's "p" with just a colour loses the default
        // margin. The selector text must be identical, so "h1" does not replace ".h1, h1" but is
        // appended after it.
        s = it.value().toMap();
        replaced = true;
      }
    if (!replaced) sheet.append({it.key(), it.value().toMap()});
  }
  return sheet;
}

// Looks for the exact selector text, without CSS matching: ".h1" does not find ".h1, h1". An
// unknown selector gives an empty map.
QVariantMap htmlStyleOf(const HtmlStyleSheet& sheet, const QString& selector) {
  for (const auto& [s, value] : sheet)
    if (s == selector) return value;
  return {};
}

QString htmlStyleSheetCss(const HtmlStyleSheet& sheet) {
  const double base = bodyFontPx(sheet);
  QString css;
  for (const auto& [selector, s] : sheet) {
    // The body's style is the wrapper's: the document's own body takes no style sheet.
    const QString target =
        selector == QLatin1String("body") ? QStringLiteral(".plenvik-body") : selector;
    // Gets the original selector and not `target`, because `cssOf` tests for "body" to leave out
    // the margins.
    const QString declarations = cssOf(selector, s, base);
    if (!declarations.isEmpty())
      css += target + QStringLiteral(" { ") + declarations + QStringLiteral(" }\n");
  }
  return css;
}

// Copies the token stream while keeping a stack of the open elements, so that the output is
// properly nested even when the input is not. For a paragraph holding text and a script, the
// paragraph tag and the text are written, the script goes on the stack as dropped, its content is
// skipped until its end tag takes it off, and the paragraph is then closed.
QString prepareContentHtml(const QString& html, const HtmlStyleSheet& sheet) {
  const Hidden hidden = hiddenBy(sheet);
  // An element whose tag alone is left out has all three flags false: its content passes, and its
  // end tag takes it off the stack without writing anything.
  struct Open {
    QString name;
    bool emitted = false;
    bool alert = false;
    bool dropped = false;  // left out with its content
  };
  QList<Open> stack;
  // Searches the whole stack, since one dropped ancestor at any depth hides what is inside it.
  auto skipping = [&stack] {
    for (const Open& o : stack)
      if (o.dropped) return true;
    return false;
  };
  // The wrapper carries the class that `htmlStyleSheetCss` writes the body's style for.
  QString out = QStringLiteral("<div class=\"plenvik-body\">");
  auto close = [&out](const Open& o) {
    if (o.alert)
      out += QStringLiteral("</td></tr></table>");
    else if (o.emitted)
      out += QStringLiteral("</") + o.name + QLatin1Char('>');
  };
  for (const HtmlToken& t : tokenizeHtml(html)) {
    switch (t.kind) {
      case HtmlToken::Kind::Text:
        if (!skipping()) out += escapeText(t.text);
        break;
      case HtmlToken::Kind::StartTag: {
        // These have no end tag to wait for, so they are not put on the stack, where they would
        // stay open.
        const bool isVoid = isVoidElement(t.name) || t.selfClosing;
        // Four reasons to hide: the element's kind, an element the sheet hides, the "hidden"
        // attribute, and below, a class the sheet hides.
        bool hide = dropsWithContent(t.name) || hidden.elements.contains(t.name) ||
                    t.attribute(QStringLiteral("hidden")).has_value();
        for (const QString& cls : hidden.classes) hide = hide || t.hasClass(cls);
        Open o{t.name};
        if (skipping() || hide) {
          // Elements inside a dropped one are stacked as dropped too, so that their end tags find
          // them and write nothing.
          o.dropped = true;
        } else if (t.name == QLatin1String("img")) {
          // Only a picture of an http(s) address, through the cache; none leaves no gap.
          const QString src = t.attribute(QStringLiteral("src")).value_or(QString()).trimmed();
          if (NetworkImageCache::isAllowedImageUrl(QUrl(src))) {
            out += QStringLiteral("<img src=\"") + escapeHtml(src) + QLatin1Char('"');
            for (const char* name : {"width", "height", "alt", "title", "align"})
              if (auto v = t.attribute(QString::fromLatin1(name)))
                out += QLatin1Char(' ') + QLatin1String(name) + QStringLiteral("=\"") +
                       escapeHtml(*v) + QLatin1Char('"');
            out += QLatin1Char('>');
          }
        } else if (!dropsTagOnly(t.name)) {
          // The element's own tag is replaced by the table, so a box written as a div and one
          // written as a paragraph look alike.
          if (t.hasClass(QStringLiteral("alert"))) {
            out += alertOpening(t, sheet);
            o.alert = true;
          } else {
            out += startTag(t);
            o.emitted = true;
          }
        }
        if (!isVoid) stack.append(o);
        break;
      }
      case HtmlToken::Kind::EndTag: {
        qsizetype at = -1;
        // The innermost open element of that name is the one that ends.
        for (qsizetype i = stack.size() - 1; i >= 0; --i)
          if (stack[i].name == t.name) {
            at = i;
            break;
          }
        if (at < 0) break;  // nothing open of that name: ignored
        // Elements left open inside the ending one are closed first. With a paragraph and a bold
        // element open, the end of the paragraph closes the bold element and then the paragraph.
        while (stack.size() > at) {
          const Open o = stack.takeLast();
          // Asked after the element has left the stack, so `skipping` speaks for its ancestors;
          // its own state is the `dropped` flag.
          if (!o.dropped && !skipping()) close(o);
        }
        break;
      }
      default:
        break;
    }
  }
  // What the text never closed is closed here, innermost first, so that the wrapper ends last.
  while (!stack.isEmpty()) {
    const Open o = stack.takeLast();
    if (!o.dropped && !skipping()) close(o);
  }
  out += QStringLiteral("</div>");
  return out;
}

class HtmlContent::Document : public QTextDocument {
 public:
  explicit Document(HtmlContent* owner) : owner_(owner) {}

 protected:
  // Only pictures are ever loaded, and only through the network image cache: no style sheet,
  // file or resource of another kind.
  QVariant loadResource(int type, const QUrl& name) override {
    if (type != QTextDocument::ImageResource) return {};
    return owner_->imageFor(name);
  }

 private:
  // Not owned. The owner holds this document in `document_` and replaces it there, so the pointer
  // stays valid for the document's life.
  HtmlContent* owner_;
};

HtmlContent::HtmlContent(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptHoverEvents(true);
  setAntialiasing(true);
  // The cache is shared by the whole app, so this signal also reports pictures other views asked
  // for; `onImageFinished` sorts them out.
  connect(&networkImageCache(), &NetworkImageCache::finished, this, &HtmlContent::onImageFinished);
  connect(&service<ThemeState>(), &ThemeState::changed, this, &HtmlContent::rebuild);
  rebuild();
}

HtmlContent::~HtmlContent() = default;

void HtmlContent::setHtml(const QString& html) {
  if (html == html_) return;
  html_ = html;
  // The document is renewed before the signal, so a handler that reads the text or the size finds
  // the new content.
  rebuild();
  Q_EMIT htmlChanged();
}

void HtmlContent::setStyles(const QVariantMap& styles) {
  if (styles == styles_) return;
  styles_ = styles;
  rebuild();
  Q_EMIT stylesChanged();
}

void HtmlContent::setShrinkWrap(bool shrinkWrap) {
  if (shrinkWrap == shrinkWrap_) return;
  shrinkWrap_ = shrinkWrap;
  // This changes the implicit width alone, so the document need not be parsed again.
  relayout();
  Q_EMIT shrinkWrapChanged();
}

QString HtmlContent::plainText() const { return document_ ? document_->toPlainText() : QString(); }

void HtmlContent::rebuild() {
  // The sheet is made afresh each time: the theme and the caller's styles may have changed.
  const HtmlStyleSheet sheet = htmlStyleSheet(styles_, AppTheme::current().word());
  const QVariantMap body = htmlStyleOf(sheet, QStringLiteral("body"));
  background_ = colourOf(body.value(QStringLiteral("backgroundColor")));
  bodyColour_ = colourOf(body.value(QStringLiteral("color")));
  // Remembered because `imagesChanged` must also be sent when the old content had pictures on
  // their way and the new one has none.
  const bool hadPending = !pending_.isEmpty();
  pending_.clear();
  // A rebuild gives pictures that failed before another try.
  failed_.clear();
  auto document = std::make_unique<Document>(this);
  document->setDocumentMargin(0);
  const Sides listPadding =
      sidesOf(htmlStyleOf(sheet, QStringLiteral("ul, ol")).value(QStringLiteral("padding")));
  // The text layout indents lists by the document's indent width, so the sheet's left padding is
  // passed on here, or 15 without one.
  document->setIndentWidth(listPadding.any && listPadding.left > 0 ? listPadding.left : 15);
  QFont font(AppTheme::fontFamily());
  font.setPixelSize(static_cast<int>(std::lround(bodyFontPx(sheet))));
  document->setDefaultFont(font);
  // Must come before `setHtml`: a QTextDocument applies its default style sheet while parsing, and
  // a later change does not reach content already there.
  document->setDefaultStyleSheet(htmlStyleSheetCss(sheet));
  document_ = std::move(document);
  document_->setHtml(prepareContentHtml(html_, sheet));
  {
    const Sides margin = sidesOf(body.value(QStringLiteral("margin")));
    const Sides padding = sidesOf(body.value(QStringLiteral("padding")));
    QTextFrameFormat frame = document_->rootFrame()->frameFormat();
    // Padding has no place of its own in this view, so it is added to the margin: a margin of 4
    // and a padding of 12 put the text 16 pixels from the edge.
    frame.setTopMargin(margin.top + padding.top);
    frame.setRightMargin(margin.right + padding.right);
    frame.setBottomMargin(margin.bottom + padding.bottom);
    frame.setLeftMargin(margin.left + padding.left);
    document_->rootFrame()->setFrameFormat(frame);
  }
  // The body's line height reaches every block that has none of its own (text after a table,
  // say, is outside the body's element for the layout), before the first layout.
  bool ok = false;
  const double lineHeight = body.value(QStringLiteral("lineHeight")).toDouble(&ok);
  if (ok && lineHeight > 0) {
    QTextCursor cursor(document_.get());
    for (QTextBlock b = document_->begin(); b.isValid(); b = b.next()) {
      // Blocks whose style already gave them a line height keep it.
      if (b.blockFormat().lineHeightType() != QTextBlockFormat::SingleHeight) continue;
      QTextBlockFormat f;
      f.setLineHeight(lineHeight * 100, QTextBlockFormat::ProportionalHeight);
      cursor.setPosition(b.position());
      // Merging changes the line height and leaves the block's margins and alignment; setting the
      // format would clear them.
      cursor.mergeBlockFormat(f);
    }
  }
  relayout();
  if (hadPending || !pending_.isEmpty()) Q_EMIT imagesChanged();
}

// The order matters: the width decides how wide pictures may be, and their fitted size decides the
// height, so the size is read last.
void HtmlContent::relayout() {
  if (!document_) return;
  // Before the item has a width, -1 lets the text run without wrapping.
  document_->setTextWidth(width() > 0 ? width() : -1);
  fitImages();
  const QSizeF size = document_->size();
  setImplicitHeight(std::ceil(size.height()));
  // An implicit width of 0 leaves the width to the surrounding layout; with shrink wrap the text's
  // own width is offered.
  setImplicitWidth(shrinkWrap_ ? std::ceil(document_->idealWidth()) : 0);
  // One timer is made on first need, then stopped and started again. It turns the ring by 30
  // degrees each 80 ms, a full turn in 12 ticks or 960 ms.
  if (pending_.isEmpty() && spinner_) {
    spinner_->stop();
  } else if (!pending_.isEmpty() && !spinner_) {
    spinner_ = repeating(Milliseconds(80), this, [this] {
      spinnerAngle_ = (spinnerAngle_ + 30) % 360;
      update();
    });
  } else if (!pending_.isEmpty() && spinner_ && !spinner_->isActive()) {
    spinner_->start(Milliseconds(80));
  }
  update();
  Q_EMIT laidOut();
}

// Shrinks pictures wider than the item and keeps their proportions: 800 by 400 in a width of 320
// becomes 320 by 160. When the item later grows to 1000, the set size is taken off again and the
// picture returns to its natural size.
void HtmlContent::fitImages() {
  const double available = width();
  if (!document_ || available <= 0) return;
  bool changed = false;
  QTextCursor cursor(document_.get());
  for (QTextBlock b = document_->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || !fragment.charFormat().isImageFormat()) continue;
      QTextImageFormat f = fragment.charFormat().toImageFormat();
      // Tells a size set by an earlier pass, which may be changed, from one that came with the
      // content.
      const bool fitted = f.property(kFittedProperty).toBool();
      if (!fitted &&
          (f.hasProperty(QTextFormat::ImageWidth) || f.hasProperty(QTextFormat::ImageHeight)))
        continue;  // the server's own size
      // Asking for the resource can end in `imageFor`, so a picture still on its way is measured
      // here by its placeholder.
      const QImage image =
          document_->resource(QTextDocument::ImageResource, QUrl(f.name())).value<QImage>();
      if (image.isNull() || image.width() <= 0) continue;
      QTextImageFormat wanted = f;
      if (image.width() > available) {
        wanted.setWidth(available);
        wanted.setHeight(image.height() * available / image.width());
        wanted.setProperty(kFittedProperty, true);
      } else if (fitted) {
        wanted.clearProperty(QTextFormat::ImageWidth);
        wanted.clearProperty(QTextFormat::ImageHeight);
        wanted.clearProperty(kFittedProperty);
      } else {
        continue;
      }
      cursor.setPosition(fragment.position());
      // The selection must cover the fragment exactly, as the format is set on the selected
      // characters.
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      cursor.setCharFormat(wanted);
      changed = true;
    }
  }
  if (changed) document_->setTextWidth(available);
}

// Answers with an image in each case: the cached picture, a placeholder while it loads, or a
// single transparent pixel for an address that is refused or has failed. The pixel keeps the
// document from drawing its own sign for a missing picture.
QVariant HtmlContent::imageFor(const QUrl& url) {
  QImage transparent(1, 1, QImage::Format_ARGB32_Premultiplied);
  transparent.fill(Qt::transparent);
  const QString key = url.toString();
  if (!NetworkImageCache::isAllowedImageUrl(url) || failed_.contains(key)) return transparent;
  NetworkImageCache& cache = networkImageCache();
  if (auto image = cache.cachedImage(key)) return *image;
  if (!pending_.contains(key)) {
    // Noted before the download is asked for, so that a result reported at once would still be
    // recognised. The test above keeps repeated requests for one address from starting it again.
    pending_.insert(key);
    cache.prefetch(key);
  }
  // Transparent, but large enough to leave room for the progress ring.
  QImage placeholder(kPlaceholderSide, kPlaceholderSide, QImage::Format_ARGB32_Premultiplied);
  placeholder.fill(Qt::transparent);
  return placeholder;
}

void HtmlContent::onImageFinished(const QString& url, bool ok) {
  // An address not in `pending_` belongs to another view or to content since replaced, and is
  // ignored.
  if (!document_ || !pending_.remove(url)) return;
  QImage image;
  if (ok) {
    if (auto cached = networkImageCache().cachedImage(url)) image = *cached;
  }
  // A download reported as good whose picture is not in the cache counts as failed too.
  if (image.isNull()) {
    failed_.insert(url);
    image = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
  }
  // Stored under the same address, the picture takes the place of the placeholder. Its size may
  // differ, so the whole text is marked for a new layout.
  document_->addResource(QTextDocument::ImageResource, QUrl(url), image);
  document_->markContentsDirty(0, document_->characterCount());
  relayout();
  Q_EMIT imagesChanged();
}

QString HtmlContent::linkAt(double x, double y) const {
  if (!document_) return {};
  // The document is drawn at the item's origin and unscaled, so item coordinates serve as document
  // coordinates.
  return document_->documentLayout()->anchorAt(QPointF(x, y));
}

void HtmlContent::activateLink(const QString& link) {
  if (link.isEmpty()) return;
  auto open = [](QString l) -> QCoro::Task<> {
    const LinkOptions options;  // "launch_url", placeholders filled
    co_await linkService().openLinkWithEvent(l, options);
  };
  // The link is passed by value and lives in the coroutine, so it outlasts this call and a change
  // of `pressedLink_`.
  runGuarded(open(link));
}

void HtmlContent::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // The height follows from the layout, so reacting to it as well would have `relayout` trigger
  // itself through the implicit height.
  if (newGeometry.width() != oldGeometry.width()) relayout();
}

void HtmlContent::mousePressEvent(QMouseEvent* event) {
  // Kept for the release: a link opens only when press and release fall on the same one, so
  // dragging away cancels it.
  pressedLink_ = linkAt(event->position().x(), event->position().y());
  if (pressedLink_.isEmpty())
    event->ignore();  // the views around it (a list, a row to expand) take the press
  else
    event->accept();
}

void HtmlContent::mouseReleaseEvent(QMouseEvent* event) {
  const QString link = linkAt(event->position().x(), event->position().y());
  if (!link.isEmpty() && link == pressedLink_) activateLink(link);
  pressedLink_.clear();
}

void HtmlContent::hoverMoveEvent(QHoverEvent* event) {
  const bool overLink = !linkAt(event->position().x(), event->position().y()).isEmpty();
  setCursor(overLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void HtmlContent::paint(QPainter* painter) {
  if (!document_) return;
  if (background_.isValid() && background_.alpha() > 0)
    painter->fillRect(QRectF(0, 0, width(), height()), background_);
  QAbstractTextDocumentLayout::PaintContext context;
  // Text without a colour of its own takes the body's colour from the palette.
  if (bodyColour_.isValid()) context.palette.setColor(QPalette::Text, bodyColour_);
  context.palette.setColor(QPalette::Link, AppTheme::current().linkColour());
  context.clip = QRectF(0, 0, width(), height());
  document_->documentLayout()->draw(painter, context);
  // Drawn last, so that the rings lie over the text and the empty placeholders.
  paintProgress(painter);
}

// Goes through the laid-out text for images still in `pending_` and draws a ring in the middle of
// each one's space.
void HtmlContent::paintProgress(QPainter* painter) {
  if (pending_.isEmpty()) return;
  NetworkImageCache& cache = networkImageCache();
  QAbstractTextDocumentLayout* layout = document_->documentLayout();
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QPen pen(AppTheme::current().linkColour());
  pen.setWidthF(2.5);
  pen.setCapStyle(Qt::RoundCap);
  painter->setPen(pen);
  for (QTextBlock b = document_->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isImageFormat()) continue;
      const QTextImageFormat f = fragment.charFormat().toImageFormat();
      if (!pending_.contains(f.name())) continue;
      // The layout counts positions from the start of the block, the fragment from the start of
      // the document, hence the subtraction.
      const QTextLine line = b.layout()->lineForTextPosition(fragment.position() - b.position());
      if (!line.isValid()) continue;
      const QRectF blockRect = layout->blockBoundingRect(b);
      const double w = f.width() > 0 ? f.width() : kPlaceholderSide;
      const double h = f.height() > 0 ? f.height() : kPlaceholderSide;
      const double x = blockRect.x() + line.cursorToX(fragment.position() - b.position());
      // An image stands on the baseline, so its top is the baseline less its height.
      const double y = blockRect.y() + line.y() + line.ascent() - h;
      // At most 24 with 2 pixels free on each side: the placeholder gets a ring of 20. An image 6
      // pixels high would leave 2, too little to draw.
      const double side = std::min({w, h, 24.0}) - 4;
      if (side <= 2) continue;
      const QRectF ring(x + (w - side) / 2, y + (h - side) / 2, side, side);
      const NetworkImageCache::Progress p = cache.progress(f.name());
      // A known total at least as large as what came shows the share; else it turns.
      if (p.total > 0 && p.total >= p.received) {
        // Qt counts arcs in sixteenths of a degree, from three o'clock and anticlockwise. Starting
        // at 90 degrees with a negative span runs clockwise from the top: 256 of 1024 bytes give
        // 1440, a quarter turn. At least one degree is drawn, so a download just begun shows too.
        const int span = static_cast<int>(360.0 * 16 * p.received / p.total);
        painter->drawArc(ring, 90 * 16, -std::max(span, 16));
      } else {
        // With no usable total, a quarter arc is drawn whose start moves clockwise with the
        // timer's angle.
        painter->drawArc(ring, (90 - spinnerAngle_) * 16, -90 * 16);
      }
    }
  }
  painter->restore();
}

}  // namespace app
