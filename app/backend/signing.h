#pragma once
// Request signing. Every signed backend call carries "timestamp" (the client's time in
// milliseconds) and "sign", an MD5 digest over the request's parameters and a constant shared
// with the server: the map form for parameters sent as a JSON object (POST bodies, socket
// messages), the query form for GET. The constant (setting "backend.sign_constant") and the
// substitution table of the query form ("backend.sign_substitutions": the replacements of
// "&", then of "0" to "9") must equal the server's.

#include "app/core/json.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace app {

// MD5 of the text's UTF-8 bytes as 32 lower-case hexadecimal characters; "" for none.
QString md5Hex(const std::optional<QString>& text);

// The request timestamp now: milliseconds since the epoch of the current clock.
qint64 requestTimestampMs();

// "&" when the text already holds a "?", else "?".
QString querySeparator(const QString& text);

// The map form: sets "timestamp" in the map (in place when present) and gives the digest over
// the entries ordered by the UTF-16 code units of their keys, as compact JSON, followed by the
// constant. The caller adds the digest as "sign", after every other entry.
QString signRequest(Json& params);
QString signRequest(Json& params, qint64 timestamp);
// The text the map form digests (without the constant), for tests and benchmarks.
QByteArray mapSignedText(const Json& params);

// The query form over an encoded path with its query (no host): the text to append to it,
// the separator, "timestamp=", the time, "&sign=" and the digest.
QString signQuery(const QString& encodedPathAndQuery);
QString signQuery(const QString& encodedPathAndQuery, qint64 timestamp);

// The four build-time tag slots "ds1" to "ds4" (all empty in this build), and the digests of
// the slots whose text is not empty (so: none).
std::vector<std::pair<QString, QString>> buildTagSlots();
Json buildTagDigests();

}  // namespace app
