/*
 * Reads, writes and observes a QObject by property name, and takes apart the values it returns
 * without knowing their C++ types. Values come out of read() and are then broken down by fieldOf
 * for records and itemsOf for lists, as readKey and liveWorkCount do. A vanished object, an absent
 * property or an unsuitable type yields an empty result instead of an error.
 */
#include "app/services/ViewModelAccess.hpp"

#include "app/services/FunctionRelay.hpp"

#include <QAssociativeIterable>
#include <QMetaProperty>
#include <QSequentialIterable>

namespace zerva {

QVariant ViewModelAccess::read(const char* name) const {
    if (!vm_) return {};
    return vm_->property(name);
}

QVariant ViewModelAccess::readKey(const char* name, const QString& key) const {
    return fieldOf(read(name), key);
}

bool ViewModelAccess::write(const char* name, const QVariant& value) const {
    if (!vm_) return false;
    const QMetaObject* meta = vm_->metaObject();
    const int index = meta->indexOfProperty(name);
    // Without this test, setProperty on an undeclared name would add a dynamic property to the
    // object.
    if (index < 0 || !meta->property(index).isWritable()) return false;
    return vm_->setProperty(name, value);
}

void ViewModelAccess::watch(std::initializer_list<const char*> names, QObject* context,
                            std::function<void()> onChange) const {
    if (!vm_) return;
    const QMetaObject* meta = vm_->metaObject();
    for (const char* name : names) {
        const int index = meta->indexOfProperty(name);
        if (index < 0) continue;
        const QMetaMethod notify = meta->property(index).notifySignal();
        // Names without a property or a notify signal are skipped, so the others are still
        // watched.
        if (!notify.isValid()) continue;
        // A signal known only by name cannot reach a lambda directly; a relay slot owned by `context` can.
        auto* relay = new FunctionRelay(context, onChange);
        static const QMetaMethod fire =
            FunctionRelay::staticMetaObject.method(FunctionRelay::staticMetaObject.indexOfSlot("fire()"));
        QObject::connect(vm_.data(), notify, relay, fire);
    }
}

// Expects a live object, which call() checks first. The lookup needs exact argument types:
// "QString" and "bool" give setAgentEnabled(QString,bool), and an int in place of the bool would
// not match.
bool ViewModelAccess::has(const char* method, std::initializer_list<const char*> argumentTypes) const {
    QByteArray signature(method);
    signature += '(';
    bool first = true;
    for (const char* type : argumentTypes) {
        if (!first) signature += ',';
        signature += type;
        first = false;
    }
    signature += ')';
    return vm_->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature.constData())) >= 0;
}

QVariant fieldOf(const QVariant& record, const QString& key) {
    if (!record.isValid()) return {};
    if (record.metaType() == QMetaType::fromType<QVariantMap>()) return record.toMap().value(key);
    const QMetaType type = record.metaType();
    if (type.flags() & QMetaType::PointerToQObject) {
        const QObject* object = record.value<QObject*>();
        return object != nullptr ? object->property(key.toUtf8().constData()) : QVariant();
    }
    // Gadgets are read in place from the variant's storage. An unknown key falls through to the
    // map conversion below.
    if (const QMetaObject* meta = type.metaObject()) {
        const int index = meta->indexOfProperty(key.toUtf8().constData());
        if (index >= 0) return meta->property(index).readOnGadget(record.constData());
    }
    if (record.canConvert<QVariantMap>()) return record.toMap().value(key);
    return {};
}

QVariantList itemsOf(const QVariant& list) {
    if (list.metaType() == QMetaType::fromType<QVariantList>()) return list.toList();
    QVariantList out;
    if (!list.canConvert<QSequentialIterable>()) return out;
    const QSequentialIterable iterable = list.value<QSequentialIterable>();
    for (const QVariant& item : iterable)
        out.append(item);
    return out;
}

// Two active runs plus rooms holding two agents and one agent give 5. If the rooms property is
// missing or is not a map, the runs alone are counted.
int liveWorkCount(const ViewModelAccess& vm) {
    int count = static_cast<int>(itemsOf(vm.read("liveActiveRuns")).size());
    const QVariant rooms = vm.read("allSpaceLiveAgents");
    if (!rooms.canConvert<QAssociativeIterable>()) return count;
    const QAssociativeIterable iterable = rooms.value<QAssociativeIterable>();
    for (auto it = iterable.begin(); it != iterable.end(); ++it)
        count += static_cast<int>(itemsOf(it.value()).size());
    return count;
}

} // namespace zerva
