/*
 * Converts a JSON tree into the QVariant values that QML reads. toVariant and toMap call each
 * other for nested objects and toVariant calls itself for arrays, so the nesting depth of the JSON
 * is also the recursion depth.
 */
#include "app/viewmodel/VariantJson.hpp"

namespace zerva::VariantJson {

QVariant toVariant(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        // An invalid QVariant, which QML sees as undefined.
        return QVariant();
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return QVariant::fromValue(value.get<qint64>());
    case Json::value_t::number_unsigned:
        // Kept apart from the signed case so that a number above the signed 64-bit maximum does
        // not turn negative.
        return QVariant::fromValue(value.get<quint64>());
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return qs(value.get<std::string>());
    case Json::value_t::array: {
        QVariantList list;
        list.reserve(static_cast<qsizetype>(value.size()));
        for (const Json& item : value)
            list.append(toVariant(item));
        return list;
    }
    case Json::value_t::object:
        return toMap(value);
    case Json::value_t::binary:
        return QVariant();
    }
    return QVariant();
}

QVariantMap toMap(const Json& object) {
    QVariantMap map;
    if (!object.is_object()) return map;
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(qs(it.key()), toVariant(it.value()));
    return map;
}

} // namespace zerva::VariantJson
