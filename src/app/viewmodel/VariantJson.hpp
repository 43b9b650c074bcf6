#pragma once
// Engine records reach QML as the maps and lists of their JSON form: one conversion for all of them.
#include "platform/Json.hpp"

#include <QString>
#include <QVariant>
#include <string>
#include <vector>

namespace zerva::VariantJson {

QVariant toVariant(const Json& value);
QVariantMap toMap(const Json& object); // empty for anything but an object
inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

template <typename T, typename Convert> QVariantList listOf(const std::vector<T>& items, Convert convert) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(items.size()));
    for (const T& item : items)
        list.append(toVariant(convert(item)));
    return list;
}

template <typename T> QVariantList listOf(const std::vector<T>& items) {
    return listOf(items, [](const T& item) { return Json(item); });
}

} // namespace zerva::VariantJson
