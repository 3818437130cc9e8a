#include "json.h"

#include <QVariantList>
#include <QVariantMap>

#include <simdjson.h>

#include <cstring>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace app {

namespace {

namespace od = simdjson::ondemand;

// Reads a text with simdjson's On-Demand API, which walks objects in document order, into the
// ordered type. Whatever it cannot read exactly as the reference parser would (a number beyond
// 64 bits, a byte order mark, a text that is no JSON) makes it give up: then the reference
// parser decides, so the fast path changes no result, only the time.
class FastReader {
 public:
  bool read(std::string_view text, Json& out) {
    // simdjson reads a few bytes past the end; the text is copied into a padded buffer that is
    // kept for the thread's next text.
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (capacity_ < need) {
      buffer_ = std::make_unique_for_overwrite<char[]>(need);
      capacity_ = need;
    }
    std::memcpy(buffer_.get(), text.data(), text.size());
    std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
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

 private:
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
        out = std::string(v);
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
        members.emplace_back(std::string(key), std::move(member));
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
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::vector<Json> items_;
  std::vector<std::pair<std::string_view, Json>> fields_;
};

}  // namespace

Json parseJson(std::string_view text) {
  Json out;
  // A thread keeps its reader (the parser's buffers) for texts up to a few hundred KiB; a
  // larger text gets buffers of its own, so that no thread holds on to the largest one it saw.
  // The reader refuses a text nested deeper than kMaxJsonNesting itself, so the separate
  // nesting check runs only on the way to the reference parser.
  constexpr std::size_t kKeptReaderLimit = 512 * 1024;
  if (text.size() <= kKeptReaderLimit) {
    thread_local FastReader reader;
    if (reader.read(text, out)) return out;
  } else {
    static std::mutex largeLock;
    static FastReader large;
    std::unique_lock<std::mutex> held(largeLock, std::try_to_lock);
    if (held ? large.read(text, out) : FastReader().read(text, out)) return out;
  }
  if (!platform::jsonNestsWithin(text, kMaxJsonNesting)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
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
