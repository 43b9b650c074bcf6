#pragma once
// The add-agent sheet's state and actions for one presentation: the templates tab (manifests with their
// install state and the "启用" / "已启用" actions), the custom agent form and the manifest import. Made
// afresh each time the sheet is shown, so every field starts from its first value; switching tabs keeps
// them. Every change goes through the desktop view model, which the model reaches typed (any other object
// leaves the sheet without effect). Main thread only.
#include "app/presenters/AddAgentRules.hpp"
#include "app/presenters/KeyedRowModel.hpp"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <vector>

namespace zerva {

class ZervaViewModel;

class AddAgentSheetModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY changed)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY changed)
    // ---- templates ----
    Q_PROPERTY(QString templateFilter READ templateFilter WRITE setTemplateFilter NOTIFY changed)
    Q_PROPERTY(QVariantList templateRows READ templateRows NOTIFY changed)
    // ---- custom form ----
    Q_PROPERTY(QVariantList protocols READ protocolsForQml CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(bool supportsWorkspaces READ supportsWorkspaces WRITE setSupportsWorkspaces NOTIFY changed)
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString binaryPath READ binaryPath WRITE setBinaryPath NOTIFY changed)
    Q_PROPERTY(QString argsTemplateText READ argsTemplateText WRITE setArgsTemplateText NOTIFY changed)
    Q_PROPERTY(QString commandTemplate READ commandTemplate WRITE setCommandTemplate NOTIFY changed)
    Q_PROPERTY(QString endpointURL READ endpointURL WRITE setEndpointURL NOTIFY changed)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY changed)
    Q_PROPERTY(QString defaultModel READ defaultModel WRITE setDefaultModel NOTIFY changed)
    // The environment rows by id: a row keeps its delegate (and the field its focus) while it is edited.
    Q_PROPERTY(zerva::KeyedRowModel* envRows READ envRowModel CONSTANT)
    Q_PROPERTY(bool showsEndpoint READ showsEndpoint NOTIFY changed)
    Q_PROPERTY(bool showsCommandTemplate READ showsCommandTemplate NOTIFY changed)
    Q_PROPERTY(bool showsArguments READ showsArguments NOTIFY changed)
    Q_PROPERTY(bool canSubmitCustom READ canSubmitCustom NOTIFY changed)
    // ---- import ----
    Q_PROPERTY(QString jsonInput READ jsonInput WRITE setJsonInput NOTIFY changed)
    Q_PROPERTY(QString importError READ importError NOTIFY changed)
    // The version command the import would run, waiting for the user's confirmation; "" when none waits.
    Q_PROPERTY(QString pendingImportCommand READ pendingImportCommand NOTIFY changed)

public:
    static inline const QString kTemplatesTab = QStringLiteral("开放模板");
    static inline const QString kCustomTab = QStringLiteral("自定义命令 / ACP");
    static inline const QString kImportTab = QStringLiteral("导入 JSON 清单");

    // A file chosen by the user ("" when cancelled); none: the desktop's open dialog.
    using PickFile = std::function<QString(const QString& title)>;
    explicit AddAgentSheetModel(QObject* parent = nullptr);
    void setPickFile(PickFile pick) { pickFile_ = std::move(pick); }

    QObject* vmObject() const;
    // Loads the manifests (the built-ins alone in the demonstration state) with their install state.
    void setVm(QObject* vm);

    QVariantList tabs() const;
    QString tab() const { return tab_; }
    void setTab(const QString& tab);

    QString templateFilter() const { return templateFilter_; }
    void setTemplateFilter(const QString& text);
    // id, name, tagline, detected, iconKind ("" for the terminal symbol), enabled (the agent is on).
    QVariantList templateRows() const;
    const std::vector<AgentAdapterManifest>& manifests() const { return manifests_; }

    QVariantList protocolsForQml() const;
    const AddAgentRules::CustomForm& form() const { return form_; }
    QString name() const { return form_.name; }
    void setName(const QString& v);
    bool supportsWorkspaces() const { return form_.supportsWorkspaces; }
    void setSupportsWorkspaces(bool v);
    QString mode() const;
    QString binaryPath() const { return form_.binaryPath; }
    void setBinaryPath(const QString& v);
    QString argsTemplateText() const { return form_.argsTemplateText; }
    void setArgsTemplateText(const QString& v);
    QString commandTemplate() const { return form_.commandTemplate; }
    void setCommandTemplate(const QString& v);
    QString endpointURL() const { return form_.endpointURL; }
    void setEndpointURL(const QString& v);
    QString apiKey() const { return form_.apiKey; }
    void setApiKey(const QString& v);
    QString defaultModel() const { return form_.defaultModel; }
    void setDefaultModel(const QString& v);
    QVariantList envRows() const { return AddAgentRules::rowsForQml(form_.envPairs); }
    KeyedRowModel* envRowModel() const { return envRowModel_; }
    bool showsEndpoint() const { return form_.mode == AgentAdapterMode::openAICompatible; }
    bool showsCommandTemplate() const { return form_.mode == AgentAdapterMode::customCommand; }
    bool showsArguments() const;
    bool canSubmitCustom() const { return AddAgentRules::canSubmit(form_); }

    QString jsonInput() const { return jsonInput_; }
    void setJsonInput(const QString& v);
    QString importError() const { return importError_; }
    QString pendingImportCommand() const { return pendingImportCommand_; }

    // Templates: "启用" enables (or adds) the manifest's agent, shows the agents tab and closes; "已启用"
    // selects the agent and closes.
    Q_INVOKABLE void enableTemplate(const QString& manifestID);
    Q_INVOKABLE void openEnabledTemplate(const QString& manifestID);
    // Custom form.
    Q_INVOKABLE void chooseMode(const QString& rawMode);
    Q_INVOKABLE void addEnvRow();
    Q_INVOKABLE void removeEnvRow(const QString& id);
    Q_INVOKABLE void setEnvKey(const QString& id, const QString& key);
    Q_INVOKABLE void setEnvValue(const QString& id, const QString& value);
    Q_INVOKABLE void pickExecutable();
    Q_INVOKABLE void addCustom();
    // Import: on success shows the agents tab and closes; on failure keeps the text and shows why. A
    // manifest whose version command would run waits in pendingImportCommand until confirmImport (which
    // imports only when the command is still the one shown) or dismissImport; an edit of the text drops it.
    Q_INVOKABLE void importManifest();
    Q_INVOKABLE void confirmImport();
    Q_INVOKABLE void dismissImport();
    Q_INVOKABLE void pickManifestFile();
    // The clipboard's text (the selection's with `selection`) for the editor to put over its characters
    // [start, end): empty, with the error line saying why, when the editor would then hold more than a
    // manifest may. Asked before the editor takes the text, since laying out a line of several MiB stalls
    // the window for minutes.
    Q_INVOKABLE QString admittedPaste(bool selection, int start, int end);
    // Reads the file as the editor's text; false when it is unreadable, too large (the error line says so)
    // or not UTF-8, and then the editor keeps its text.
    bool loadManifestFile(const QString& path);

signals:
    void changed();
    void closeRequested();

private:
    void edit(const std::function<void()>& change);
    void finishWithAgentsTab();
    void runImport();

    QPointer<ZervaViewModel> vm_;
    KeyedRowModel* envRowModel_;
    PickFile pickFile_;
    QString tab_ = kTemplatesTab;
    QString templateFilter_;
    std::vector<AgentAdapterManifest> manifests_;
    std::vector<bool> detected_; // per manifest, found once per presentation
    AddAgentRules::CustomForm form_;
    QString jsonInput_ = AddAgentRules::sampleManifest();
    QString importError_;
    QString pendingImportCommand_;
};

} // namespace zerva
