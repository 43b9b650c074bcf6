/*
 * Presents how the agent is launched: its mode, executable, command template, arguments and
 * environment. Stored values come from the live profile, while the expanded flag and the draft of
 * a new variable live only in this object and need their own changed signal. That signal also
 * rebuilds the environment rows, so whatever alters them has to end in it.
 */
#include "app/presenters/AgentDriverModel.hpp"

namespace zerva {

// The row model is a child of this object and also the connection's context, so the connection
// ends with it. It holds no rows until the first changed signal.
AgentDriverModel::AgentDriverModel(QObject* parent) : AgentCardModel(parent), envRowModel_(new KeyedRowModel(this)) {
    connect(this, &AgentCardModel::changed, envRowModel_, [this] { envRowModel_->setRows(envRows()); });
}

// Matches the words anywhere and in any case: "github_token" becomes "GITHUB_TOKEN", contains
// "TOKEN" and counts as secret.
bool AgentDriverModel::looksSecret(const QString& key) {
    const QString upper = key.toUpper();
    for (const char* word : {"TOKEN", "KEY", "SECRET", "PASSWORD"})
        if (upper.contains(QLatin1String(word))) return true;
    return false;
}

// Splits at any white space and drops empty pieces, so "--port  80 " gives "--port" and "80".
// Quotes are ordinary characters here.
std::vector<std::string> AgentDriverModel::argumentWords(const QString& text) {
    std::vector<std::string> words;
    QString word;
    for (QChar c : text) {
        if (!c.isSpace()) {
            word.append(c);
            continue;
        }
        if (!word.isEmpty()) words.push_back(word.toStdString());
        word.clear();
    }
    // The last word has no space after it to push it in the loop.
    if (!word.isEmpty()) words.push_back(word.toStdString());
    return words;
}

void AgentDriverModel::collapse() {
    if (!expanded_) return;
    expanded_ = false;
    emit changed();
}

QString AgentDriverModel::modeLabel() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? qText(label(agent->mode)) : QString();
}

QString AgentDriverModel::modeValue() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? qText(rawValue(agent->mode)) : QString();
}

QVariantList AgentDriverModel::modes() const {
    QVariantList list;
    for (AgentAdapterMode mode : kAllAgentAdapterModes)
        list.append(QVariantMap{{"value", qText(rawValue(mode))}, {"label", qText(label(mode))}});
    return list;
}

// openAICompatible is the one mode without an executable row; with no agent the row is hidden as
// well.
bool AgentDriverModel::showExecutable() const {
    const std::optional<AgentProfile> agent = live();
    return agent && agent->mode != AgentAdapterMode::openAICompatible;
}

bool AgentDriverModel::isShellTemplate() const {
    const std::optional<AgentProfile> agent = live();
    return agent && agent->mode == AgentAdapterMode::customCommand;
}

QString AgentDriverModel::binaryPath() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? QString::fromStdString(agent->binaryPath) : QString();
}

QString AgentDriverModel::commandTemplate() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? QString::fromStdString(agent->customCommandTemplate) : QString();
}

QString AgentDriverModel::argsText() const {
    const std::optional<AgentProfile> agent = live();
    QStringList words;
    if (agent && agent->customArgsTemplate)
        for (const std::string& word : *agent->customArgsTemplate)
            words.append(QString::fromStdString(word));
    return words.join(QLatin1Char(' '));
}

// The variable's name serves as the row id, which is unique because the rows come from a map.
QVariantList AgentDriverModel::envRows() const {
    QVariantList rows;
    const std::optional<AgentProfile> agent = live();
    if (!agent || !agent->customEnv) return rows;
    // std::map keeps byte order, so "B" comes before "a".
    for (const auto& [key, value] : *agent->customEnv) {
        const QString name = QString::fromStdString(key);
        rows.append(QVariantMap{
            {"id", name}, {"key", name}, {"value", QString::fromStdString(value)}, {"secret", looksSecret(name)}});
    }
    return rows;
}

// Drafts touch no profile; an unchanged text returns early and so raises no signal.
void AgentDriverModel::setNewEnvKey(const QString& key) {
    if (newEnvKey_ == key) return;
    newEnvKey_ = key;
    emit changed();
}

void AgentDriverModel::setNewEnvVal(const QString& value) {
    if (newEnvVal_ == value) return;
    newEnvVal_ = value;
    emit changed();
}

void AgentDriverModel::toggleExpanded() {
    expanded_ = !expanded_;
    emit changed();
}

void AgentDriverModel::setMode(const QString& raw) {
    const std::optional<AgentAdapterMode> mode = agentAdapterModeFrom(raw.toStdString());
    if (!mode) return;
    edit([&](AgentProfile& profile) { profile.mode = *mode; });
}

void AgentDriverModel::setBinaryPath(const QString& path) {
    edit([&](AgentProfile& profile) { profile.binaryPath = path.toStdString(); });
}

void AgentDriverModel::pickBinary() {
    if (!backend() || !shown()) return;
    const std::optional<std::string> chosen = backend()->pickExecutable();
    // No choice leaves the profile as it was.
    if (!chosen) return;
    // The chooser starts from the shown profile, as the view handed it over.
    AgentProfile profile = *shown();
    profile.binaryPath = *chosen;
    // A path picked by hand marks the agent as detected.
    profile.detected = true;
    backend()->updateAgent(profile);
}

void AgentDriverModel::setCommandTemplate(const QString& text) {
    edit([&](AgentProfile& profile) { profile.customCommandTemplate = text.toStdString(); });
}

// Blank text resets the optional, so "no arguments" is stored as an absent list and never as an
// empty one. Moving the words is fine because edit runs the change at most once.
void AgentDriverModel::setArgsText(const QString& text) {
    std::vector<std::string> words = argumentWords(text);
    edit([&](AgentProfile& profile) {
        if (words.empty())
            profile.customArgsTemplate.reset();
        else
            profile.customArgsTemplate = std::move(words);
    });
}

void AgentDriverModel::setEnvValue(const QString& key, const QString& value) {
    edit([&](AgentProfile& profile) {
        // The map is optional and must exist before it is dereferenced. An existing key gets its
        // value replaced.
        if (!profile.customEnv) profile.customEnv.emplace();
        (*profile.customEnv)[key.toStdString()] = value.toStdString();
    });
}

void AgentDriverModel::removeEnv(const QString& key) {
    edit([&](AgentProfile& profile) {
        if (!profile.customEnv) return;
        profile.customEnv->erase(key.toStdString());
        // Removing the last variable drops the map too, matching the state before any was added.
        if (profile.customEnv->empty()) profile.customEnv.reset();
    });
}

// Turns the draft into a stored variable. The key is trimmed and must not be blank; the value is
// kept as typed, spaces included, and replaces that of an existing key.
void AgentDriverModel::addEnv() {
    const QString key = newEnvKey_.trimmed();
    if (key.isEmpty()) return;
    edit([&](AgentProfile& profile) {
        if (!profile.customEnv) profile.customEnv.emplace();
        (*profile.customEnv)[key.toStdString()] = newEnvVal_.toStdString();
    });
    // Cleared only after the edit, which still reads the draft value; the signal then empties the
    // input fields.
    newEnvKey_.clear();
    newEnvVal_.clear();
    emit changed();
}

} // namespace zerva
