// Which of the tunnel's sessions each flow of packets from the device goes through. A flow keeps
// its session while its packets come (its order is kept); a new flow takes the session that
// carries the fewest open flows, the first of equals. So while few flows are open the new ones
// meet the sessions, and the loops on both sides, that are running anyway, rather than one a
// hash picks, idle since long: waking those was most of what the tunnel added to a new
// connection. Many flows still spread evenly. A TCP flow is open until its FIN or RST (a new
// SYN opens it again); any flow is forgotten after kIdle without a packet, and a closed one
// after kLinger. Used on the device's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace plenvik::core {

class FlowPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kIdle{30}, kLinger{2};
  // Beyond this many flows known, new ones go by their hash.
  static constexpr std::size_t kMaxFlows = std::size_t(1) << 16;

  explicit FlowPlaces(unsigned places);
  // The session (0 … places - 1) of the IP packet's flow.
  unsigned place(const std::uint8_t* ip, std::size_t n, Clock::time_point now);
  std::size_t openFlows(unsigned place) const { return open_[place]; }
  std::size_t flowsKnown() const { return flows_.size(); }

 private:
  struct Flow {
    unsigned place = 0;
    bool open = true;
    Clock::time_point seen{};
  };
  unsigned emptiest() const;
  void sweep(Clock::time_point now);

  std::unordered_map<std::uint32_t, Flow> flows_;
  std::vector<std::size_t> open_;
  Clock::time_point nextSweep_{};
};

}  // namespace plenvik::core
