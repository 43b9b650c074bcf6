#pragma once
// "运行参数": the run settings the agent's kind declares, minus the keys the model card edits itself, each
// read from the configured profile's effective settings (else the default the kind declares for it) and
// written into its runtime settings at once. Claude Code's permission mode also sets the auto-approval pair.
#include "app/presenters/AgentCardModel.hpp"

#include <QVariantList>

namespace zerva {

class AgentSettingsModel : public AgentCardModel {
    Q_OBJECT
    Q_PROPERTY(bool hasRows READ hasRows NOTIFY changed)
    // {key, label, description ("" for none), control ("segmented", "menu", "toggle"),
    //  options [{value, label}], value, checked (toggles: the value is exactly "true")}
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    using AgentCardModel::AgentCardModel;

    // The setting descriptions the card shows, in the order the kind declares them.
    static std::vector<AgentSettingSpec> shownSpecs(const AgentProfile& agent);

    bool hasRows() const;
    QVariantList rows() const;
    Q_INVOKABLE void setValue(const QString& key, const QString& value);
};

} // namespace zerva
