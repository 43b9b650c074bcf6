#pragma once
// A slot that runs a function: lets a signal found by name (QMetaMethod) reach a lambda. Owned by its
// parent, so the connection ends with it.
#include <QObject>
#include <functional>

namespace zerva {

class FunctionRelay : public QObject {
    Q_OBJECT
public:
    FunctionRelay(QObject* parent, std::function<void()> work) : QObject(parent), work_(std::move(work)) {}

public slots:
    void fire() {
        if (work_) work_();
    }

private:
    std::function<void()> work_;
};

} // namespace zerva
