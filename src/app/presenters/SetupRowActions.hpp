#pragma once
// The setup sheet's row buttons: from an agent's setup state and kind, which buttons its row shows (style
// and title) and what each does. The table is the whole decision; every action calls one view-model
// operation with values of the compiled-in tables (SetupInstallers), so no command or address comes from
// the view. Pure functions, plus run() on the main thread.
#include "app/services/ViewModelAccess.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

#include <QString>
#include <QVariantList>
#include <functional>
#include <vector>

namespace zerva {

// The facts of an agent that the setup views read.
struct SetupAgent {
    QString id, kind, displayName, tagline, statusNote, defaultModel;
    QStringList availableModels;
    bool detected = false, enabled = false;
    ZervaViewModel::ServiceSetupState state = ZervaViewModel::ServiceSetupState::notInstalled;
    // From a configuration agent map (the view model's JSON form) and its state's raw value.
    static SetupAgent from(const QVariantMap& agent, const QString& state);
    bool isOllama() const { return id == QLatin1String("ollama"); }
};

struct SetupAction {
    enum class Style { primary, secondary };
    QString id; // configure, enable, googleLogin, recheck, copyLogin, hermesLogin, startOllama, install, download
    Style style = Style::secondary;
    QString title;
    QString icon; // the onboarding card's buttons have some
    QString url;  // download only
    bool operator==(const SetupAction&) const = default;
    QVariantMap toMap() const;
    static SetupAction make(QString id, Style style, QString title, QString icon = {}, QString url = {}) {
        return {std::move(id), style, std::move(title), std::move(icon), std::move(url)};
    }
};

namespace SetupRowActions {

std::vector<SetupAction> actions(const SetupAgent& agent);
QVariantList actionsForQml(const SetupAgent& agent);

// Carries out one of the agent's actions (an id it does not offer does nothing). `closeSheet` runs after
// the agent was opened on the agents page.
void run(const ViewModelAccess& vm, const SetupAgent& agent, const QString& actionID,
         const std::function<void()>& closeSheet);

// One action with the texts its caller shows while it runs (the title and detail of a login, the title of
// an install); what both the sheet's rows and the onboarding card's buttons call.
void runAction(const ViewModelAccess& vm, const SetupAgent& agent, const SetupAction& action, const QString& title,
               const QString& detail);

} // namespace SetupRowActions

} // namespace zerva
