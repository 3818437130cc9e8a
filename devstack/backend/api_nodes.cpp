// The node catalogue: the node list ("/api/v3/node/get" and the legacy dispatcher's
// "cmd=nodev2"), the region names of one language ("/api/v3/node/region", legacy
// "/api/all/node_region") and the region records with their weights
// ("/api/v3/node/region/miscellaneous", legacy "/api/all/node_region/miscellaneous").
//
// Who may see what follows from the token alone: nodes marked admin-only are listed only for a
// token whose account has the role "admin"; what the request says of the user ("utype", "-admin"
// included) changes nothing. A token the backend never issued (or revoked) is refused as the
// user calls refuse it ("invalid token", "invalid user").

#include "routes.h"

namespace devstack {

namespace {

QString nodeType(const Json& node) {
  const QString mode = textOf(node, "mode");
  return mode.isEmpty() ? textOf(node, "type") : mode;
}

ApiReply nodeList(BackendState& state, const ApiRequest& request, bool legacyPath) {
  const ConnectionAreas& a = state.connection;
  if (!a.nodeRefusal.isEmpty()) return ApiReply::refusal(a.nodeRefusal);
  // Before sign-in the list comes without a token; a token that was sent must be valid.
  const QString token = textOf(request.params, "token");
  bool admin = false;
  if (!token.isEmpty()) {
    const Session s = state.accounts.resolve(token);
    if (!s.account) return ApiReply::refusal(s.refusal);
    admin = s.account->roles.contains(QStringLiteral("admin"));
  }

  Json visible = Json::array();
  for (const Json& node : a.nodes)
    if (admin || !node.is_object() || !a.adminOnlyNodes.contains(textOf(node, "id")))
      visible.push_back(node);

  const bool legacy = a.nodeForm == QLatin1String("legacy") ||
                      (a.nodeForm != QLatin1String("current") && legacyPath);
  if (!legacy) return ApiReply::ok(Json{{"status", "ok"}, {"node_list", visible}});
  // The legacy form groups the nodes by type; a member that is no list is part of that form too.
  Json groups = Json::object();
  for (const Json& node : visible) {
    QString group = node.is_object() ? nodeType(node) : QString();
    if (group.isEmpty()) group = QStringLiteral("other");
    Json& list = groups[ss(group)];
    if (!list.is_array()) list = Json::array();
    list.push_back(node);
  }
  groups["notice"] = "grouped by node type";
  return ApiReply::ok(Json{{"status", "ok"}, {"node", groups}});
}

ApiReply regionNames(const BackendState& state, const ApiRequest& request) {
  const ConnectionAreas& a = state.connection;
  if (!a.regionRefusal.isEmpty()) return ApiReply::failure(503, a.regionRefusal);
  const std::string lang = ss(textOf(request.params, "lang", QStringLiteral("en")));
  // A language without names of its own gets the English ones.
  for (const std::string& l : {lang, std::string("en")})
    if (auto it = a.regionNames.find(l); it != a.regionNames.end() && it->is_object())
      return ApiReply::ok(*it);
  return ApiReply::ok(Json::object());
}

ApiReply regionRecords(const BackendState& state) {
  const ConnectionAreas& a = state.connection;
  if (!a.regionRefusal.isEmpty()) return ApiReply::failure(503, a.regionRefusal);
  return ApiReply::ok(a.regionRecords.is_object() ? a.regionRecords : Json::object());
}

}  // namespace

void addNodeRoutes(Router& router, BackendState& state) {
  router.add(QStringLiteral("/api/v3/node/get"),
             [&state](const ApiRequest& r) { return nodeList(state, r, false); });
  router.add(QStringLiteral("/light/dispatch/v2?cmd=nodev2"),
             [&state](const ApiRequest& r) { return nodeList(state, r, true); });
  for (const char* path : {"/api/v3/node/region", "/api/all/node_region"})
    router.add(QString::fromLatin1(path),
               [&state](const ApiRequest& r) { return regionNames(state, r); });
  for (const char* path :
       {"/api/v3/node/region/miscellaneous", "/api/all/node_region/miscellaneous"})
    router.add(QString::fromLatin1(path),
               [&state](const ApiRequest&) { return regionRecords(state); });
}

}  // namespace devstack
