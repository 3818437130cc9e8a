/*
 * Keeps whole DNS answer messages under a key made of the resolver and the question, and hands out
 * copies fitted to the asking query. Both find and store derive the key from the query, so the two
 * must see the same server text. Expired entries are not cleared by a timer: they go when they are
 * looked up or when room is needed.
 */
#include "dns_cache.h"

#include "../../core/proto/dns.h"

#include <algorithm>

namespace plenvik::hive {

std::string DnsCache::key(const std::string& server, const std::vector<std::uint8_t>& query) {
  const auto q = net::parseDnsQuestion(query);
  if (!q) return {};
  // The recursion-desired and checking-disabled bits change the answer; the id does not.
  const std::uint8_t flags =
      query.size() > 3 ? std::uint8_t((query[2] & 0x01) | (query[3] & 0x10)) : 0;
  // An A query of class IN with recursion desired ends in "1/1/1"; with checking disabled as well,
  // in "1/1/17".
  return server + '\n' + q->name + '\n' + std::to_string(q->type) + '/' + std::to_string(q->klass) +
         '/' + std::to_string(flags);
}

std::vector<std::uint8_t> DnsCache::find(const std::string& server,
                                         const std::vector<std::uint8_t>& query,
                                         Clock::time_point now) {
  const std::string k = key(server, query);
  if (k.empty()) return {};
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(k);
  if (it == entries_.end()) return {};
  if (now >= it->second.expires) {
    entries_.erase(it);
    return {};
  }
  // A copy is changed, as the entry must keep its original TTLs: the age is counted from `stored`
  // each time.
  std::vector<std::uint8_t> answer = it->second.answer;
  net::setDnsId(answer, net::dnsId(query));
  net::dnsAgeTtls(
      answer,
      std::uint32_t(
          std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count()));
  return answer;
}

void DnsCache::store(const std::string& server, const std::vector<std::uint8_t>& query,
                     const std::vector<std::uint8_t>& answer, Clock::time_point now) {
  const auto ttl = net::dnsAnswerTtl(answer);
  const auto asked = net::parseDnsQuestion(query);
  const auto answered = net::parseDnsQuestion(answer);
  // The answer has to repeat the question, or a reply to something else would be served under this
  // key.
  if (!ttl || *ttl == 0 || !asked || !answered || asked->name != answered->name ||
      asked->type != answered->type || asked->klass != answered->klass)
    return;
  const std::string k = key(server, query);
  std::lock_guard lock(mutex_);
  // Replacing a known key needs no room. For a new one the expired entries go first; if that frees
  // nothing, the entry that comes first in hash order goes, which need not be the oldest.
  if (entries_.size() >= capacity_ && !entries_.count(k)) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
    if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  }
  // A TTL of 86400 is kept for 3600 seconds, one of 60 for 60.
  entries_[k] = Entry{answer, now, now + std::chrono::seconds(std::min(*ttl, kMaxTtl))};
}

std::size_t DnsCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace plenvik::hive
