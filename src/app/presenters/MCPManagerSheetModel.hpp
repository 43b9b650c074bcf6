#pragma once
// The MCP manager sheet's state and actions for one presentation: the mounted servers (preset chips,
// cards with sync, switch, delete and tool tests, the tool-output panel), the server form and the
// built-in server's exposure with its client snippet, plus the feedback banner they share. Made afresh for
// each presentation; switching tabs keeps every field. Stored data changes only through the desktop view
// model, reached typed; results of operations still running when the sheet closes are dropped. Main thread
// only.
#include "app/presenters/KeyedRowModel.hpp"
#include "app/presenters/MCPManagerRules.hpp"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>

namespace zerva {

class ZervaViewModel;

class MCPManagerSheetModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY changed)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY changed)
    Q_PROPERTY(QString syncingServerID READ syncingServerID NOTIFY changed)
    Q_PROPERTY(QString syncFeedback READ syncFeedback NOTIFY changed)
    Q_PROPERTY(bool syncIsError READ syncIsError NOTIFY changed)
    // ---- mounted ----
    Q_PROPERTY(QVariantList presets READ presets CONSTANT)
    Q_PROPERTY(QVariantList serverRows READ serverRows NOTIFY changed)
    Q_PROPERTY(QString toolOutput READ toolOutput NOTIFY changed)
    // ---- form ----
    Q_PROPERTY(QVariantList transports READ transports CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString transport READ transport WRITE setTransport NOTIFY changed)
    Q_PROPERTY(QString command READ command WRITE setCommand NOTIFY changed)
    Q_PROPERTY(QString argsText READ argsText WRITE setArgsText NOTIFY changed)
    Q_PROPERTY(QString httpURL READ httpURL WRITE setHttpURL NOTIFY changed)
    Q_PROPERTY(QString bearerToken READ bearerToken WRITE setBearerToken NOTIFY changed)
    Q_PROPERTY(bool requiresApproval READ requiresApproval WRITE setRequiresApproval NOTIFY changed)
    // The environment rows by id: a row keeps its delegate (and the field its focus) while it is edited.
    Q_PROPERTY(zerva::KeyedRowModel* envRows READ envRowModel CONSTANT)
    Q_PROPERTY(bool showsStdioFields READ showsStdioFields NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    // ---- exposure ----
    Q_PROPERTY(bool exposeEnabled READ exposeEnabled NOTIFY changed)
    Q_PROPERTY(bool requireAuth READ requireAuth NOTIFY changed)
    Q_PROPERTY(bool allowWriteTools READ allowWriteTools NOTIFY changed)
    Q_PROPERTY(QString admissionNote READ admissionNote NOTIFY changed)
    Q_PROPERTY(bool showExposeSnippet READ showExposeSnippet WRITE setShowExposeSnippet NOTIFY changed)
    Q_PROPERTY(bool copiedSnippet READ copiedSnippet NOTIFY changed)
    Q_PROPERTY(QString httpLine READ httpLine NOTIFY changed)
    Q_PROPERTY(QString httpTokenNote READ httpTokenNote NOTIFY changed)
    Q_PROPERTY(QString snippet READ snippet NOTIFY changed)
    Q_PROPERTY(QString toolsLine READ toolsLine CONSTANT)

public:
    static inline const QString kMountedTab = QStringLiteral("已挂载");
    static inline const QString kAddServerTab = QStringLiteral("添加服务");
    static inline const QString kExposeTab = QStringLiteral("对外入口");

    struct Seams {
        std::function<void(const QString& text)> copy;  // none: the clipboard, as plain text
        std::function<QString()> daemonPath;            // none: zervad beside the running program
        std::function<std::string()> makeID;            // none: a lower-case random UUID
    };
    explicit MCPManagerSheetModel(QObject* parent = nullptr);
    void setSeams(Seams seams) { seams_ = std::move(seams); }

    QObject* vmObject() const;
    void setVm(QObject* vm);

    QVariantList tabs() const;
    QString tab() const { return tab_; }
    void setTab(const QString& tab);
    QString syncingServerID() const { return syncingServerID_; }
    QString syncFeedback() const { return syncFeedback_; }
    bool syncIsError() const { return syncIsError_; }

    QVariantList presets() const;
    // id, name, summary, endpoint, enabled, error ("" for none), tools [{name, tooltip}].
    QVariantList serverRows() const;
    QString toolOutput() const { return toolOutput_; }

    QVariantList transports() const;
    const MCPManagerRules::ServerForm& form() const { return form_; }
    QString name() const { return form_.name; }
    void setName(const QString& v);
    QString transport() const;
    void setTransport(const QString& raw);
    QString command() const { return form_.command; }
    void setCommand(const QString& v);
    QString argsText() const { return form_.argsText; }
    void setArgsText(const QString& v);
    QString httpURL() const { return form_.httpURL; }
    void setHttpURL(const QString& v);
    QString bearerToken() const { return form_.bearerToken; }
    void setBearerToken(const QString& v);
    bool requiresApproval() const { return form_.requiresApproval; }
    void setRequiresApproval(bool v);
    QVariantList envRows() const { return AddAgentRules::rowsForQml(form_.envRows); }
    KeyedRowModel* envRowModel() const { return envRowModel_; }
    bool showsStdioFields() const { return form_.transport == ZervaMCPTransport::stdio; }
    bool canSave() const { return MCPManagerRules::canSave(form_); }

    bool exposeEnabled() const;
    bool requireAuth() const;
    bool allowWriteTools() const;
    QString admissionNote() const;
    bool showExposeSnippet() const { return showExposeSnippet_; }
    void setShowExposeSnippet(bool v);
    bool copiedSnippet() const { return copiedSnippet_; }
    QString httpLine() const;
    QString httpTokenNote() const;
    QString daemonPath() const;
    QString snippet() const { return MCPManagerRules::clientSnippet(daemonPath()); }
    QString toolsLine() const { return MCPManagerRules::toolsLine(); }

    Q_INVOKABLE void mountPreset(const QString& presetID);
    Q_INVOKABLE void syncServer(const QString& serverID);
    Q_INVOKABLE void toggleServer(const QString& serverID, bool enabled);
    Q_INVOKABLE void deleteServer(const QString& serverID);
    // Always with the arguments of `toolArgsJSON` ("{}"): nothing in the sheet edits them.
    Q_INVOKABLE void testTool(const QString& serverID, const QString& toolName);
    Q_INVOKABLE void closeToolOutput();
    Q_INVOKABLE void saveServer();
    Q_INVOKABLE void addEnvRow();
    Q_INVOKABLE void removeEnvRow(const QString& id);
    Q_INVOKABLE void setEnvKey(const QString& id, const QString& key);
    Q_INVOKABLE void setEnvValue(const QString& id, const QString& value);
    Q_INVOKABLE void setExposeEnabled(bool on);
    Q_INVOKABLE void setRequireAuth(bool on);
    Q_INVOKABLE void setAllowWriteTools(bool on);
    Q_INVOKABLE void copySnippet();

    // The name of the tool whose test is running, none when it returned.
    const std::optional<QString>& callingToolName() const { return callingToolName_; }

signals:
    void changed();

private:
    void edit(const std::function<void()>& change);
    void setFeedback(const QString& text, bool isError);
    const ZervaMCPServerExposeConfig& expose() const;

    QPointer<ZervaViewModel> vm_;
    KeyedRowModel* envRowModel_;
    Seams seams_;
    QString tab_ = kMountedTab;
    QString syncingServerID_;
    QString syncFeedback_;
    bool syncIsError_ = false;
    bool copiedSnippet_ = false;
    bool showExposeSnippet_ = false;
    std::optional<QString> callingServerID_;
    std::optional<QString> callingToolName_;
    QString toolArgsJSON_ = QStringLiteral("{}");
    QString toolOutput_;
    MCPManagerRules::ServerForm form_;
};

} // namespace zerva
