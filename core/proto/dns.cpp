/*
 * Parses, edits and builds DNS messages held as byte vectors. Reading rests on two helpers: one
 * decodes a name and reports where it ends, the other walks the records after the questions and
 * hands out offsets into the message, so callers read or patch fields in place. Answers start from
 * the query's own header and question, then get records appended and the count filled in. No state
 * is kept between calls.
 */
#include "dns.h"

#include <cctype>

namespace plenvik::net {
namespace {

// Does no bounds check: the caller must know that `at + 1` lies inside the message.
std::uint16_t u16(const std::vector<std::uint8_t>& m, std::size_t at) {
  return std::uint16_t((m[at] << 8) | m[at + 1]);
}

void put16(std::vector<std::uint8_t>& m, std::uint16_t v) {
  m.push_back(std::uint8_t(v >> 8));
  m.push_back(std::uint8_t(v));
}

// Reads a (possibly compressed) name at `at`; `end` is set to the first byte after it.
std::optional<std::string> readName(const std::vector<std::uint8_t>& m, std::size_t at,
                                    std::size_t& end) {
  std::string name;
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    const std::uint8_t len = m[at];
    if ((len & 0xC0) == 0xC0) {
      // A pointer may lead back to itself or to an earlier pointer; the limit of 16 hops ends such
      // a loop.
      if (at + 1 >= m.size() || ++hops > 16) return std::nullopt;
      // Only the first pointer sets `end`: in the record the name stops right after those two
      // bytes, wherever the rest of it is read from.
      if (!jumped) end = at + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
      // byte after the header.
      at = std::size_t((len & 0x3F) << 8 | m[at + 1]);
      continue;
    }
    // The prefixes 01 and 10 are neither a length nor a pointer. Past this line `len` is at most
    // 63.
    if (len & 0xC0) return std::nullopt;
    if (len == 0) {
      if (!jumped) end = at + 1;
      return name;
    }
    if (at + 1 + len > m.size() || name.size() + len > 255) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) name.push_back(char(std::tolower(m[at + 1 + i])));
    at += 1 + len;
  }
}

// Where the question's type and class end, or 0 unless the message has exactly one question that
// parses. 0 cannot be a real end, since the header alone takes 12 bytes.
std::size_t questionEnd(const std::vector<std::uint8_t>& m) {
  std::size_t end = 0;
  if (m.size() < 12 || u16(m, 4) != 1 || !readName(m, 12, end) || end + 4 > m.size()) return 0;
  return end + 4;
}

constexpr std::uint16_t kDnsOpt = 41;

// Holds offsets, not data, so it is of use only with the message it was read from.
struct Record {
  std::uint16_t type;
  std::size_t ttlAt, dataAt, dataLength;
  bool answer;  // of the answer section
};

// Calls `f(record)` for every record of the answer, authority and additional sections, in
// order; false when the message does not parse (after the records before the fault).
template <typename F>
bool forEachRecord(const std::vector<std::uint8_t>& m, F f) {
  if (m.size() < 12) return false;
  const unsigned questions = u16(m, 4);
  // Added up as unsigned, since three 16-bit counts can exceed 65535.
  const unsigned records = unsigned(u16(m, 6)) + u16(m, 8) + u16(m, 10);
  std::size_t at = 12;
  for (unsigned i = 0; i < questions; ++i) {
    std::size_t end = 0;
    if (!readName(m, at, end) || end + 4 > m.size()) return false;
    at = end + 4;
  }
  for (unsigned i = 0; i < records; ++i) {
    std::size_t end = 0;
    // Ten fixed bytes follow the name: type (2), class (2), TTL (4) and data length (2). Hence the
    // TTL at `end + 4` and the length at `end + 8`.
    if (!readName(m, at, end) || end + 10 > m.size()) return false;
    const std::size_t data = end + 10;
    const std::uint16_t len = u16(m, end + 8);
    if (data + len > m.size()) return false;
    // Answer records come first, so an index below the answer count marks one.
    f(Record{u16(m, end), end + 4, data, len, i < u16(m, 6)});
    at = data + len;
  }
  return true;
}

std::uint32_t u32(const std::vector<std::uint8_t>& m, std::size_t at) {
  return std::uint32_t(u16(m, at)) << 16 | u16(m, at + 2);
}

}  // namespace

std::optional<std::uint32_t> dnsAnswerTtl(const std::vector<std::uint8_t>& m) {
  // The low four bits of byte 3 are the response code; anything but 0 is a failure.
  if (m.size() < 12 || (m[3] & 0x0F) != 0 || u16(m, 6) == 0) return std::nullopt;
  std::optional<std::uint32_t> lowest;
  const bool ok = forEachRecord(m, [&](const Record& r) {
    // An OPT record keeps flags where others have their TTL, so it must not count as a lifetime.
    if (!r.answer || r.type == kDnsOpt) return;
    const std::uint32_t ttl = u32(m, r.ttlAt);
    if (!lowest || ttl < *lowest) lowest = ttl;
  });
  if (!ok) return std::nullopt;
  return lowest;
}

// A message that breaks off midway still has the records before the fault aged.
void dnsAgeTtls(std::vector<std::uint8_t>& m, std::uint32_t seconds) {
  std::vector<std::size_t> at;
  forEachRecord(m, [&](const Record& r) {
    if (r.type != kDnsOpt) at.push_back(r.ttlAt);
  });
  for (const std::size_t i : at) {
    const std::uint32_t ttl = u32(m, i);
    // Compared first because the subtraction is unsigned: a TTL of 30 aged by 45 becomes 0 instead
    // of wrapping to a huge value.
    const std::uint32_t left = ttl > seconds ? ttl - seconds : 0;
    m[i] = std::uint8_t(left >> 24);
    m[i + 1] = std::uint8_t(left >> 16);
    m[i + 2] = std::uint8_t(left >> 8);
    m[i + 3] = std::uint8_t(left);
  }
}

// A message too short for an id gives 0, which is also a possible id.
std::uint16_t dnsId(const std::vector<std::uint8_t>& msg) {
  return msg.size() >= 2 ? u16(msg, 0) : 0;
}

void setDnsId(std::vector<std::uint8_t>& msg, std::uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = std::uint8_t(id >> 8);
  msg[1] = std::uint8_t(id);
}

std::optional<DnsQuestion> parseDnsQuestion(const std::vector<std::uint8_t>& m) {
  if (m.size() < 12 || u16(m, 4) != 1) return std::nullopt;
  std::size_t end = 0;
  auto name = readName(m, 12, end);
  if (!name || end + 4 > m.size()) return std::nullopt;
  DnsQuestion q;
  q.id = u16(m, 0);
  q.name = *name;
  q.type = u16(m, end);
  q.klass = u16(m, end + 2);
  return q;
}

std::vector<std::uint8_t> dnsEmptyAnswer(const std::vector<std::uint8_t>& query,
                                         std::uint8_t rcode) {
  const std::size_t qend = questionEnd(query);
  std::vector<std::uint8_t> out(
      query.begin(),
      query.begin() + std::ptrdiff_t(qend ? qend : std::min<std::size_t>(12, query.size())));
  // A query shorter than a header is padded with zeros, so the writes below stay in range.
  out.resize(std::max<std::size_t>(out.size(), 12));
  // The mask also clears the truncation and authoritative bits.
  out[2] = std::uint8_t(0x80 | (query.size() > 2 ? (query[2] & 0x79) : 0));  // QR, opcode, RD
  out[3] = std::uint8_t(0x80 | (rcode & 0x0F));                              // RA
  out[4] = 0;
  out[5] = qend ? 1 : 0;
  // Records after the question, such as the query's OPT, were not copied, so their counts must go
  // too.
  for (int i = 6; i < 12; ++i) out[std::size_t(i)] = 0;
  return out;
}

std::vector<asio::ip::address> dnsAnswerAddresses(const std::vector<std::uint8_t>& m) {
  std::vector<asio::ip::address> out;
  forEachRecord(m, [&](const Record& r) {
    const auto data = m.begin() + std::ptrdiff_t(r.dataAt);
    if (!r.answer) return;
    // The length check keeps the copy inside the record; one with another length is skipped.
    if (r.type == kDnsA && r.dataLength == 4) {
      asio::ip::address_v4::bytes_type b{};
      std::copy(data, data + 4, b.begin());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (r.type == kDnsAAAA && r.dataLength == 16) {
      asio::ip::address_v6::bytes_type b{};
      std::copy(data, data + 16, b.begin());
      out.emplace_back(asio::ip::address_v6(b));
    }
  });
  return out;
}

std::vector<std::uint8_t> dnsBuildQuery(const std::string& name, std::uint16_t type,
                                        std::uint16_t id) {
  std::vector<std::uint8_t> m;
  put16(m, id);
  put16(m, 0x0100);  // recursion desired
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  std::size_t start = 0;
  // Empty labels are skipped, so a final dot changes nothing: "a.bc" and "a.bc." both become 1 a 2
  // b c 0.
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const std::string label =
        name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!label.empty()) {
      // Above 63 the length byte would run into the pointer prefix bits.
      m.push_back(std::uint8_t(std::min<std::size_t>(label.size(), 63)));
      m.insert(m.end(), label.begin(),
               label.begin() + std::ptrdiff_t(std::min<std::size_t>(label.size(), 63)));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  m.push_back(0);
  put16(m, type);
  put16(m, 1);
  return m;
}

std::vector<std::uint8_t> dnsBuildAnswer(const std::vector<std::uint8_t>& query,
                                         const std::vector<asio::ip::address>& addresses,
                                         std::uint32_t ttl) {
  auto q = parseDnsQuestion(query);
  std::vector<std::uint8_t> out = dnsEmptyAnswer(query, q ? 0 : 1);
  if (!q) return out;
  out[2] |= 0x04;  // authoritative
  unsigned count = 0;
  for (const auto& a : addresses) {
    // When no address is of the asked family, the result is a successful answer without records.
    if (!((q->type == kDnsA && a.is_v4()) || (q->type == kDnsAAAA && a.is_v6()))) continue;
    // Offset 12 is right because the question was copied directly behind the header.
    put16(out, 0xC00C);  // the name of the question
    put16(out, q->type);
    put16(out, 1);
    put16(out, std::uint16_t(ttl >> 16));
    put16(out, std::uint16_t(ttl));
    if (a.is_v4()) {
      put16(out, 4);
      const auto b = a.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      put16(out, 16);
      const auto b = a.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    ++count;
  }
  out[6] = std::uint8_t(count >> 8);
  out[7] = std::uint8_t(count);
  return out;
}

}  // namespace plenvik::net
