#include "app/services/MainThreadHop.hpp"

#include <QMetaObject>

namespace zerva {

void hopTo(QObject* receiver, std::function<void()> work) {
    if (receiver == nullptr) return;
    // The context object of a queued functor call is the receiver itself: Qt drops the call when it is
    // destroyed before the event is delivered, and the QPointer covers a destruction on its own thread
    // between posting and delivery.
    QPointer<QObject> guard(receiver);
    QMetaObject::invokeMethod(
        receiver,
        [guard, work = std::move(work)] {
            if (guard) work();
        },
        Qt::QueuedConnection);
}

} // namespace zerva
