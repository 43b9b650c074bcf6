#include "app/services/ViewModelAccess.hpp"

#include "app/services/FunctionRelay.hpp"

#include <QMetaProperty>

namespace zerva {

QVariant ViewModelAccess::read(const char* name) const {
    if (!vm_) return {};
    return vm_->property(name);
}

QVariant ViewModelAccess::readKey(const char* name, const QString& key) const {
    return read(name).toMap().value(key);
}

bool ViewModelAccess::write(const char* name, const QVariant& value) const {
    if (!vm_) return false;
    const QMetaObject* meta = vm_->metaObject();
    const int index = meta->indexOfProperty(name);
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
        if (!notify.isValid()) continue;
        // A signal known only by name cannot reach a lambda directly; a relay slot owned by `context` can.
        auto* relay = new FunctionRelay(context, onChange);
        static const QMetaMethod fire =
            FunctionRelay::staticMetaObject.method(FunctionRelay::staticMetaObject.indexOfSlot("fire()"));
        QObject::connect(vm_.data(), notify, relay, fire);
    }
}

int liveWorkCount(const ViewModelAccess& vm) {
    int count = static_cast<int>(vm.read("liveActiveRuns").toList().size());
    const QVariantMap rooms = vm.read("allSpaceLiveAgents").toMap();
    for (auto it = rooms.cbegin(); it != rooms.cend(); ++it) count += static_cast<int>(it.value().toList().size());
    return count;
}

} // namespace zerva
