/*
 * Holds the editable state of a form that registers an OpenAI-compatible service as an agent. A
 * preset seeds the fields, the setters overwrite them one by one, and save passes the trimmed
 * values to a replaceable callback. The chosen preset is kept apart from the fields, because it
 * still supplies the key hint and the fallback name after the user has edited them.
 */
#include "app/presenters/QuickAPIModel.hpp"

#include <QStringList>
#include <QVariantMap>

namespace zerva {

// Built once on first use, so the returned reference stays valid. The order matters: the first
// entry is the constructor's initial choice, and QML lists them in this order.
const std::vector<QuickAPIPreset>& QuickAPIModel::presets() {
    static const std::vector<QuickAPIPreset> table = {
        {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", "deepseek-chat", "platform.deepseek.com"},
        {"qwen", "通义千问", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-plus",
         "dashscope.console.aliyun.com"},
        {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "anthropic/claude-sonnet-4", "openrouter.ai/keys"},
        {"kimi", "Kimi", "https://api.moonshot.cn/v1", "moonshot-v1-auto", "platform.moonshot.cn"},
        {"glm", "智谱 GLM", "https://open.bigmodel.cn/api/paas/v4", "glm-4-plus", "open.bigmodel.cn"},
        {"custom", "自定义 OpenAI", "https://api.openai.com/v1", "gpt-4o", "兼容 /v1/chat/completions"},
    };
    return table;
}

QuickAPIModel::QuickAPIModel(QObject* vm, AddAgent addAgent, QObject* parent)
    : QObject(parent), vm_(vm), addAgent_(std::move(addAgent)) {
    if (!addAgent_) {
        // Capturing this is sound because the function is stored in this object's own member.
        addAgent_ = [this](const QString& name, const QString& endpoint, const QString& key, const QString& model) {
            vm_.call("addCustomLocalAgent", Q_ARG(QString, name), Q_ARG(QString, QStringLiteral("customAI")),
                     Q_ARG(QString, QStringLiteral("openAICompatible")), Q_ARG(QString, QString()),
                     Q_ARG(QStringList, QStringList()), Q_ARG(QVariantMap, QVariantMap()), Q_ARG(QString, endpoint),
                     Q_ARG(QString, key), Q_ARG(QString, QString()), Q_ARG(QString, model));
        };
    }
    const QuickAPIPreset& first = presets().front();
    selected_ = first;
    displayName_ = first.name;
    endpoint_ = first.endpoint;
    model_ = first.model;
}

QVariantList QuickAPIModel::presetsForQml() const {
    QVariantList list;
    for (const QuickAPIPreset& preset : presets())
        list << QVariantMap{{"id", preset.id}, {"name", preset.name}};
    return list;
}

// Like the other setters, it emits the one signal shared by the non-constant properties, so
// canSave is re-read after each edit.
void QuickAPIModel::setDisplayName(const QString& text) {
    displayName_ = text;
    emit changed();
}

void QuickAPIModel::setEndpoint(const QString& text) {
    endpoint_ = text;
    emit changed();
}

void QuickAPIModel::setModel(const QString& text) {
    model_ = text;
    emit changed();
}

void QuickAPIModel::setApiKey(const QString& text) {
    apiKey_ = text;
    emit changed();
}

// Name and model are not required: save substitutes the preset's name for a blank one and passes
// an empty model on.
bool QuickAPIModel::canSave() const {
    return !endpoint_.trimmed().isEmpty() && !apiKey_.trimmed().isEmpty();
}

// Picking the selected preset again restores its values over any edits. An unknown id changes
// nothing and emits nothing.
void QuickAPIModel::choose(const QString& presetID) {
    for (const QuickAPIPreset& preset : presets()) {
        if (preset.id != presetID) continue;
        selected_ = preset;
        displayName_ = preset.name;
        endpoint_ = preset.endpoint;
        model_ = preset.model;
        notice_.clear();
        emit changed();
        return;
    }
}

void QuickAPIModel::save() {
    // QML can invoke this whatever the button shows, so the condition is checked again here.
    if (!canSave()) return;
    QString name = displayName_.trimmed();
    if (name.isEmpty()) name = selected_.name;
    addAgent_(name, endpoint_.trimmed(), apiKey_.trimmed(), model_.trimmed());
    // With the key gone canSave turns false, so a second press does not add the same agent twice.
    apiKey_.clear();
    notice_ = QStringLiteral("已接入「") + name + QStringLiteral("」");
    vm_.call("showSetupStatus", Q_ARG(QString, notice_));
    emit changed();
}

} // namespace zerva
