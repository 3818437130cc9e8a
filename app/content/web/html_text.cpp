/*
 * Turns an HTML string into a flat list of tokens, with entity decoding, plain-text reduction and
 * escaping around it. Reader moves one position through the string: text up to the next "<"
 * becomes a text token, then readMarkup either consumes a whole construct or leaves the position
 * alone, so that the "<" is kept as text. Attribute values are decoded while tokenizing, but text
 * tokens keep their source, so a consumer that wants readable text decodes it itself, as
 * htmlPlainText does. Named references are looked up in a small table and then through Qt's HTML
 * reader, whose answers are remembered for the life of the process.
 */
#include "html_text.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTextDocumentFragment>

namespace app {

namespace {

bool isAsciiLetter(QChar c) {
  return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
         (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Narrower than QChar::isSpace on purpose: a no-break space, for one, does not end a tag name or
// an unquoted value.
bool isSpace(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
         c == QLatin1Char('\r') || c == QLatin1Char('\f');
}

// Elements whose content is raw text up to their end tag.
bool isRawTextElement(const QString& name) {
  // The comparison is case-sensitive, so the name must already be lower-case, as readMarkup makes
  // it.
  return name == QLatin1String("script") || name == QLatin1String("style") ||
         name == QLatin1String("textarea") || name == QLatin1String("title");
}

// A named reference's text. The common ones are here; any other is asked of Qt's HTML reader,
// which knows the whole table, once per name.
std::optional<QString> namedEntity(const QString& name) {
  static const QHash<QString, QString> common = {
      {QStringLiteral("amp"), QStringLiteral("&")},
      {QStringLiteral("lt"), QStringLiteral("<")},
      {QStringLiteral("gt"), QStringLiteral(">")},
      {QStringLiteral("quot"), QStringLiteral("\"")},
      {QStringLiteral("apos"), QStringLiteral("'")},
      {QStringLiteral("nbsp"), QString(QChar(0xA0))},
      {QStringLiteral("copy"), QString(QChar(0xA9))},
      {QStringLiteral("reg"), QString(QChar(0xAE))},
      {QStringLiteral("mdash"), QString(QChar(0x2014))},
      {QStringLiteral("ndash"), QString(QChar(0x2013))},
      {QStringLiteral("hellip"), QString(QChar(0x2026))},
  };
  if (auto it = common.constFind(name); it != common.constEnd()) return *it;
  static QHash<QString, std::optional<QString>> asked;
  // A name that turned out to be unknown is remembered as well, as an empty optional, and is not
  // parsed again.
  if (auto it = asked.constFind(name); it != asked.constEnd()) return *it;
  const QString source = QLatin1Char('&') + name + QLatin1Char(';');
  const QString decoded = QTextDocumentFragment::fromHtml(source).toPlainText();
  std::optional<QString> result;
  // Qt leaves a reference it does not know as written, so an unchanged text means there is no such
  // name.
  if (!decoded.isEmpty() && decoded != source) result = decoded;
  // The names come from content, so the table stops growing at 512 entries; later names still
  // resolve, but are parsed at each use.
  if (asked.size() < 512) asked.insert(name, result);
  return result;
}

// Holds the HTML by reference, so the string must outlive the reader, and run() moves the tokens
// out, so a reader serves one run. tokenizeHtml meets both by using a temporary.
class Reader {
 public:
  explicit Reader(const QString& html) : s_(html) {}

  std::vector<HtmlToken> run() {
    while (pos_ < s_.size()) {
      const qsizetype lt = s_.indexOf(QLatin1Char('<'), pos_);
      if (lt < 0) {
        addText(s_.mid(pos_));
        break;
      }
      if (lt > pos_) addText(s_.mid(pos_, lt - pos_));
      pos_ = lt;
      // For "a < b" the text "a " is added, the "<" opens no tag and is added as text, and " b"
      // follows; addText joins the three into one token.
      if (!readMarkup()) {
        addText(QStringLiteral("<"));
        ++pos_;
      }
    }
    return std::move(out_);
  }

 private:
  void addText(const QString& text) {
    if (text.isEmpty()) return;
    if (!out_.empty() && out_.back().kind == HtmlToken::Kind::Text) {
      out_.back().text += text;
      return;
    }
    HtmlToken t;
    t.text = text;
    out_.push_back(std::move(t));
  }

  // Past the end this gives a null character, which matches none of the markup characters, so
  // look-ahead needs no length check of its own.
  QChar at(qsizetype i) const { return i < s_.size() ? s_[i] : QChar(); }

  // At a "<": reads a tag, comment or declaration; false when it opens none (then it is text).
  bool readMarkup() {
    const QChar next = at(pos_ + 1);
    if (next == QLatin1Char('!')) {
      if (s_.mid(pos_, 4) == QLatin1String("<!--")) {
        const qsizetype end = s_.indexOf(QLatin1String("-->"), pos_ + 4);
        HtmlToken t;
        t.kind = HtmlToken::Kind::Comment;
        // A comment that is never closed takes the rest of the input. Its content is not kept in
        // the token.
        pos_ = end < 0 ? s_.size() : end + 3;
        out_.push_back(std::move(t));
        return true;
      }
      return readDeclaration();
    }
    if (next == QLatin1Char('?')) return readDeclaration();
    const bool end = next == QLatin1Char('/');
    const qsizetype nameStart = pos_ + (end ? 2 : 1);
    // A letter must follow "<" or "</"; "<3" or "</ " therefore stays text.
    if (!isAsciiLetter(at(nameStart))) return false;
    qsizetype i = nameStart;
    while (i < s_.size() && !isSpace(s_[i]) && s_[i] != QLatin1Char('/') &&
           s_[i] != QLatin1Char('>'))
      ++i;
    HtmlToken t;
    t.kind = end ? HtmlToken::Kind::EndTag : HtmlToken::Kind::StartTag;
    t.name = s_.mid(nameStart, i - nameStart).toLower();
    // Attributes up to the closing ">"; a tag that never closes is text.
    while (true) {
      while (i < s_.size() && isSpace(s_[i])) ++i;
      // pos_ has not moved yet and the half-read token is thrown away, so run() keeps the "<" as
      // text and reads on from the character after it.
      if (i >= s_.size()) return false;
      if (s_[i] == QLatin1Char('>')) {
        ++i;
        break;
      }
      // A "/" closes the tag only directly before ">"; anywhere else between attributes it is
      // skipped like a blank.
      if (s_[i] == QLatin1Char('/')) {
        if (at(i + 1) == QLatin1Char('>')) {
          t.selfClosing = true;
          i += 2;
          break;
        }
        ++i;
        continue;
      }
      qsizetype n = i;
      while (n < s_.size() && !isSpace(s_[n]) && s_[n] != QLatin1Char('/') &&
             s_[n] != QLatin1Char('>') && s_[n] != QLatin1Char('='))
        ++n;
      if (n == i) ++n;  // a stray "=" becomes a nameless attribute and is dropped
      const QString attrName = s_.mid(i, n - i).toLower();
      i = n;
      while (i < s_.size() && isSpace(s_[i])) ++i;
      // Stays empty for an attribute without "=", so attribute() can still tell such a one from an
      // attribute that is absent.
      QString value;
      if (at(i) == QLatin1Char('=')) {
        ++i;
        while (i < s_.size() && isSpace(s_[i])) ++i;
        const QChar q = at(i);
        if (q == QLatin1Char('"') || q == QLatin1Char('\'')) {
          // Only the same quote character ends the value, so a ">" or the other quote inside
          // belongs to it. Without a closing quote the whole tag counts as text.
          const qsizetype close = s_.indexOf(q, i + 1);
          if (close < 0) return false;
          value = s_.mid(i + 1, close - i - 1);
          i = close + 1;
        } else {
          // An unquoted value ends at white space or ">" but not at "/": in "<a href=x/>" the
          // value is "x/" and the tag is not self-closing.
          qsizetype v = i;
          while (v < s_.size() && !isSpace(s_[v]) && s_[v] != QLatin1Char('>')) ++v;
          value = s_.mid(i, v - i);
          i = v;
        }
      }
      if (!attrName.isEmpty() && attrName != QLatin1String("="))
        t.attributes.append({attrName, decodeHtmlEntities(value)});
    }
    // The position moves only here, once the tag is known to be complete; the failing returns
    // above rely on that.
    pos_ = i;
    // Copied because the token is moved into the list before the name is used again.
    const QString name = t.name;
    const bool rawText = !end && !t.selfClosing && isRawTextElement(name);
    out_.push_back(std::move(t));
    if (rawText) {
      // The content up to the matching end tag is text of this element, never markup.
      const QString close = QStringLiteral("</") + name;
      qsizetype stop = pos_;
      while (true) {
        stop = s_.indexOf(close, stop, Qt::CaseInsensitive);
        if (stop < 0) break;
        // The end tag's name must stop here: for "script", "</scripts>" is passed over and the
        // search goes on behind it. The end of the input also counts as a stop.
        const QChar after = at(stop + close.size());
        if (after.isNull() || isSpace(after) || after == QLatin1Char('>') ||
            after == QLatin1Char('/'))
          break;
        stop += close.size();
      }
      // Without an end tag, the rest of the input is the element's text.
      if (stop < 0) stop = s_.size();
      HtmlToken raw;
      raw.text = s_.mid(pos_, stop - pos_);
      if (!raw.text.isEmpty()) out_.push_back(std::move(raw));
      // Left on the "</", so the main loop reads the end tag as an ordinary token.
      pos_ = stop;
    }
    return true;
  }

  // Ends at the first ">", also for "<?"; the content is not kept. Without a ">" nothing is
  // consumed and the "<" becomes text.
  bool readDeclaration() {
    const qsizetype gt = s_.indexOf(QLatin1Char('>'), pos_);
    if (gt < 0) return false;
    HtmlToken t;
    t.kind = HtmlToken::Kind::Declaration;
    out_.push_back(std::move(t));
    pos_ = gt + 1;
    return true;
  }

  const QString& s_;
  qsizetype pos_ = 0;
  std::vector<HtmlToken> out_;
};

}  // namespace

// The first attribute of that name wins when a tag repeats it. Stored names are lower-case, so
// attrName must be too.
std::optional<QString> HtmlToken::attribute(const QString& attrName) const {
  for (const auto& [n, v] : attributes)
    if (n == attrName) return v;
  return std::nullopt;
}

// Compares whole class names, with case: class="btn big" has "btn" but not "bt".
bool HtmlToken::hasClass(const QString& cls) const {
  const auto classes = attribute(QStringLiteral("class"));
  if (!classes) return false;
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  for (const QString& part : classes->split(blanks, Qt::SkipEmptyParts))
    if (part == cls) return true;
  return false;
}

std::vector<HtmlToken> tokenizeHtml(const QString& html) { return Reader(html).run(); }

bool isVoidElement(const QString& name) {
  static const QSet<QString> voids = {
      QStringLiteral("area"),  QStringLiteral("base"),  QStringLiteral("br"),
      QStringLiteral("col"),   QStringLiteral("embed"), QStringLiteral("hr"),
      QStringLiteral("img"),   QStringLiteral("input"), QStringLiteral("link"),
      QStringLiteral("meta"),  QStringLiteral("param"), QStringLiteral("source"),
      QStringLiteral("track"), QStringLiteral("wbr")};
  return voids.contains(name);
}

// Works in one pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". Anything that does not read as a reference keeps its "&", and the scan goes on one
// character later: in "a & b &lt; c" the first "&" stays and the second one is still decoded.
QString decodeHtmlEntities(QStringView text) {
  if (!text.contains(QLatin1Char('&'))) return text.toString();
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    const QChar c = text[i];
    if (c != QLatin1Char('&')) {
      out += c;
      ++i;
      continue;
    }
    const qsizetype semi = text.indexOf(QLatin1Char(';'), i + 1);
    // At most 32 characters may stand between "&" and ";", which keeps a distant semicolon from
    // being taken for the end of a reference.
    if (semi < 0 || semi - i > 33) {
      out += c;
      ++i;
      continue;
    }
    const QStringView body = text.mid(i + 1, semi - i - 1);
    std::optional<QString> decoded;
    if (body.startsWith(QLatin1Char('#'))) {
      bool ok = false;
      const bool hex =
          body.size() > 1 && (body[1] == QLatin1Char('x') || body[1] == QLatin1Char('X'));
      // "&#65;" and "&#x41;" both give "A". With no digits, or a number too large for uint, ok is
      // false and the reference stays as written.
      const uint code = hex ? body.mid(2).toUInt(&ok, 16) : body.mid(1).toUInt(&ok, 10);
      // Nothing, a surrogate or beyond Unicode becomes the replacement character.
      if (ok) {
        const char32_t cp = (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                                ? 0xFFFD
                                : static_cast<char32_t>(code);
        decoded = QString::fromUcs4(&cp, 1);
      }
    } else {
      bool plain = !body.isEmpty();
      // Only ASCII letters and digits pass, so nothing that could be markup reaches the HTML
      // reader behind namedEntity.
      for (QChar b : body) plain = plain && (b.isLetterOrNumber() && b.unicode() < 128);
      if (plain) decoded = namedEntity(body.toString());
    }
    if (!decoded) {
      out += c;
      ++i;
      continue;
    }
    out += *decoded;
    i = semi + 1;
  }
  return out;
}

QString htmlPlainText(const QString& html) {
  QString out;
  const std::vector<HtmlToken> tokens = tokenizeHtml(html);
  // A flag is enough, with no depth count: the tokenizer gives the content of these elements as
  // one text token, so no tag can nest inside them.
  bool skip = false;  // inside a script or style element
  for (const HtmlToken& t : tokens) {
    switch (t.kind) {
      case HtmlToken::Kind::Text:
        // Nothing is put in place of a dropped tag: "<p>a</p><p>b</p>" gives "ab".
        if (!skip) out += decodeHtmlEntities(t.text);
        break;
      case HtmlToken::Kind::StartTag:
        if (t.name == QLatin1String("script") || t.name == QLatin1String("style"))
          skip = !t.selfClosing;
        break;
      case HtmlToken::Kind::EndTag:
        if (t.name == QLatin1String("script") || t.name == QLatin1String("style")) skip = false;
        break;
      default:
        break;
    }
  }
  return out;
}

// Existing references are escaped again, "&lt;" becoming "&amp;lt;", so a text must pass through
// here just once. An apostrophe is left alone, which rules out single-quoted attribute values.
QString escapeHtml(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&':
        out += QLatin1String("&amp;");
        break;
      case '<':
        out += QLatin1String("&lt;");
        break;
      case '>':
        out += QLatin1String("&gt;");
        break;
      case '"':
        out += QLatin1String("&quot;");
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace app
