#pragma once
// The session trail `session.json`: the current crumb and route of this session and the
// unclean ends of earlier ones.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class SessionTrail {
 public:
  static SessionTrail& instance();

  // Reads the previous session's trail in `directory` (none: the trail stays off).
  QCoro::Task<> open(std::optional<QString> directory);
  QCoro::Task<> startHeartbeat();
  bool hasDirectory() const { return directory_.has_value(); }

 private:
  std::optional<QString> directory_;
};

}  // namespace app
