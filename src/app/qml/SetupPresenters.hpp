#pragma once
// The setup sheet's and the onboarding card's presenters as QML types, made by the sheet or card itself
// and given its view model (subclasses, so that ahead-of-time bindings resolve their ids).
#include "app/presenters/AgentOnboardingModel.hpp"
#include "app/presenters/QuickAPIModel.hpp"
#include "app/presenters/SetupSheetModel.hpp"

#include <QtQml/qqmlregistration.h>

namespace zerva {

class SetupSheetPresenter : public zerva::SetupSheetModel {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit SetupSheetPresenter(QObject* parent = nullptr) : SetupSheetModel(parent) {}
};

class AgentOnboardingPresenter : public zerva::AgentOnboardingModel {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit AgentOnboardingPresenter(QObject* parent = nullptr) : AgentOnboardingModel(parent) {}
};

// The quick API card's model, made anew for each view model it is given.
class QuickAPIPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* vm READ vm WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(QObject* card READ card NOTIFY vmChanged)
public:
    explicit QuickAPIPresenter(QObject* parent = nullptr) : QObject(parent) {}
    QObject* vm() const { return vm_; }
    void setVm(QObject* vm) {
        if (vm == vm_) return;
        vm_ = vm;
        delete card_;
        card_ = vm != nullptr ? new QuickAPIModel(vm, {}, this) : nullptr;
        emit vmChanged();
    }
    QObject* card() const { return card_; }

signals:
    void vmChanged();

private:
    QObject* vm_ = nullptr;
    QuickAPIModel* card_ = nullptr;
};

} // namespace zerva
