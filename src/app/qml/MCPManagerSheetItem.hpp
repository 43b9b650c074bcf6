#pragma once
// The MCP manager sheet's presenter as the QML type MCPManagerSheetPresenter, made by the sheet itself for
// each presentation and given its view model.
#include "app/presenters/MCPManagerSheetModel.hpp"

#include <QtQml/qqmlregistration.h>

namespace zerva {

class MCPManagerSheetItem : public zerva::MCPManagerSheetModel {
    Q_OBJECT
    QML_NAMED_ELEMENT(MCPManagerSheetPresenter)
public:
    explicit MCPManagerSheetItem(QObject* parent = nullptr) : MCPManagerSheetModel(parent) {}
};

} // namespace zerva
