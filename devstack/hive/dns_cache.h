// The node's cache of DNS answers: an answer is kept for its lowest TTL (at most an hour) and
// served with its TTLs lowered by its age, so that a name is asked of the session's resolver
// once per TTL instead of once per connection. Thread-safe; bounded in entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenvik::hive {

class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DnsCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  // The cached answer to `query` asked of `server` (with the query's id and aged TTLs), or
  // an empty message.
  std::vector<std::uint8_t> find(const std::string& server, const std::vector<std::uint8_t>& query,
                                 Clock::time_point now = Clock::now());
  // Keeps `answer` when it answers `query` with records; answers without records, failures
  // and TTLs of 0 are not kept.
  void store(const std::string& server, const std::vector<std::uint8_t>& query,
             const std::vector<std::uint8_t>& answer, Clock::time_point now = Clock::now());
  std::size_t size() const;

  static constexpr std::uint32_t kMaxTtl = 3600;

 private:
  struct Entry {
    std::vector<std::uint8_t> answer;
    Clock::time_point stored, expires;
  };
  static std::string key(const std::string& server, const std::vector<std::uint8_t>& query);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace plenvik::hive
