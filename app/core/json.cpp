#include "json.h"
#include "json_member_text.h"

#include <QVariantList>
#include <QVariantMap>

#include <simdjson.h>

#include <cstring>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace app {

namespace {

namespace od = simdjson::ondemand;

// Whether a text may hold the whole number -0 (a "-0" followed by no digit, point or exponent;
// one inside a string counts too). simdjson's document tape keeps no sign for it, while the
// reference parser reads it as a signed number.
bool mayHoldNegativeZero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos;
       at = text.find("-0", at + 1)) {
    if (at + 2 >= text.size()) return true;
    const char c = text[at + 2];
    if ((c < '0' || c > '9') && c != '.' && c != 'e' && c != 'E') return true;
  }
  return false;
}

// Reads a text with simdjson into the ordered type: its document parser (every kernel chosen
// for the processor at run time) builds a tape in document order with the size of every
// container, from which each value is built in place at its exact size; a text that may hold
// the number -0 is walked with the On-Demand API instead, which sees each number's sign.
// Whatever either cannot read exactly as the reference parser would (a number beyond 64 bits,
// a byte order mark, a text that is no JSON) makes it give up: then the reference parser
// decides, so the fast path changes no result, only the time.
class FastReader {
 public:
  bool read(std::string_view text, Json& out) {
    if (!pad(text)) return false;
    if (!mayHoldNegativeZero(text)) {
      simdjson::dom::element root;
      if (dom_.parse(buffer_.get(), text.size(), false).get(root)) return false;
      return build(root, out, 0);
    }
    od::document doc;
    if (parser_.iterate(buffer_.get(), text.size(), capacity_).get(doc)) return false;
    od::json_type type;
    if (doc.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        if (doc.get_object().get(object) || !readObject(object, out, 1)) return false;
        break;
      }
      case od::json_type::array: {
        od::array array;
        if (doc.get_array().get(array) || !readArray(array, out, 1)) return false;
        break;
      }
      default:
        return scalar(doc, type, out);
    }
    // Nothing may follow the root value.
    const char* rest = nullptr;
    return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
  }

  // The text of the member at `path` (keys from the root object down), as a view of `text`.
  // A repeated key counts in its last occurrence, as in the parsed value; none when a level is
  // no object or lacks the key, or the text is no JSON object.
  std::optional<std::string_view> memberText(std::string_view text,
                                             std::span<const std::string_view> path) {
    od::document doc;
    od::object root;
    if (path.empty() || !pad(text) ||
        parser_.iterate(buffer_.get(), text.size(), capacity_).get(doc) ||
        doc.get_object().get(root))
      return std::nullopt;
    std::string_view found;
    if (!findMember(root, path, found)) return std::nullopt;
    return text.substr(static_cast<std::size_t>(found.data() - buffer_.get()), found.size());
  }

 private:
  // simdjson reads a few bytes past the end; the text is copied into a padded buffer that is
  // kept for the thread's next text.
  bool pad(std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (capacity_ < need) {
      buffer_ = std::make_unique_for_overwrite<char[]>(need);
      capacity_ = need;
    }
    std::memcpy(buffer_.get(), text.data(), text.size());
    std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return true;
  }

  // One value of the tape, built into `out` (a null value). Every map, list and text is made
  // where it stays: a list's items and a map's members are constructed in their reserved places
  // and filled there, keys and texts straight from the parser's own copies, so no temporary is
  // built and moved. A whole number keeps the reference parser's kinds: signed only when
  // negative (-0 never comes here), unsigned otherwise. `depth` is the nesting of the container
  // that holds the value (the root's is 0).
  bool build(simdjson::dom::element element, Json& out, std::size_t depth) {
    namespace dom = simdjson::dom;
    switch (element.type()) {
      case dom::element_type::ARRAY: {
        if (depth + 1 > kMaxJsonNesting) return false;
        const dom::array array = element.get_array().value_unsafe();
        out = Json(Json::value_t::array);
        auto& list = *out.get_ptr<Json::array_t*>();
        list.reserve(array.size());
        for (dom::element item : array)
          if (!build(item, list.emplace_back(), depth + 1)) return false;
        return true;
      }
      case dom::element_type::OBJECT: {
        if (depth + 1 > kMaxJsonNesting) return false;
        const dom::object object = element.get_object().value_unsafe();
        out = Json(Json::value_t::object);
        auto& members = *out.get_ptr<Json::object_t*>();
        const std::size_t count = object.size();
        members.reserve(count);
        const bool hashed = count > kLinearKeys;
        std::unordered_set<std::string_view> keys;
        if (hashed) keys.reserve(count);
        for (const dom::key_value_pair field : object) {
          bool repeated = false;
          if (hashed) {
            repeated = !keys.insert(field.key).second;
          } else {
            for (const auto& member : members)
              if (member.first == field.key) {
                repeated = true;
                break;
              }
          }
          if (repeated) {
            // The first place, the last value.
            Json later;
            if (!build(field.value, later, depth + 1)) return false;
            out[std::string(field.key)] = std::move(later);
            continue;
          }
          auto& member = members.emplace_back(std::piecewise_construct,
                                              std::forward_as_tuple(field.key), std::tuple<>());
          if (!build(field.value, member.second, depth + 1)) return false;
        }
        return true;
      }
      case dom::element_type::INT64: {
        const int64_t v = element.get_int64().value_unsafe();
        if (v < 0)
          out = static_cast<Json::number_integer_t>(v);
        else
          out = static_cast<Json::number_unsigned_t>(v);
        return true;
      }
      case dom::element_type::UINT64:
        out = static_cast<Json::number_unsigned_t>(element.get_uint64().value_unsafe());
        return true;
      case dom::element_type::DOUBLE:
        out = static_cast<Json::number_float_t>(element.get_double().value_unsafe());
        return true;
      case dom::element_type::STRING:
        out = Json(element.get_string().value_unsafe());
        return true;
      case dom::element_type::BOOL:
        out = element.get_bool().value_unsafe();
        return true;
      case dom::element_type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

  // Walks every member of the object (a later one of the same key replaces what an earlier
  // one found); false when the member is missing or the text breaks off.
  static bool findMember(od::object object, std::span<const std::string_view> path,
                         std::string_view& found) {
    bool have = false;
    for (auto field : object) {
      std::string_view key;
      od::value value;
      if (field.unescaped_key().get(key) || field.value().get(value)) return false;
      if (key != path.front()) continue;
      have = false;
      od::json_type type;
      if (value.type().get(type)) return false;
      if (path.size() > 1) {
        od::object inner;
        if (type == od::json_type::object && !value.get_object().get(inner))
          have = findMember(inner, path.subspan(1), found);
        continue;
      }
      std::string_view raw;
      if (type == od::json_type::object) {
        od::object inner;
        have = !value.get_object().get(inner) && !inner.raw_json().get(raw);
      } else if (type == od::json_type::array) {
        od::array inner;
        have = !value.get_array().get(inner) && !inner.raw_json().get(raw);
      } else {
        raw = value.raw_json_token();
        have = true;
      }
      // A scalar's token runs on to the next structural character.
      while (have && !raw.empty() &&
             (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
      if (have) found = raw;
    }
    return have;
  }

  // One number, parsed once. A whole number keeps the reference parser's kinds: signed only
  // with a minus (also "-0"), unsigned otherwise.
  static bool number(bool negative, auto& source, Json& out) {
    od::number n;
    if (source.get_number().get(n)) return false;
    switch (n.get_number_type()) {
      case od::number_type::signed_integer:
        if (negative)
          out = static_cast<Json::number_integer_t>(n.get_int64());
        else
          out = static_cast<Json::number_unsigned_t>(n.get_int64());
        return true;
      case od::number_type::unsigned_integer:
        out = static_cast<Json::number_unsigned_t>(n.get_uint64());
        return true;
      case od::number_type::floating_point_number:
        out = static_cast<Json::number_float_t>(n.get_double());
        return true;
    }
    return false;
  }

  // A scalar, from a value or from the document itself (a scalar at the root is read through
  // the document, which checks that nothing follows it).
  static bool scalar(auto& source, od::json_type type, Json& out) {
    switch (type) {
      case od::json_type::string: {
        std::string_view v;
        if (source.get_string().get(v)) return false;
        out = Json(v);
        return true;
      }
      case od::json_type::number:
        return number(source.is_negative(), source, out);
      case od::json_type::boolean: {
        bool v;
        if (source.get_bool().get(v)) return false;
        out = v;
        return true;
      }
      case od::json_type::null: {
        bool isNull = false;
        if (source.is_null().get(isNull) || !isNull) return false;
        out = nullptr;
        return true;
      }
      default:
        return false;
    }
  }

  // `depth` is the nesting of the container that holds the value (the root's is 0).
  bool readValue(od::value value, Json& out, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        return !value.get_object().get(object) && readObject(object, out, depth + 1);
      }
      case od::json_type::array: {
        od::array array;
        return !value.get_array().get(array) && readArray(array, out, depth + 1);
      }
      default:
        return scalar(value, type, out);
    }
  }

  // A container's items and members are collected on a scratch stack shared by every level
  // and then moved into a value of the exact size: no vector grows member by member, and no
  // key is copied more than once. Deeper than kMaxJsonNesting is refused (the reference path
  // then refuses it too).
  bool readArray(od::array array, Json& out, std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    const std::size_t base = items_.size();
    for (auto element : array) {
      od::value value;
      Json item;
      if (element.get(value) || !readValue(value, item, depth)) return dropItems(base, false);
      items_.push_back(std::move(item));
    }
    out = Json::array();
    auto& list = out.get_ref<Json::array_t&>();
    list.reserve(items_.size() - base);
    for (std::size_t i = base; i < items_.size(); ++i) list.push_back(std::move(items_[i]));
    return dropItems(base, true);
  }

  // Members keep document order. A repeated key keeps the place of its first occurrence and
  // takes the later value, as the reference parser does; a small map looks for it among the
  // members, a larger one in a set of the keys. Keys are views of the parser's own copies,
  // which live as long as the document.
  bool readObject(od::object object, Json& out, std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    const std::size_t base = fields_.size();
    for (auto field : object) {
      std::string_view key;
      od::value value;
      Json member;
      if (field.unescaped_key().get(key) || field.value().get(value) ||
          !readValue(value, member, depth))
        return dropFields(base, false);
      fields_.emplace_back(key, std::move(member));
    }
    const std::size_t count = fields_.size() - base;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(count);
    std::unordered_set<std::string_view> seen;
    if (count > kLinearKeys) seen.reserve(count);
    for (std::size_t i = base; i < fields_.size(); ++i) {
      auto& [key, member] = fields_[i];
      bool repeated = false;
      if (count > kLinearKeys) {
        repeated = !seen.insert(key).second;
      } else {
        for (std::size_t j = base; j < i && !repeated; ++j) repeated = fields_[j].first == key;
      }
      if (repeated)
        out[std::string(key)] = std::move(member);
      else
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::move(member)));
    }
    return dropFields(base, true);
  }

  // Ends a level: its scratch entries go.
  bool dropItems(std::size_t base, bool ok) {
    items_.resize(base);
    return ok;
  }
  bool dropFields(std::size_t base, bool ok) {
    fields_.resize(base);
    return ok;
  }

  static constexpr std::size_t kLinearKeys = 16;
  od::parser parser_;
  simdjson::dom::parser dom_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::vector<Json> items_;
  std::vector<std::pair<std::string_view, Json>> fields_;
};

// A thread keeps its reader (the parser's buffers) for texts up to a few hundred KiB; a larger
// text gets buffers of its own, so that no thread holds on to the largest one it saw (one
// large reader is kept for whoever is first to want it).
template <typename Use>
auto withReader(std::size_t size, Use use) {
  constexpr std::size_t kKeptReaderLimit = 512 * 1024;
  if (size <= kKeptReaderLimit) {
    thread_local FastReader reader;
    return use(reader);
  }
  static std::mutex largeLock;
  static FastReader large;
  std::unique_lock<std::mutex> held(largeLock, std::try_to_lock);
  if (held) return use(large);
  FastReader own;
  return use(own);
}

}  // namespace

Json parseJson(std::string_view text) {
  Json out;
  // The reader refuses a text nested deeper than kMaxJsonNesting itself, so the separate
  // nesting check runs only on the way to the reference parser.
  if (withReader(text.size(), [&](FastReader& reader) { return reader.read(text, out); }))
    return out;
  if (!platform::jsonNestsWithin(text, kMaxJsonNesting)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<std::string_view> jsonMemberText(std::string_view text,
                                               std::initializer_list<std::string_view> path) {
  const std::span<const std::string_view> keys(path.begin(), path.size());
  return withReader(text.size(), [&](FastReader& reader) { return reader.memberText(text, keys); });
}

QVariant jsonToVariant(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return QVariant::fromValue<qlonglong>(j.get<qint64>());
    case Json::value_t::number_unsigned:
      return QVariant::fromValue<qulonglong>(j.get<quint64>());
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::string:
      return QString::fromStdString(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      QVariantList list;
      list.reserve(static_cast<qsizetype>(j.size()));
      for (const auto& item : j) list << jsonToVariant(item);
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (auto it = j.begin(); it != j.end(); ++it)
        map.insert(QString::fromStdString(it.key()), jsonToVariant(it.value()));
      return map;
    }
    case Json::value_t::binary:
      return {};
  }
  return {};
}

Json variantToJson(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      return nullptr;
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
      return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return v.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toDouble();
    case QMetaType::QString:
      return v.toString().toStdString();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      Json arr = Json::array();
      for (const QVariant& item : v.toList()) arr.push_back(variantToJson(item));
      return arr;
    }
    case QMetaType::QVariantMap: {
      Json obj = Json::object();
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it)
        obj[it.key().toStdString()] = variantToJson(it.value());
      return obj;
    }
    default:
      return v.toString().toStdString();
  }
}

}  // namespace app
