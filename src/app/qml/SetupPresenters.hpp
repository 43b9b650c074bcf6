#pragma once
// The setup sheet's and the onboarding card's presenters as QML types, made by the sheet or card itself
// and given its view model (subclasses, so that ahead-of-time bindings resolve their ids).
#include "app/presenters/AgentOnboardingModel.hpp"
#include "app/presenters/SetupSheetModel.hpp"

#include <QtQml/qqmlregistration.h>

namespace zerva {

class SetupSheetPresenter : public SetupSheetModel {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit SetupSheetPresenter(QObject* parent = nullptr) : SetupSheetModel(parent) {}
};

class AgentOnboardingPresenter : public AgentOnboardingModel {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit AgentOnboardingPresenter(QObject* parent = nullptr) : AgentOnboardingModel(parent) {}
};

} // namespace zerva
