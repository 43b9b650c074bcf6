#pragma once
// The shell's presenters reach the desktop view model through its Qt properties and invokable operations
// by name, the same surface QML binds to. Any QObject with those names serves: the real view model, the
// stand-in the program uses until it is wired, or a test's fake.
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <functional>

namespace zerva {

class ViewModelAccess {
public:
    explicit ViewModelAccess(QObject* vm) : vm_(vm) {}

    QObject* object() const { return vm_; }
    // The property's value; an invalid QVariant when the object is gone or has no such property.
    QVariant read(const char* name) const;
    // A key of a QVariantMap property (for example config.port).
    QVariant readKey(const char* name, const QString& key) const;
    // Writes a property; false when it is missing or read-only.
    bool write(const char* name, const QVariant& value) const;
    // Calls `onChange` (with `context` as receiver) whenever one of the named properties notifies.
    void watch(std::initializer_list<const char*> names, QObject* context,
               std::function<void()> onChange) const;
    // Calls an invokable operation (arguments given with Q_ARG); false, and quiet, when the object has
    // none with this signature: a view model without that feature yet.
    template <typename... Args> bool call(const char* method, Args&&... args) const {
        if (!vm_ || !has(method, {args.name()...})) return false;
        return QMetaObject::invokeMethod(vm_.data(), method, Qt::DirectConnection,
                                         std::forward<Args>(args)...);
    }

private:
    bool has(const char* method, std::initializer_list<const char*> argumentTypes) const;

public:
private:
    QPointer<QObject> vm_;
};

// A record's field by name, whatever form the view model gives records in: a key of a map, a property of a
// QObject or of a gadget. Invalid when there is no such field.
QVariant fieldOf(const QVariant& record, const QString& key);
// The entries of any list the meta-type system can walk (QVariantList, QList of gadgets, ...).
QVariantList itemsOf(const QVariant& list);

// Live work: the running agent turns plus the live agents over all rooms.
int liveWorkCount(const ViewModelAccess& vm);

} // namespace zerva
