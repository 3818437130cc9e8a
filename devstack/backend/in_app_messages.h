#pragma once
// The in-app messages that "/api/v3/in-app-message/get" answers: a list per account (by its
// sign-in name) and one for guests (no token, or one that names no account), each a list of
// server items as the client receives them. A refusal text, when set, is answered instead.

#include "json.h"

#include <QString>

namespace devstack {

struct InAppMessageArea {
  Json guest = Json::array();
  Json accounts = Json::object();  // sign-in name -> items
  QString refusal;                 // "": the lists are answered

  // Sets the area from backend.json's "in_app_messages" (or the control's body); throws
  // std::invalid_argument naming what is wrong.
  void configure(const Json& config);
};

}  // namespace devstack
