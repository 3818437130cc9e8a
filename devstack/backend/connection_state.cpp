/*
 * Fills the connection areas of the backend state from the configuration and answers lookups in
 * their per-address tables. Loading may be repeated: it overwrites the settings and clears
 * refusals and guest counters, while the known node ports and a clock that is already set survive.
 * The node list is built by a function of its own, which relies on those ports being current.
 */
#include "connection_state.h"

#include "state.h"

#include <QDateTime>

namespace devstack {

Json ConnectionAreas::lookup(const Json& table, const QString& ip) {
  if (!table.is_object()) return Json();
  // An entry for the address wins over "*" even when its value is null.
  if (auto it = table.find(ss(ip)); !ip.isEmpty() && it != table.end()) return *it;
  if (auto it = table.find("*"); it != table.end()) return *it;
  return Json();
}

void setNodeList(ConnectionAreas& areas, const Json& items) {
  // Emptied before `items` is read, so `items` must not refer to this same list.
  areas.nodes = Json::array();
  areas.adminOnlyNodes.clear();
  if (!items.is_array()) return;
  // Taken by value, so removing "devstack" leaves the caller's JSON intact.
  for (Json item : items) {
    if (item.is_object()) {
      const Json own = item.value("devstack", Json::object());
      item.erase("devstack");
      const QString id = textOf(item, "id");
      if (own.is_object() && own.value("admin_only", false)) areas.adminOnlyNodes << id;
      if (auto port = item.find("port"); port != item.end()) {
        // With a server on port 4433, "auto" becomes "4433" and 0 becomes 4433; other ports stay
        // as configured.
        const quint16 running = areas.nodePorts.value(id, 0);
        if (port->is_string() && port->get<std::string>() == "auto")
          *port = std::to_string(running);
        else if (port->is_number_integer() && port->get<qint64>() == 0)
          *port = running;
      }
    }
    areas.nodes.push_back(std::move(item));
  }
}

void loadConnectionState(BackendState& state, const Json& config) {
  ConnectionAreas& a = state.connection;
  // Taken once, so both stamps start out equal.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();

  const Json catalogue = config.value("catalogue", Json::object());
  setNodeList(a, catalogue.value("nodes", Json::array()));
  a.nodeForm = QStringLiteral("auto");
  a.nodeRefusal.clear();
  a.regionNames = catalogue.value("region_names", Json::object());
  a.regionRecords = catalogue.value("region_records", Json::object());
  a.regionRefusal.clear();
  state.stamps["node_list"] = now;
  state.stamps["node_regions"] = now;

  const Json network = config.value("network", Json::object());
  a.publicIp = qs(network.value("public_ip", std::string()));
  a.publicIp6 = qs(network.value("public_ip6", std::string()));
  a.isp = network.value("isp", Json::object());
  a.ispRefusal.clear();
  a.countries = network.value("countries", Json::object());
  a.ipInfo = network.value("ip_info", Json::object());

  const Json guest = config.value("guest", Json::object());
  a.guestProofSecret = QByteArray::fromStdString(guest.value("proof_secret", std::string()));
  a.securityVersions.clear();
  for (const Json& v : guest.value("security_versions", Json::array()))
    if (v.is_string()) a.securityVersions << qs(v.get<std::string>());
  a.guestDeviceLimit = guest.value("device_limit", 3);
  const Json rate = guest.value("rate_limit", Json::object());
  a.guestRateRequests = rate.value("requests", 5);
  a.guestRateWindowMs = rate.value("window_ms", qint64(60000));
  a.guestMinutes = guest.value("minutes", qint64(60));
  // The default is 1073741824 bytes (1 GiB). Its qint64 type also makes value() read a configured
  // number as 64 bits.
  a.guestFlowBytes = guest.value("flow", qint64(1) << 30);
  a.guestRefusal.clear();
  a.guestSessionsByDevice.clear();
  a.guestRequestsByClient.clear();
  // Set only when empty, so a clock put in by a test outlives a reload.
  if (!a.now) a.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

}  // namespace devstack
