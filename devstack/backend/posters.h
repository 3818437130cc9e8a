#pragma once
// The posters' requests: every e-mail of "/api/v3/email/poster" the backend accepted (its fields
// as sent, the account's sign-in name beside them) and the refusal a test armed; the texts of
// "/api/v3/store_credit/poster/update" (each update as received, its refusal and the delays that
// hold its answers back, one per request, so that answers can arrive out of order).

#include "json.h"

#include <QString>

#include <deque>
#include <optional>

namespace devstack {

struct PosterArea {
  Json mails = Json::array();  // one object per accepted mail
  // Set: the next mails are refused with this reason ("" refuses without one).
  std::optional<QString> refusal;
  // The poster-text updates as received: {"account", "cardno", "sender_name", "message"}.
  Json updates = Json::array();
  // Set: the next updates are refused with this reason ("" refuses without one); the card
  // keeps its texts.
  std::optional<QString> updateRefusal;
  // The answer of the next update waits the first of these (milliseconds), then the next.
  std::deque<int> updateDelaysMs;
};

}  // namespace devstack
