#pragma once
// Engine callbacks arrive on worker threads; the desktop's objects live on the main thread. A hop posts the
// work to the receiver's thread and drops it when the receiver is gone by the time it would run, so a late
// callback never touches a destroyed view model.
#include <QObject>
#include <QPointer>

#include <functional>

namespace zerva {

// Runs `work` on `receiver`'s thread, after the current event, unless `receiver` was destroyed by then.
// Safe from any thread; `receiver` may be null (the work is dropped).
void hopTo(QObject* receiver, std::function<void()> work);

} // namespace zerva
