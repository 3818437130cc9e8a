#include "json.h"

#include <QVariantList>
#include <QVariantMap>

namespace app {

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
