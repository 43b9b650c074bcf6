#pragma once
// "模型与行为": the default model (a picker over the stored models, else a name field) with a model
// refresh, the connection rows (for the built-in engine the provider preset, endpoint and key; for HTTP
// drivers the endpoint and key), the interaction mode and the auto-approval switch. Every change is stored
// at once, as typed. The API key reaches the view only for its masked field and is never logged.
#include "app/presenters/AgentCardModel.hpp"
#include "core/runtime/ZervaNativeProviderPreset.hpp"

#include <QStringList>
#include <QVariantList>

namespace zerva {

class AgentBehaviourModel : public AgentCardModel {
    Q_OBJECT
    Q_PROPERTY(bool hasModels READ hasModels NOTIFY changed)
    Q_PROPERTY(QStringList models READ models NOTIFY changed)
    Q_PROPERTY(QString defaultModel READ defaultModel NOTIFY changed)
    Q_PROPERTY(bool refreshDisabled READ refreshDisabled NOTIFY changed)
    // "provider" (built-in engine), "endpoint" (HTTP drivers) or "none".
    Q_PROPERTY(QString connectionKind READ connectionKind NOTIFY changed)
    // [{value, label}] over every preset, in their order.
    Q_PROPERTY(QVariantList presets READ presets CONSTANT)
    Q_PROPERTY(QString presetValue READ presetValue NOTIFY changed)
    Q_PROPERTY(QString presetLabel READ presetLabel NOTIFY changed)
    Q_PROPERTY(QString endpoint READ endpoint NOTIFY changed)
    Q_PROPERTY(QString endpointPlaceholder READ endpointPlaceholder NOTIFY changed)
    Q_PROPERTY(QString apiKey READ apiKey NOTIFY changed)
    Q_PROPERTY(QString apiKeyPlaceholder READ apiKeyPlaceholder NOTIFY changed)
    Q_PROPERTY(bool supportsWorkspaces READ supportsWorkspaces NOTIFY changed)
    Q_PROPERTY(bool autoApprove READ autoApprove NOTIFY changed)
public:
    using AgentCardModel::AgentCardModel;

    bool hasModels() const;
    QStringList models() const;
    QString defaultModel() const;
    bool refreshDisabled() const;
    QString connectionKind() const;
    QVariantList presets() const;
    QString presetValue() const;
    QString presetLabel() const;
    QString endpoint() const;
    QString endpointPlaceholder() const;
    QString apiKey() const;
    QString apiKeyPlaceholder() const;
    bool supportsWorkspaces() const;
    bool autoApprove() const;

    Q_INVOKABLE void setDefaultModel(const QString& model);
    Q_INVOKABLE void refreshModels();
    Q_INVOKABLE void choosePreset(const QString& raw);
    Q_INVOKABLE void setEndpoint(const QString& endpoint);
    Q_INVOKABLE void setApiKey(const QString& key);
    Q_INVOKABLE void setSupportsWorkspaces(bool workspaces);
    Q_INVOKABLE void setAutoApprove(bool on);

    // Switches the profile to the preset: its id, default endpoint and models (the first as the default
    // model when there is one); the API key stays.
    static void applyPreset(AgentProfile& profile, ZervaNativeProviderPreset preset);

private:
    ZervaNativeProviderPreset preset() const;
};

} // namespace zerva
