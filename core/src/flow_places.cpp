/*
 * Spreads flows over sessions by keeping a count of open flows per session in step with a table
 * keyed by flow hash. Each packet goes through place(), which sweeps at most once a second, finds
 * or adds the flow, and moves the count when it opens or closes.
 */
#include "flow_places.h"

#include "../proto/offload.h"

namespace plenvik::core {

FlowPlaces::FlowPlaces(unsigned places) : open_(places ? places : 1, 0) {}

unsigned FlowPlaces::emptiest() const {
  unsigned best = 0;
  for (unsigned i = 1; i < open_.size(); ++i)
    if (open_[i] < open_[best]) best = i;
  return best;
}

void FlowPlaces::sweep(Clock::time_point now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    const Flow& f = it->second;
    if (now - f.seen < (f.open ? Clock::duration(kIdle) : Clock::duration(kLinger))) {
      ++it;
      continue;
    }
    // A closed flow gave its count back at its FIN or RST.
    if (f.open) --open_[f.place];
    it = flows_.erase(it);
  }
}

unsigned FlowPlaces::place(const std::uint8_t* ip, std::size_t n, Clock::time_point now) {
  if (now >= nextSweep_) {
    sweep(now);
    nextSweep_ = now + std::chrono::seconds(1);
  }
  const std::uint32_t key = net::flowHash(ip, n);
  const std::uint8_t flags = net::tcpFlags(ip, n);
  const bool ends = flags & (net::kTcpFin | net::kTcpRst);
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    // A full table stores and counts nothing new; key 10 with 4 sessions gives 2.
    if (flows_.size() >= kMaxFlows) return unsigned(key % open_.size());
    const unsigned at = emptiest();
    // A flow first seen by its FIN or RST is stored closed and uncounted.
    flows_.emplace(key, Flow{at, !ends, now});
    if (!ends) ++open_[at];
    return at;
  }
  Flow& f = it->second;
  f.seen = now;
  if (!f.open && (flags & (net::kTcpSyn | net::kTcpAck)) == net::kTcpSyn) {
    // A connection opened again on a closed flow's addresses: a new flow.
    f.place = emptiest();
    f.open = true;
    ++open_[f.place];
  } else if (f.open && ends) {
    f.open = false;
    --open_[f.place];
  }
  return f.place;
}

}  // namespace plenvik::core
