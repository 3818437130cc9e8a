#pragma once
// The service's reading of a multipart/form-data body (RFC 7578): the boundary from the
// Content-Type, then each part's name, file name, content type and bytes.

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace devstack::chat {

struct FormPart {
  QString name;
  std::optional<QString> fileName;  // set for a file part (possibly empty)
  QByteArray contentType;
  QByteArray data;
};

// The boundary of a "multipart/form-data" content type, or none for any other type.
std::optional<QByteArray> formBoundary(const QByteArray& contentType);

// The parts of `body`, or none when the body is not a complete form with that boundary.
std::optional<std::vector<FormPart>> parseForm(const QByteArray& body, const QByteArray& boundary);

}  // namespace devstack::chat
