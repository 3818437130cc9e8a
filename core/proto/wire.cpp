/*
 * Turns frame headers, integers, nonces and the two hello messages into bytes or JSON, and most of
 * them back. Integers travel big-endian, and the header helpers and the length prefix are built on
 * the same 32-bit pair. A hello or its reply goes through toJson, then gets its length in front.
 * Parsing starts from JSON that is already decoded and gives either a whole message or nothing. No
 * state is kept between calls.
 */
#include "wire.h"

#include <cstring>

namespace plenvik::net {

void putU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = std::uint8_t(v >> 24);
  out[1] = std::uint8_t(v >> 16);
  out[2] = std::uint8_t(v >> 8);
  out[3] = std::uint8_t(v);
}

std::uint32_t getU32(const std::uint8_t* in) {
  // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
  // overflow into the sign bit.
  return (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) | (std::uint32_t(in[2]) << 8) |
         in[3];
}

void putU64(std::uint8_t* out, std::uint64_t v) {
  putU32(out, std::uint32_t(v >> 32));
  putU32(out + 4, std::uint32_t(v));
}

std::uint64_t getU64(const std::uint8_t* in) {
  return std::uint64_t(getU32(in)) << 32 | getU32(in + 4);
}

// XORs the big-endian counter into the last 8 of the 12 bytes, so one base gives a different nonce
// for each n. With n = 0x0102, out[11] is XORed with 0x02 and out[10] with 0x01.
void sealNonce(std::uint8_t* out, const std::uint8_t* base, std::uint64_t n) {
  std::memcpy(out, base, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= std::uint8_t(n >> (8 * i));
}

// Fills nine bytes: type at 0, id at 1 to 4, length at 5 to 8.
void putHeader(std::uint8_t* out, Frame type, std::uint32_t id, std::uint32_t length) {
  out[0] = std::uint8_t(type);
  putU32(out + 1, id);
  putU32(out + 5, length);
}

FrameHeader getHeader(const std::uint8_t* in) {
  return FrameHeader{Frame(in[0]), getU32(in + 1), getU32(in + 5)};
}

nlohmann::ordered_json Hello::toJson() const {
  return nlohmann::ordered_json{{"app", app},
                                {"token", token},
                                {"uid", uid},
                                {"device", device},
                                {"version", version},
                                {"packets", packets},
                                {"ipv6", ipv6},
                                {"dns", dnsServer},
                                {"uploadLimit", uploadLimit},
                                {"downloadLimit", downloadLimit},
                                {"group", group},
                                {"offload", offload},
                                {"sealed", sealed},
                                {"datagrams", datagrams}};
}

namespace {

// An absent key succeeds and leaves `out` at its default, so a peer may omit fields. A present key
// of another type fails, null included; numbers must be unsigned integers, so -1 and 3.0 are
// refused.
template <typename T>
bool take(const nlohmann::json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_unsigned()) return false;
  }
  out = it->get<T>();
  return true;
}

std::vector<std::uint8_t> lengthPrefixed(const std::string& text, bool magic) {
  const std::size_t head = magic ? 8 : 4;
  std::vector<std::uint8_t> out(head + text.size());
  if (magic) std::memcpy(out.data(), kMagic, 4);
  // The length counts the text alone and sits just before it: "{}" without magic becomes 00 00 00
  // 02 7b 7d.
  putU32(out.data() + head - 4, std::uint32_t(text.size()));
  if (!text.empty()) std::memcpy(out.data() + head, text.data(), text.size());
  return out;
}

}  // namespace

std::optional<Hello> Hello::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Hello h;
  // The first bad field ends the chain and the half-filled Hello is dropped. Unknown keys are
  // ignored.
  if (take(j, "app", h.app) && take(j, "token", h.token) && take(j, "uid", h.uid) &&
      take(j, "device", h.device) && take(j, "version", h.version) &&
      take(j, "packets", h.packets) && take(j, "ipv6", h.ipv6) && take(j, "dns", h.dnsServer) &&
      take(j, "uploadLimit", h.uploadLimit) && take(j, "downloadLimit", h.downloadLimit) &&
      take(j, "group", h.group) && take(j, "offload", h.offload) && take(j, "sealed", h.sealed) &&
      take(j, "datagrams", h.datagrams) && h.group.size() <= 64)
    return h;
  return std::nullopt;
}

nlohmann::ordered_json HelloReply::toJson() const {
  nlohmann::ordered_json j{{"ok", ok}};
  if (!error.empty()) j["error"] = error;
  j["node"] = node;
  j["uploadLimit"] = uploadLimit;
  j["downloadLimit"] = downloadLimit;
  j["offload"] = offload;
  // False or zero is left out here.
  if (sealed) j["sealed"] = true;
  if (datagramPort) j["datagramPort"] = datagramPort;
  return j;
}

std::optional<HelloReply> HelloReply::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  HelloReply r;
  if (take(j, "ok", r.ok) && take(j, "error", r.error) && take(j, "node", r.node) &&
      take(j, "uploadLimit", r.uploadLimit) && take(j, "downloadLimit", r.downloadLimit) &&
      take(j, "offload", r.offload) && take(j, "sealed", r.sealed) &&
      take(j, "datagramPort", r.datagramPort))
    return r;
  return std::nullopt;
}

// dump() throws if a string field is not valid UTF-8.
std::vector<std::uint8_t> encodeHello(const Hello& h) {
  return lengthPrefixed(h.toJson().dump(), true);
}
std::vector<std::uint8_t> encodeReply(const HelloReply& r) {
  return lengthPrefixed(r.toJson().dump(), false);
}

}  // namespace plenvik::net
