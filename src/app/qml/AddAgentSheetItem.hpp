#pragma once
// The add-agent sheet's presenter as the QML type AddAgentSheetPresenter, made by the sheet itself for
// each presentation and given its view model.
#include "app/presenters/AddAgentSheetModel.hpp"

#include <QtQml/qqmlregistration.h>

namespace zerva {

class AddAgentSheetItem : public zerva::AddAgentSheetModel {
    Q_OBJECT
    QML_NAMED_ELEMENT(AddAgentSheetPresenter)
public:
    explicit AddAgentSheetItem(QObject* parent = nullptr) : AddAgentSheetModel(parent) {}
};

} // namespace zerva
