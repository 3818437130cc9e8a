#pragma once
// What a backend call hands back: a result map holding "data" or "error", the failure object
// of a transport failure (which JSON cannot hold) and, for a failure found in a received
// answer, the HTTP response it came in.

#include "app/core/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <exception>
#include <optional>
#include <string_view>

namespace app {

// One HTTP answer as it was received.
struct HttpResponse {
  int statusCode = 0;
  QString reasonPhrase;
  QList<QPair<QByteArray, QByteArray>> headers;  // names as received, in order
  QByteArray body;

  // The first header of that name (compared without letter case), empty when absent.
  QByteArray header(const QByteArray& name) const;
};

// An error map: its entries, and the failure object under "raw".
struct ErrorMap {
  Json fields = Json::object();
  std::exception_ptr raw;

  bool has(const char* key) const { return fields.contains(key); }
  // The text of an entry; none when absent or null.
  std::optional<QString> text(const char* key) const;
};

class ApiResult {
 public:
  ApiResult() = default;
  explicit ApiResult(Json value) : value_(std::move(value)) {}

  static ApiResult success(Json data);
  static ApiResult failure(ErrorMap error);

  // The map itself: {"data": ...} or {"error": {...}} (the server's whole answer for a server
  // error object).
  const Json& value() const { return value_; }
  Json& value() { return value_; }

  bool isError() const { return value_.is_object() && value_.contains("error"); }
  // "data", null when absent.
  const Json& data() const;
  // "data" moved out of the result (null when absent), for a caller that keeps a large answer
  // without copying it; data() is null afterwards.
  Json takeData();
  // The error map (entries and failure object); empty entries for a success.
  ErrorMap error() const;

  // The failure object of a transport failure ("raw" of the error map).
  std::exception_ptr raw;
  // Present when the failure was found in a received answer; the response is none for an
  // answer over the socket transport.
  bool hasRawResponse = false;
  std::optional<HttpResponse> rawResponse;

  // The UTF-8 text a successful answer was read from (empty when it came otherwise), and
  // whether "data" is that whole answer (one without a "data" member of its own).
  QByteArray answerText;
  bool dataIsWholeAnswer = false;
  // The text of the member `key` of "data" exactly as the answer has it (parsing it gives
  // data()[key]), so that a large member can be kept as it came instead of printed again;
  // none when the result was not read from a text or "data" has no such member.
  std::optional<std::string_view> dataMemberText(std::string_view key) const;

 private:
  Json value_ = Json::object();
};

}  // namespace app
