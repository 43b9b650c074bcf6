#pragma once
// The agents page's presenter as the QML type AgentsPagePresenter, made by the page and given its view
// model. A subclass rather than a foreign registration: bindings compiled ahead of time do not resolve an
// id of a foreign object type in this Qt.
#include "app/presenters/AgentsPagePresenter.hpp"

#include <QtQml/qqmlregistration.h>

namespace zerva {

class AgentsPagePresenterItem : public zerva::AgentsPagePresenter {
    Q_OBJECT
    QML_NAMED_ELEMENT(AgentsPagePresenter)
public:
    explicit AgentsPagePresenterItem(QObject* parent = nullptr) : AgentsPagePresenter(parent) {}
};

} // namespace zerva
