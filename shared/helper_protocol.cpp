/*
 * Carries each ZELTHelperProtocol call over XPC as a selector plus a JSON array, with one Method
 * constant describing both directions. On the client, RemoteHelper passes its arguments to invoke,
 * which encodes them and later decodes the reply array into the completion. On the server,
 * exportHelper looks the selector up in a map built from table and runs serve, which decodes the
 * arguments, calls the object and encodes what its completion receives. The toWire and fromWire
 * overloads must therefore stay mirror images, type by type.
 */
#include "helper_protocol.h"

#include <tuple>
#include <unordered_map>
#include <utility>

namespace shared {

namespace {

using platform::xpc::Error;
using platform::xpc::Json;
using platform::xpc::RemoteProxy;
using platform::xpc::Reply;

// ---- values on the wire

Json toWire(const std::string& v) { return v; }
// A string literal passed to toWire would land here rather than in the std::string overload,
// because pointer to bool is a standard conversion and wins overload resolution.
Json toWire(bool v) { return v; }
Json toWire(std::int32_t v) { return v; }
Json toWire(const StringMap& v) {
  Json j = Json::object();
  for (const auto& [k, s] : v) j[k] = s;
  return j;
}
// An absent text travels as null and an empty one as "", so the receiver can tell them apart.
Json toWire(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json toWire(const std::optional<HelperError>& v) { return v ? v->toJson() : Json(nullptr); }

bool fromWire(const Json& j, std::string& v) {
  if (!j.is_string()) return false;
  v = j.get<std::string>();
  return true;
}
bool fromWire(const Json& j, bool& v) {
  if (!j.is_boolean()) return false;
  v = j.get<bool>();
  return true;
}
bool fromWire(const Json& j, std::int32_t& v) {
  if (!j.is_number_integer()) return false;
  const auto n = j.get<std::int64_t>();
  // The value is read as 64 bits first so that an oversized number is refused instead of wrapped:
  // 2147483647 passes, 2147483648 returns false.
  if (n < INT32_MIN || n > INT32_MAX) return false;
  v = static_cast<std::int32_t>(n);
  return true;
}
// One non-string value rejects the whole map. The entries copied before it stay in v, so a caller
// must not use v after false.
bool fromWire(const Json& j, StringMap& v) {
  if (!j.is_object()) return false;
  v.clear();
  for (const auto& [k, s] : j.items()) {
    if (!s.is_string()) return false;
    v[k] = s.get<std::string>();
  }
  return true;
}
// Null counts as a successful read of "no value"; a kind other than null or string is still an
// error.
bool fromWire(const Json& j, std::optional<std::string>& v) {
  if (j.is_null()) {
    v.reset();
    return true;
  }
  std::string s;
  if (!fromWire(j, s)) return false;
  v = std::move(s);
  return true;
}
bool fromWire(const Json& j, std::optional<HelperError>& v) {
  if (j.is_null()) {
    v.reset();
    return true;
  }
  HelperError e;
  if (!Error::fromJson(j, e)) return false;
  v = std::move(e);
  return true;
}

template <class Tuple, std::size_t... I>
bool decodeAll(const Json& array, Tuple& values, std::index_sequence<I...>) {
  // The count must match exactly, since positions are the sole link between values and parameters.
  // A method without arguments still needs an empty array, for which the fold below is true.
  if (!array.is_array() || array.size() != sizeof...(I)) return false;
  return (fromWire(array[I], std::get<I>(values)) && ...);
}

// ---- one method: its selector, its arguments and its reply values

template <class Args, class Results>
struct Method;

// Splits the two tuples into packs, so that one constant fixes the parameter types, the
// completion's signature and both codecs. A member whose signature differs from the tuples does
// not compile, but nothing ties the selector text to the member.
template <class... A, class... R>
struct Method<std::tuple<A...>, std::tuple<R...>> {
  using Completion = std::function<void(R...)>;
  const char* selector;
  void (ZELTHelperProtocol::*member)(A..., Completion);

  // Decodes everything before touching the object, so a bad argument list ends in reply.fail and
  // no call is made.
  void serve(ZELTHelperProtocol& object, const Json& arguments, Reply reply) const {
    std::tuple<std::decay_t<A>...> values;
    if (!decodeAll(arguments, values, std::index_sequence_for<A...>{})) {
      reply.fail(Error::make(platform::xpc::UnknownMethod,
                             std::string("wrong arguments for ") + selector));
      return;
    }
    // The completion holds its own copy of reply, so the object may keep it and answer after serve
    // has returned.
    Completion completion = [reply](R... results) { reply(Json::array({toWire(results)...})); };
    std::apply([&](auto&... v) { (object.*member)(std::move(v)..., std::move(completion)); },
               values);
  }

  // Encodes the arguments before the call is made, so the references need not outlive invoke. When
  // a reply arrives, either the completion or the error handler runs, not both.
  void invoke(const RemoteProxy& proxy, Completion completion,
              const std::decay_t<A>&... arguments) const {
    // Fetched now and captured, so that a reply that fails to decode reaches the same handler the
    // proxy was given.
    auto onError = proxy.errorHandler();
    proxy.call(selector, Json::array({toWire(arguments)...}),
               [completion = std::move(completion), onError, name = selector](Json values) {
                 std::tuple<std::decay_t<R>...> results;
                 if (!decodeAll(values, results, std::index_sequence_for<R...>{})) {
                   if (onError)
                     onError(Error::make(platform::xpc::ReplyInvalid,
                                         std::string("wrong reply for ") + name));
                   return;
                 }
                 // An empty completion is allowed; the reply is then checked and dropped.
                 if (completion)
                   std::apply([&](auto&... r) { completion(std::move(r)...); }, results);
               });
  }
};

using S = std::string;
// These constants must stay at namespace scope, because table keeps references to them. Both
// directions read the selector from here, so changing one changes the wire name for client and
// server together.
const Method<std::tuple<>, std::tuple<>> kExit{"exitHelperWithCompletion:",
                                               &ZELTHelperProtocol::exitHelperWithCompletion};
const Method<std::tuple<>, std::tuple<bool>> kResetDns{"resetDNSWithCompletion:",
                                                       &ZELTHelperProtocol::resetDNSWithCompletion};
const Method<std::tuple<>, std::tuple<S, S>> kVersion{
    "getVersionWithCompletion:", &ZELTHelperProtocol::getVersionWithCompletion};
const Method<std::tuple<S>, std::tuple<bool, S, S>> kAccess{"access:completion:",
                                                            &ZELTHelperProtocol::access};
const Method<std::tuple<S, S, S, S, S, S>, std::tuple<>> kTunnelInit{
    "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
    &ZELTHelperProtocol::tunnelInit};
const Method<std::tuple<S>, std::tuple<std::optional<S>>> kTunnelVersion{
    "getTunnelVersion:completion:", &ZELTHelperProtocol::getTunnelVersion};
const Method<std::tuple<S, S, S, S, bool>, std::tuple<>> kOn{
    "iosOn:tlsMode:dnsMode:dnsServer:useProxy:completion:", &ZELTHelperProtocol::iosOn};
const Method<std::tuple<S>, std::tuple<>> kOff{"iosOff:completion:", &ZELTHelperProtocol::iosOff};
const Method<std::tuple<>, std::tuple<bool>> kStatus{"getStatusWithCompletion:",
                                                     &ZELTHelperProtocol::getStatusWithCompletion};
// With eight texts in a row the compiler cannot notice two swapped arguments; the order here, in
// the declaration and in RemoteHelper::setHive has to agree.
const Method<std::tuple<S, S, S, S, S, S, S, S>, std::tuple<>> kHive{
    "setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:completion:",
    &ZELTHelperProtocol::setHive};
const Method<std::tuple<S, S, S, S, S, S>, std::tuple<>> kToken{
    "setToken:app:uid:token:device:version:completion:", &ZELTHelperProtocol::setToken};
const Method<std::tuple<S, S>, std::tuple<>> kForce{"setForce:state:completion:",
                                                    &ZELTHelperProtocol::setForce};
const Method<std::tuple<S, StringMap>, std::tuple<>> kSplit{"setSplitRules:lists:completion:",
                                                            &ZELTHelperProtocol::setSplitRules};
// An empty optional is sent as null and means that no error was reported.
const Method<std::tuple<S, std::int32_t>, std::tuple<std::optional<HelperError>>> kUpdate{
    "inAppUpdateWithPath:processID:reply:", &ZELTHelperProtocol::inAppUpdateWithPath};

using Server = std::function<void(ZELTHelperProtocol&, const Json&, Reply)>;

// Erases the Method's type so that differing signatures fit one list. The lambda keeps a reference
// to m, so m must outlive the table; a temporary would dangle.
template <class M>
std::pair<std::string, Server> entry(const M& m) {
  return {m.selector,
          [&m](ZELTHelperProtocol& o, const Json& a, Reply r) { m.serve(o, a, std::move(r)); }};
}

// The order is what helperSelectors returns, so it follows the declaration. A new method needs an
// entry here too, otherwise the client can send it but exportHelper answers UnknownMethod.
const std::vector<std::pair<std::string, Server>>& table() {
  static const std::vector<std::pair<std::string, Server>> t{
      entry(kExit),          entry(kResetDns), entry(kVersion), entry(kAccess), entry(kTunnelInit),
      entry(kTunnelVersion), entry(kOn),       entry(kOff),     entry(kStatus), entry(kHive),
      entry(kToken),         entry(kForce),    entry(kSplit),   entry(kUpdate)};
  return t;
}

// The client's side of the protocol: each override hands its completion and arguments to the
// matching constant. Arguments are listed in wire order, with the completion moved in first
// because invoke takes it before the pack.
class RemoteHelper : public ZELTHelperProtocol {
 public:
  explicit RemoteHelper(RemoteProxy proxy) : p_(std::move(proxy)) {}

  void exitHelperWithCompletion(std::function<void()> c) override {
    kExit.invoke(p_, std::move(c));
  }
  void resetDNSWithCompletion(std::function<void(bool)> c) override {
    kResetDns.invoke(p_, std::move(c));
  }
  void getVersionWithCompletion(std::function<void(S, S)> c) override {
    kVersion.invoke(p_, std::move(c));
  }
  void access(S dylib, std::function<void(bool, S, S)> c) override {
    kAccess.invoke(p_, std::move(c), dylib);
  }
  void tunnelInit(S dylib, S app, S name, S brand, S model, S os,
                  std::function<void()> c) override {
    kTunnelInit.invoke(p_, std::move(c), dylib, app, name, brand, model, os);
  }
  void getTunnelVersion(S dylib, std::function<void(std::optional<S>)> c) override {
    kTunnelVersion.invoke(p_, std::move(c), dylib);
  }
  void iosOn(S dylib, S tls, S dnsMode, S dnsServer, bool useProxy,
             std::function<void()> c) override {
    kOn.invoke(p_, std::move(c), dylib, tls, dnsMode, dnsServer, useProxy);
  }
  void iosOff(S dylib, std::function<void()> c) override { kOff.invoke(p_, std::move(c), dylib); }
  void getStatusWithCompletion(std::function<void(bool)> c) override {
    kStatus.invoke(p_, std::move(c));
  }
  void setHive(S dylib, S ip, S port, S hive, S dnsProtocol, S up, S down, S ipv6,
               std::function<void()> c) override {
    kHive.invoke(p_, std::move(c), dylib, ip, port, hive, dnsProtocol, up, down, ipv6);
  }
  void setToken(S dylib, S app, S uid, S token, S device, S version,
                std::function<void()> c) override {
    kToken.invoke(p_, std::move(c), dylib, app, uid, token, device, version);
  }
  void setForce(S dylib, S state, std::function<void()> c) override {
    kForce.invoke(p_, std::move(c), dylib, state);
  }
  void setSplitRules(S dylib, StringMap lists, std::function<void()> c) override {
    kSplit.invoke(p_, std::move(c), dylib, lists);
  }
  void inAppUpdateWithPath(S path, std::int32_t pid,
                           std::function<void(std::optional<HelperError>)> c) override {
    kUpdate.invoke(p_, std::move(c), path, pid);
  }

 private:
  RemoteProxy p_;
};

}  // namespace

// Derived from table once, on the first call, so the list cannot drift from what the server
// answers.
const std::vector<std::string>& helperSelectors() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, server] : table()) out.push_back(name);
    return out;
  }();
  return names;
}

// The handler shares ownership of the object and so keeps it alive for as long as the handler
// exists. The object is dereferenced unchecked and must not be null.
platform::xpc::Connection::Handler exportHelper(std::shared_ptr<ZELTHelperProtocol> object) {
  static const std::unordered_map<std::string, Server> bySelector(table().begin(), table().end());
  return [object](const std::string& selector, Json arguments, Reply reply) {
    auto it = bySelector.find(selector);
    if (it == bySelector.end()) {
      reply.fail(Error::make(platform::xpc::UnknownMethod, "no method " + selector));
      return;
    }
    it->second(*object, arguments, std::move(reply));
  };
}

std::shared_ptr<ZELTHelperProtocol> remoteHelper(RemoteProxy proxy) {
  return std::make_shared<RemoteHelper>(std::move(proxy));
}

}  // namespace shared
