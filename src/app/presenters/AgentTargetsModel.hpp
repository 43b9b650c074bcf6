#pragma once
// "运行节点": the agent's run targets (this machine first), the active one marked, a click making another
// one active; a refresh rescans the machine. Shown for Hermes, Antigravity and Codex always, for other
// agents from two targets on. A target whose SSH destination ssh would refuse says why.
#include "app/presenters/AgentCardModel.hpp"

#include <QVariantList>

namespace zerva {

class AgentTargetsModel : public AgentCardModel {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    // {id, label, badge, detail ("" for no second line), problem ("" when usable), active}
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    using AgentCardModel::AgentCardModel;

    static QString badge(RemoteTargetProfile::TransportKind transport);
    // The second line: the endpoint, then " · " and the default folder when there is one; empty without
    // an endpoint.
    static QString detail(const RemoteTargetProfile& target);

    bool visible() const;
    QVariantList rows() const;
    Q_INVOKABLE void choose(const QString& targetID);
    Q_INVOKABLE void refreshTargets();
};

} // namespace zerva
