#pragma once
// The inspector's header row: name, kind line, version and tagline, the switch that offers the agent to
// phones, and for user-defined agents the delete button with its confirmation. The profile awaiting
// confirmation is the one shown when the trash was pressed; deletion goes by its id.
#include "app/presenters/AgentCardModel.hpp"

namespace zerva {

class AgentHeaderModel : public AgentCardModel {
    Q_OBJECT
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString kindLine READ kindLine NOTIFY changed)
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    Q_PROPERTY(QString taglineText READ taglineText NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY changed)
    Q_PROPERTY(bool deletePending READ deletePending NOTIFY changed)
    Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY changed)
public:
    using AgentCardModel::AgentCardModel;

    QString kind() const;
    QString displayName() const;
    QString kindLine() const;
    // "· v" + version, empty without a version.
    QString versionText() const;
    // "· " + tagline, empty without one.
    QString taglineText() const;
    bool enabled() const;
    bool canDelete() const;
    bool deletePending() const { return pendingDelete_.has_value(); }
    QString deleteMessage() const;

    Q_INVOKABLE void setEnabled(bool enabled);
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();

private:
    std::optional<AgentProfile> pendingDelete_;
};

} // namespace zerva
