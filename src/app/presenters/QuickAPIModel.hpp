#pragma once
// The setup sheet's quick API card: six presets of OpenAI-compatible cloud services, the four fields, and
// the one step that adds the service as a switched-on agent. Choosing a preset fills name, endpoint and
// model and keeps the typed key; adding needs a non-blank endpoint and key, stores them trimmed, empties
// the key and reports "已接入「name」" on the card and as the sheet's banner. Main thread only.
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <vector>

namespace zerva {

struct QuickAPIPreset {
    QString id;
    QString name;
    QString endpoint;
    QString model;
    QString hint;
    bool operator==(const QuickAPIPreset&) const = default;
};

class QuickAPIModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList presets READ presetsForQml CONSTANT)
    Q_PROPERTY(QString selectedID READ selectedID NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY changed)
    Q_PROPERTY(QString endpoint READ endpoint WRITE setEndpoint NOTIFY changed)
    Q_PROPERTY(QString model READ model WRITE setModel NOTIFY changed)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY changed)
    Q_PROPERTY(QString keyPlaceholder READ keyPlaceholder NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    // What an add hands over: name, endpoint, key and model (already trimmed; the model may be empty).
    using AddAgent = std::function<void(const QString& name, const QString& endpoint, const QString& key,
                                        const QString& model)>;
    static const std::vector<QuickAPIPreset>& presets();

    // `addAgent` none: the view model's addCustomLocalAgent as a customAI agent in OpenAI-compatible mode.
    explicit QuickAPIModel(QObject* vm, AddAgent addAgent = {}, QObject* parent = nullptr);

    QVariantList presetsForQml() const;
    QString selectedID() const { return selected_.id; }
    QString displayName() const { return displayName_; }
    void setDisplayName(const QString& text);
    QString endpoint() const { return endpoint_; }
    void setEndpoint(const QString& text);
    QString model() const { return model_; }
    void setModel(const QString& text);
    QString apiKey() const { return apiKey_; }
    void setApiKey(const QString& text);
    QString keyPlaceholder() const { return QStringLiteral("获取地址：") + selected_.hint; }
    QString notice() const { return notice_; }
    bool canSave() const;

    Q_INVOKABLE void choose(const QString& presetID);
    Q_INVOKABLE void save();

signals:
    void changed();

private:
    ViewModelAccess vm_;
    AddAgent addAgent_;
    QuickAPIPreset selected_;
    QString displayName_, endpoint_, model_, apiKey_, notice_;
};

} // namespace zerva
