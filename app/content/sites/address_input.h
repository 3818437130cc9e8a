#pragma once
// Typed addresses: a text with a scheme is opened as it is, a host name (the remote pattern
// "url_regex", else the built-in one) gets "https://", anything else is searched on the web.
// Every address then goes through the link service and its policy, so "file", "javascript" and
// "data" addresses never reach the desktop.

#include <QString>

#include <qcoro/qcorotask.h>

namespace app {

// The built-in "url_regex": dotted names with a top-level part of two letters or more, or four
// dotted numbers, then an optional port, path, query and fragment.
extern const char* const kDefaultUrlPattern;

// The text is not empty, the pattern (the remote "url_regex", else the built-in one) is not
// empty and matches it.
bool looksLikeHost(const QString& text);
// The text begins with a scheme ("letters:").
bool hasScheme(const QString& text);
// Whether the address's scheme is none of the web schemes (https, http, file, chrome, data,
// javascript, about).
bool isExternalScheme(const QString& address);
// The address a typed text stands for: the text itself with a scheme, "https://" + a host
// name, else the web search address with the text encoded as a query value.
QString addressForInput(const QString& text);
// The web search address of the text.
QString webSearchAddress(const QString& text);
// Opens the address of a typed text or bookmark link through the link service.
QCoro::Task<bool> openAddressInput(QString text);

}  // namespace app
