#pragma once
// "开发者选项": how the agent is driven. Collapsed it names the adapter mode; expanded it edits the mode, the
// executable (typed, or chosen in a file chooser, which also marks the agent detected), the shell template
// of custom commands or else the argument template, and the environment of the agent's process. Shell
// templates are stored as typed; the runner quotes every value it substitutes. Values of variables whose
// names look secret are shown masked.
#include "app/presenters/AgentCardModel.hpp"
#include "app/presenters/KeyedRowModel.hpp"

#include <QVariantList>

namespace zerva {

class AgentDriverModel : public AgentCardModel {
    Q_OBJECT
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(QString modeLabel READ modeLabel NOTIFY changed)
    Q_PROPERTY(QString modeValue READ modeValue NOTIFY changed)
    // [{value, label}] over every adapter mode, in their order.
    Q_PROPERTY(QVariantList modes READ modes CONSTANT)
    Q_PROPERTY(bool showExecutable READ showExecutable NOTIFY changed)
    Q_PROPERTY(bool isShellTemplate READ isShellTemplate NOTIFY changed)
    Q_PROPERTY(QString binaryPath READ binaryPath NOTIFY changed)
    Q_PROPERTY(QString commandTemplate READ commandTemplate NOTIFY changed)
    Q_PROPERTY(QString argsText READ argsText NOTIFY changed)
    // {id, key, value, secret}, sorted by key (the key is the id): a row keeps its delegate, and the
    // field its focus, while its value is typed.
    Q_PROPERTY(zerva::KeyedRowModel* envRows READ envRowModel CONSTANT)
    Q_PROPERTY(QString newEnvKey READ newEnvKey WRITE setNewEnvKey NOTIFY changed)
    Q_PROPERTY(QString newEnvVal READ newEnvVal WRITE setNewEnvVal NOTIFY changed)
    Q_PROPERTY(bool newEnvSecret READ newEnvSecret NOTIFY changed)
    Q_PROPERTY(bool canAddEnv READ canAddEnv NOTIFY changed)
public:
    explicit AgentDriverModel(QObject* parent = nullptr);

    // Whether a variable's value is likely a credential (its name holds TOKEN, KEY, SECRET or PASSWORD).
    static bool looksSecret(const QString& key);
    // The words of an argument text (split at any white space, empty pieces dropped).
    static std::vector<std::string> argumentWords(const QString& text);

    bool expanded() const { return expanded_; }
    void collapse();
    QString modeLabel() const;
    QString modeValue() const;
    QVariantList modes() const;
    bool showExecutable() const;
    bool isShellTemplate() const;
    QString binaryPath() const;
    QString commandTemplate() const;
    QString argsText() const;
    QVariantList envRows() const;
    KeyedRowModel* envRowModel() const { return envRowModel_; }
    QString newEnvKey() const { return newEnvKey_; }
    void setNewEnvKey(const QString& key);
    QString newEnvVal() const { return newEnvVal_; }
    void setNewEnvVal(const QString& value);
    bool newEnvSecret() const { return looksSecret(newEnvKey_); }
    bool canAddEnv() const { return !newEnvKey_.trimmed().isEmpty(); }

    Q_INVOKABLE void toggleExpanded();
    Q_INVOKABLE void setMode(const QString& raw);
    Q_INVOKABLE void setBinaryPath(const QString& path);
    Q_INVOKABLE void pickBinary();
    Q_INVOKABLE void setCommandTemplate(const QString& text);
    Q_INVOKABLE void setArgsText(const QString& text);
    Q_INVOKABLE void setEnvValue(const QString& key, const QString& value);
    Q_INVOKABLE void removeEnv(const QString& key);
    Q_INVOKABLE void addEnv();

private:
    KeyedRowModel* envRowModel_;
    bool expanded_ = false;
    QString newEnvKey_;
    QString newEnvVal_;
};

} // namespace zerva
