/*
 * Finds a form's boundary in its content type and cuts the body into parts at it, working on byte
 * arrays held whole in memory. Both entry points read header parameters through the same small
 * scanner. The boundary that formBoundary returns goes to parseForm as it is, which adds the two
 * leading dashes. A body that breaks off before its closing delimiter gives no parts at all, not
 * the ones read so far.
 */
#include "multipart.h"

#include <QList>

namespace devstack::chat {

namespace {

// The value of `key` among the parameters of a header value ("form-data; name=\"files\"").
std::optional<QByteArray> parameter(const QByteArray& value, const QByteArray& key) {
  qsizetype i = value.indexOf(';');
  while (i >= 0 && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const qsizetype eq = value.indexOf('=', i);
    if (eq < 0) return std::nullopt;
    const QByteArray name = value.mid(i, eq - i).trimmed().toLower();
    qsizetype j = eq + 1;
    QByteArray v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash makes the next byte literal, so an escaped quote does not end the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      ++j;  // the closing quote
      // Searched from behind the closing quote, so a semicolon inside the quotes, as in
      // name="a;b", does not split the value.
      i = value.indexOf(';', j);
    } else {
      const qsizetype end = value.indexOf(';', j);
      v = value.mid(j, end < 0 ? -1 : end - j).trimmed();
      i = end;
    }
    if (name == key) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<QByteArray> formBoundary(const QByteArray& contentType) {
  const QByteArray type = contentType.left(contentType.indexOf(';')).trimmed().toLower();
  if (type != "multipart/form-data") return std::nullopt;
  auto boundary = parameter(contentType, "boundary");
  if (!boundary || boundary->isEmpty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

std::optional<std::vector<FormPart>> parseForm(const QByteArray& body, const QByteArray& boundary) {
  const QByteArray delimiter = "--" + boundary;
  // Whatever stands before the first delimiter is skipped.
  qsizetype pos = body.indexOf(delimiter);
  if (pos < 0) return std::nullopt;
  std::vector<FormPart> parts;
  for (;;) {
    pos += delimiter.size();
    if (body.mid(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.mid(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const qsizetype headersEnd = body.indexOf("\r\n\r\n", pos);
    if (headersEnd < 0) return std::nullopt;
    FormPart part;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes off.
    for (const QByteArray& line : body.mid(pos, headersEnd - pos).split('\n')) {
      const QByteArray l = line.trimmed();
      const qsizetype colon = l.indexOf(':');
      if (colon <= 0) continue;
      const QByteArray name = l.left(colon).trimmed().toLower();
      const QByteArray value = l.mid(colon + 1).trimmed();
      if (name == "content-disposition") {
        part.name = QString::fromUtf8(parameter(value, "name").value_or(QByteArray()));
        if (auto file = parameter(value, "filename")) part.fileName = QString::fromUtf8(*file);
      } else if (name == "content-type") {
        part.contentType = value;
      }
    }
    const qsizetype dataStart = headersEnd + 4;
    // The line break before a delimiter belongs to the delimiter: "abc", CRLF, delimiter gives the
    // three bytes "abc".
    const qsizetype next = body.indexOf("\r\n" + delimiter, dataStart);
    if (next < 0) return std::nullopt;
    part.data = body.mid(dataStart, next - dataStart);
    parts.push_back(std::move(part));
    // Steps over the CRLF alone, since the loop starts with pos on a delimiter.
    pos = next + 2;
  }
}

}  // namespace devstack::chat
