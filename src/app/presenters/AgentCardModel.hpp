#pragma once
// Base of the agent inspector's card presenters: the page's backend, the inspected agent's id and the copy
// of it the page rendered, and the live profile every change starts from (the configured agent of that id,
// else the rendered copy). A card writes the whole live profile back with one updateAgent per change.
// Main thread only.
#include "app/presenters/AgentsPageBackend.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <string_view>

namespace zerva {

// A text of the engine's tables as Qt text.
inline QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class AgentCardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString agentID READ agentID NOTIFY changed)
public:
    explicit AgentCardModel(QObject* parent = nullptr) : QObject(parent) {}

    AgentsPageBackend* backend() const { return backend_; }
    void setBackend(AgentsPageBackend* backend);
    // The agent shown, as rendered; none clears the card.
    void setAgent(const std::optional<AgentProfile>& shown);
    QString agentID() const { return shown_ ? QString::fromStdString(shown_->id) : QString(); }
    const std::optional<AgentProfile>& shown() const { return shown_; }
    // The configured profile of the shown id, else the shown copy; none without an agent.
    std::optional<AgentProfile> live() const;

signals:
    void changed();

protected:
    // Hands the changed live profile to the view model.
    template <typename Change> void edit(Change change) {
        std::optional<AgentProfile> profile = live();
        if (!profile || !backend_) return;
        change(*profile);
        backend_->updateAgent(*profile);
    }
    // After the backend or the agent moved; the default re-announces everything.
    virtual void refresh() { emit changed(); }

private:
    QPointer<AgentsPageBackend> backend_;
    std::optional<AgentProfile> shown_;
};

} // namespace zerva
