#pragma once
// The poster e-mails of "/api/v3/email/poster": every mail the backend accepted, with its
// fields as sent (the account's sign-in name beside them), and the refusal a test armed.

#include "json.h"

#include <QString>

#include <optional>

namespace devstack {

struct PosterMailArea {
  Json mails = Json::array();  // one object per accepted mail
  // Set: the next mails are refused with this reason ("" refuses without one).
  std::optional<QString> refusal;
};

}  // namespace devstack
