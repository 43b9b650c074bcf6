#pragma once
// The chat page's presenter as the QML type PlaygroundPagePresenter (made by the page, given its view
// model), and its transcript rows as TranscriptModel.
#include "app/presenters/PlaygroundPagePresenter.hpp"
#include "app/presenters/TranscriptModel.hpp"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class PlaygroundPagePresenterItem : public zerva::PlaygroundPagePresenter {
    Q_OBJECT
    QML_NAMED_ELEMENT(PlaygroundPagePresenter)
public:
    explicit PlaygroundPagePresenterItem(QObject* parent = nullptr) : PlaygroundPagePresenter(parent) {}
};

struct TranscriptModelForeign {
    Q_GADGET
    QML_FOREIGN(zerva::TranscriptModel)
    QML_NAMED_ELEMENT(TranscriptModel)
    QML_UNCREATABLE("the page's presenter owns its transcript")
};

} // namespace zerva
