#include "state.h"

namespace devstack {

Json BackendState::lastModified() const {
  Json stamps = Json::object();
  if (!configStamp.is_null()) stamps["config"] = configStamp;
  if (!translationStamp.is_null()) stamps["translation"] = translationStamp;
  return stamps;
}

void BackendState::record(const ApiRequest& request, const ApiReply& reply, const Json& extra) {
  Json entry = {{"seq", nextSeq_++},
                {"host", ss(request.host)},
                {"transport", ss(request.transport)},
                {"method", ss(request.method)},
                {"path", ss(request.path)},
                {"cmd", ss(request.cmd)},
                {"target", request.target.toStdString()},
                {"params", request.params},
                {"sign", signStatusName(request.sign)},
                {"status", reply.status}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
  requests_.push_back(std::move(entry));
  // A long-running stack keeps the most recent requests only.
  constexpr size_t kKept = 2000;
  if (requests_.size() > kKept) requests_.erase(requests_.begin(), requests_.begin() + (requests_.size() - kKept));
}

}  // namespace devstack
