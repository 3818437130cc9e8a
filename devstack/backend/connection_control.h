#pragma once
// The test controls of the connection areas, on the control endpoint beside the others. Every
// change answers {"ok": true, ...}; a bad request 400 with {"error": text}.
//
//   GET  /control/connection  the node servers (ports, pids, probe files), the STUN servers (their
//                             behaviour, request counts and recent requests), the network facts,
//                             the guest settings and counters
//   POST /control/nodes       {"nodes": [...] (the whole list, items as in the configuration),
//                              "update": {id: merge patch | null (removes the node)},
//                              "form": "auto" | "current" | "legacy", "refusal": text,
//                              "stamp": value | "now" (else a change stamps "node_list" now)}
//   POST /control/regions     {"names": {lang: {region: name}}, "merge": bool, "records": {...},
//                              "error": text (both region paths answer HTTP 503), "stamp"}
//   POST /control/node        {"id", "down": bool, "probe": {"answer": {...}, "hold_ms": N,
//                              "close": bool} | null}
//   POST /control/network     {"public_ip", "public_ip6" ("" : the caller's own address),
//                              "isp": {ip | "*": {"isp", "isp_keyword"} | null}, "isp_refusal",
//                              "countries": {ip | "*": code | null}, "ip_info": {ip | "*": {...} |
//                              null}}
//   POST /control/guest       {"refusal": text, "device_limit": N,
//                              "rate_limit": {"requests": N, "window_ms": N}, "forget": true}
//   POST /control/stun        {"server": name or entry, "mode": "answer" | "error" | "foreign_id" |
//                              "no_xor" | "silent", "error_code": N, "times": N, "delay_ms": N}

class QHttpServer;

namespace devstack {

class BackendStack;

void addConnectionControls(QHttpServer& server, BackendStack& stack);

}  // namespace devstack
