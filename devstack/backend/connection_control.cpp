/*
 * Registers the HTTP routes through which tests read and change the node catalogue, the network
 * facts, the guest settings, the node servers and the STUN servers. The catalogue, network and
 * guest handlers write straight into the shared connection state, while the node and STUN handlers
 * reach the running servers through the connection stack. A member left out of a POST body
 * generally leaves its setting alone, except for STUN behaviour, which is replaced whole. Edits to
 * the node list or the regions also move a freshness stamp in the backend state.
 */
#include "connection_control.h"

#include "connection_stack.h"
#include "control_helpers.h"
#include "node_fleet.h"
#include "stack.h"
#include "stun_server.h"

#include <QHostAddress>

#include <algorithm>

namespace devstack {

using namespace control;

namespace {

using Post = QHttpServerRequest::Method;

// Applies {key: value | null} to `table` (null removes the key).
void patchTable(Json& table, const Json& changes) {
  // A table that is null or of another type is replaced by an empty object first, since erasing
  // and assigning by key need an object.
  if (!table.is_object()) table = Json::object();
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    // The patch is one level deep: {"a": 1, "b": 2} changed by {"a": null, "b": 3} becomes {"b":
    // 3}, and a nested object is replaced whole, not merged. Removing a key that is not there does
    // nothing.
    if (it->is_null())
      table.erase(it.key());
    else
      table[it.key()] = *it;
  }
}

// Returns the text in any case and reports a problem only through `error`, which stays untouched
// on success, so several calls can share one string. Text that does not parse has an unknown
// protocol and is refused like an address of the other family. Empty text passes, because it
// stands for the caller's own address.
QString checkedAddress(const Json& body, const char* key,
                       QAbstractSocket::NetworkLayerProtocol family, QString* error) {
  const QString text = textOf(body, key);
  if (!text.isEmpty() && QHostAddress(text).protocol() != family)
    *error = QStringLiteral("%1 is not an address of its family").arg(QLatin1String(key));
  return text;
}

}  // namespace

// The handlers capture the stack, its state and the connection areas by reference, so the stack
// must live as long as the server can still call a route.
void addConnectionControls(QHttpServer& server, BackendStack& stack) {
  BackendState& state = stack.state();
  ConnectionAreas& a = state.connection;

  server.route(
      QStringLiteral("/control/connection"), QHttpServerRequest::Method::Get,
      guarded([&stack, &state, &a](const QHttpServerRequest&) -> QHttpServerResponse {
        Json guests = Json::object();
        for (auto it = a.guestSessionsByDevice.cbegin(); it != a.guestSessionsByDevice.cend(); ++it)
          guests[ss(it.key())] = it.value();
        // The stack's description already holds "stun", "nodes" and "token_file"; the groups below
        // are added beside them, so their names must stay different from these.
        Json out = stack.connection()->describe();
        out["network"] = Json{{"public_ip", ss(a.publicIp)},
                              {"public_ip6", ss(a.publicIp6)},
                              {"isp", a.isp},
                              {"isp_refusal", ss(a.ispRefusal)},
                              {"countries", a.countries},
                              {"ip_info", a.ipInfo}};
        out["guest"] = Json{
            {"refusal", ss(a.guestRefusal)},
            {"device_limit", a.guestDeviceLimit},
            {"rate_limit", {{"requests", a.guestRateRequests}, {"window_ms", a.guestRateWindowMs}}},
            {"sessions_by_device", guests}};
        // Here "nodes" is only the length of the catalogue list; the "nodes" at the top level
        // describes the node servers.
        out["catalogue"] = Json{{"nodes", a.nodes.size()},
                                {"form", ss(a.nodeForm)},
                                {"refusal", ss(a.nodeRefusal)},
                                {"region_error", ss(a.regionRefusal)},
                                {"stamps", state.stamps}};
        return json(out);
      }));

  server.route(
      QStringLiteral("/control/nodes"), Post::Post,
      guarded([&state, &a](const QHttpServerRequest& request) -> QHttpServerResponse {
        const Json body = bodyOf(request);
        if (!body.is_object()) return bad(QStringLiteral("the body must be a JSON object"));
        // Records whether the list itself was edited; a new form or refusal alone does not move
        // the stamp.
        bool changed = false;
        if (body.contains("nodes")) {
          if (!body["nodes"].is_array()) return bad(QStringLiteral("nodes must be a list"));
          // Goes through setNodeList, so the ports of running servers are filled in and the
          // "devstack" members taken out, as for the configured list.
          setNodeList(a, body["nodes"]);
          changed = true;
        }
        // Runs after "nodes", so one request can replace the list and then patch items of the new
        // one.
        if (auto update = body.find("update"); update != body.end()) {
          if (!update->is_object())
            return bad(QStringLiteral("update must be an object of node ids"));
          for (auto it = update->begin(); it != update->end(); ++it) {
            // Searched afresh for each id, because erasing a node invalidates iterators into the
            // array. Items that are no objects may be in the list and are passed over.
            auto node = std::find_if(a.nodes.begin(), a.nodes.end(), [&](const Json& n) {
              return n.is_object() && textOf(n, "id") == qs(it.key());
            });
            if (node == a.nodes.end()) return bad(QStringLiteral("no node ") + qs(it.key()));
            // Null for the id removes the node, while null inside a patch removes just that
            // member: {"n1": null} drops n1, {"n1": {"port": null}} drops only its port. Members
            // the patch does not name stay.
            if (it->is_null())
              a.nodes.erase(node);
            else
              node->merge_patch(*it);
          }
          changed = true;
        }
        if (body.contains("form")) {
          const QString form = textOf(body, "form");
          if (form != QLatin1String("auto") && form != QLatin1String("current") &&
              form != QLatin1String("legacy"))
            return bad(QStringLiteral("form is auto, current or legacy"));
          a.nodeForm = form;
        }
        if (body.contains("refusal")) a.nodeRefusal = textOf(body, "refusal");
        // A given stamp wins over the automatic one and works without any edit, so a test can make
        // the list look old or new. With neither a stamp nor an edit the old value stays.
        if (body.contains("stamp"))
          state.stamps["node_list"] = stampValue(body["stamp"]);
        else if (changed)
          state.stamps["node_list"] = QDateTime::currentMSecsSinceEpoch();
        return json(
            Json{{"ok", true}, {"nodes", a.nodes.size()}, {"stamp", state.stamps["node_list"]}});
      }));

  server.route(QStringLiteral("/control/regions"), Post::Post,
               guarded([&state, &a](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const Json body = bodyOf(request);
                 if (!body.is_object())
                   return bad(QStringLiteral("the body must be a JSON object"));
                 bool changed = false;
                 if (auto names = body.find("names"); names != body.end()) {
                   if (!names->is_object())
                     return bad(QStringLiteral("names must be an object of languages"));
                   // Languages not named here are kept in both modes. With "merge", {"en": {"a":
                   // "A", "b": "B"}} given {"en": {"b": "C"}} keeps "a" and changes "b"; without
                   // it "en" ends up with "b" alone. A language that is new is simply assigned.
                   for (auto it = names->begin(); it != names->end(); ++it) {
                     if (body.value("merge", false) && a.regionNames[it.key()].is_object() &&
                         it->is_object())
                       a.regionNames[it.key()].update(*it);
                     else
                       a.regionNames[it.key()] = *it;
                   }
                   changed = true;
                 }
                 if (auto records = body.find("records"); records != body.end()) {
                   if (!records->is_object())
                     return bad(QStringLiteral("records must be an object of regions"));
                   // Unlike the names, records sent without "merge" replace the whole table, so
                   // regions left out disappear. With "merge" a null removes a region.
                   if (body.value("merge", false))
                     patchTable(a.regionRecords, *records);
                   else
                     a.regionRecords = *records;
                   changed = true;
                 }
                 if (body.contains("error")) a.regionRefusal = textOf(body, "error");
                 if (body.contains("stamp"))
                   state.stamps["node_regions"] = stampValue(body["stamp"]);
                 else if (changed)
                   state.stamps["node_regions"] = QDateTime::currentMSecsSinceEpoch();
                 return json(Json{{"ok", true}, {"stamp", state.stamps["node_regions"]}});
               }));

  server.route(
      QStringLiteral("/control/node"), Post::Post,
      guarded([&stack](const QHttpServerRequest& request) -> QHttpServerResponse {
        const Json body = bodyOf(request);
        if (!body.is_object()) return bad(QStringLiteral("the body must be a JSON object"));
        NodeFleet* fleet = stack.connection()->fleet();
        const QString id = textOf(body, "id");
        // Asks the fleet, not the catalogue: a node that is merely listed, with no server behind
        // it, is refused.
        if (!fleet->has(id)) return bad(QStringLiteral("no node server ") + id);
        QString error;
        // The probe is set before the down state, and a failure returns at once with the fleet's
        // own error text, so "down" is then not tried.
        if (body.contains("probe") && !fleet->setProbe(id, body["probe"], &error))
          return bad(error);
        if (body.contains("down") && !fleet->setDown(id, body.value("down", false), &error))
          return bad(error);
        // Read after the changes, so the answer shows the node's new state.
        Json described;
        for (const Json& n : fleet->describe())
          if (n["id"] == ss(id)) described = n;
        return json(Json{{"ok", true}, {"node", described}});
      }));

  server.route(
      QStringLiteral("/control/network"), Post::Post,
      guarded([&a](const QHttpServerRequest& request) -> QHttpServerResponse {
        const Json body = bodyOf(request);
        if (!body.is_object()) return bad(QStringLiteral("the body must be a JSON object"));
        QString error;
        // Both addresses are checked before the error is looked at; if both are wrong, the answer
        // names "public_ip6", whose message overwrites the first.
        const QString ip4 =
            checkedAddress(body, "public_ip", QAbstractSocket::IPv4Protocol, &error);
        const QString ip6 =
            checkedAddress(body, "public_ip6", QAbstractSocket::IPv6Protocol, &error);
        if (!error.isEmpty()) return bad(error);
        // The last check before the first write: a request refused up to here has changed none of
        // the network facts.
        for (const char* table : {"isp", "countries", "ip_info"})
          if (body.contains(table) && !body[table].is_object())
            return bad(
                QStringLiteral("%1 must be an object of addresses").arg(QLatin1String(table)));
        // An absent member and an empty one both give empty text, so presence is tested again:
        // absent keeps the old address, empty clears it.
        if (body.contains("public_ip")) a.publicIp = ip4;
        if (body.contains("public_ip6")) a.publicIp6 = ip6;
        if (body.contains("isp")) patchTable(a.isp, body["isp"]);
        if (body.contains("isp_refusal")) a.ispRefusal = textOf(body, "isp_refusal");
        if (body.contains("countries")) patchTable(a.countries, body["countries"]);
        if (body.contains("ip_info")) patchTable(a.ipInfo, body["ip_info"]);
        return json(Json{{"ok", true}});
      }));

  server.route(QStringLiteral("/control/guest"), Post::Post,
               guarded([&a](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const Json body = bodyOf(request);
                 if (!body.is_object())
                   return bad(QStringLiteral("the body must be a JSON object"));
                 if (body.contains("refusal")) a.guestRefusal = textOf(body, "refusal");
                 if (body.contains("device_limit"))
                   a.guestDeviceLimit = body["device_limit"].get<int>();
                 if (auto rate = body.find("rate_limit"); rate != body.end()) {
                   // The current value serves as the default, so a request may change the count or
                   // the window alone.
                   a.guestRateRequests = rate->value("requests", a.guestRateRequests);
                   a.guestRateWindowMs = rate->value("window_ms", a.guestRateWindowMs);
                 }
                 // Clears what has been counted for both guest limits and leaves the limits
                 // themselves as they are.
                 if (body.value("forget", false)) {
                   a.guestSessionsByDevice.clear();
                   a.guestRequestsByClient.clear();
                 }
                 return json(Json{{"ok", true}});
               }));

  server.route(QStringLiteral("/control/stun"), Post::Post,
               guarded([&stack](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const Json body = bodyOf(request);
                 if (!body.is_object())
                   return bad(QStringLiteral("the body must be a JSON object"));
                 // The server may be given by its name or by its entry text.
                 StunServer* server = stack.connection()->stunServer(textOf(body, "server"));
                 if (!server)
                   return bad(QStringLiteral("no STUN server ") + textOf(body, "server"));
                 // Starts from the defaults, not from the server's present behaviour, so each
                 // request sets the whole of it: a "delay_ms" from an earlier request is gone
                 // unless it is sent again.
                 StunBehaviour b;
                 b.mode = textOf(body, "mode", b.mode);
                 if (!StunServer::knownMode(b.mode))
                   return bad(QStringLiteral("unknown mode ") + b.mode);
                 b.errorCode = body.value("error_code", b.errorCode);
                 // STUN error codes run from 300 to 699. The range is checked in every mode, not
                 // just in "error".
                 if (b.errorCode < 300 || b.errorCode > 699)
                   return bad(QStringLiteral("error_code is 300 to 699"));
                 b.times = body.value("times", b.times);
                 // A negative delay counts as none.
                 b.delayMs = qMax(0, body.value("delay_ms", 0));
                 // Applied only once every member has passed its check, so a refused request
                 // leaves the server's behaviour alone.
                 server->setBehaviour(b);
                 return json(Json{{"ok", true}, {"server", server->describe()}});
               }));
}

}  // namespace devstack
