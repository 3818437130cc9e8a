// A token bucket for byte rates: `delayFor` says how long a sender must wait before it may
// send n more bytes. Pure arithmetic on the times it is given, so it is tested in virtual time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace plenvik::net {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` bytes per second; 0 means no limit. The burst is a tenth of a second's worth, at
  // least 64 KiB, so that one large frame never waits for ever.
  explicit TokenBucket(std::uint64_t rate = 0) { setRate(rate); }

  void setRate(std::uint64_t rate) {
    rate_ = rate;
    burst_ = std::max<double>(65536.0, double(rate) / 10.0);
    tokens_ = burst_;
    started_ = false;
  }
  std::uint64_t rate() const { return rate_; }
  bool limited() const { return rate_ != 0; }

  // Takes n bytes at `now` when the bucket holds them: false (and nothing taken) when they are
  // beyond the rate, for what is dropped rather than delayed.
  bool admit(std::size_t n, Clock::time_point now) {
    if (!rate_) return true;
    refill(now);
    if (tokens_ < double(n)) return false;
    tokens_ -= double(n);
    return true;
  }

  // Takes n bytes at `now` and answers how long the caller must wait before sending them.
  Clock::duration take(std::size_t n, Clock::time_point now) {
    if (!rate_) return Clock::duration::zero();
    refill(now);
    tokens_ -= double(n);
    if (tokens_ >= 0) return Clock::duration::zero();
    const double seconds = -tokens_ / double(rate_);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

 private:
  void refill(Clock::time_point now) {
    if (!started_) {
      last_ = now;
      started_ = true;
      return;
    }
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * double(rate_));
  }

  std::uint64_t rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  bool started_ = false;
  Clock::time_point last_{};
};

}  // namespace plenvik::net
