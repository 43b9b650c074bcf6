#pragma once
// The rooms page's presenter as the QML type SpacesPagePresenter (made by the page, given its view model),
// and its row lists as KeyedRowModel and ConcatenatedRowModel. The presenter is a subclass rather than a
// foreign registration: bindings compiled ahead of time do not resolve an id of a foreign object type in
// this Qt.
#include "app/presenters/ConcatenatedRowModel.hpp"
#include "app/presenters/KeyedRowModel.hpp"
#include "app/presenters/SpacesPagePresenter.hpp"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class SpacesPagePresenterItem : public zerva::SpacesPagePresenter {
    Q_OBJECT
    QML_NAMED_ELEMENT(SpacesPagePresenter)
public:
    explicit SpacesPagePresenterItem(QObject* parent = nullptr) : SpacesPagePresenter(parent) {}
};

struct KeyedRowModelForeign {
    Q_GADGET
    QML_FOREIGN(zerva::KeyedRowModel)
    QML_NAMED_ELEMENT(KeyedRowModel)
    QML_UNCREATABLE("the presenter owns its row lists")
};

struct ConcatenatedRowModelForeign {
    Q_GADGET
    QML_FOREIGN(zerva::ConcatenatedRowModel)
    QML_NAMED_ELEMENT(ConcatenatedRowModel)
    QML_UNCREATABLE("the presenter owns its row lists")
};

} // namespace zerva
