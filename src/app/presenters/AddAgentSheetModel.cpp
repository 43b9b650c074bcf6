/*
 * Backs the add-agent sheet: it keeps the tab, filter, custom form and import text, and hands
 * finished choices to the view model. Changes to the form go through edit(), which emits changed()
 * after the new state is in place; that signal also refills the environment row model. An import
 * goes through importManifest(), which either stops with an error, runs at once, or parks a
 * command in pendingImportCommand_ until confirmImport() or dismissImport(). Adding or importing
 * an agent ends in finishWithAgentsTab(), which switches the tab and asks for the sheet to close.
 */
#include "app/presenters/AddAgentSheetModel.hpp"

#include "app/viewmodel/SetupInstallers.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/discovery/ManifestVersionCommand.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QFileDialog>
#include <QStringDecoder>
#include <QVariantMap>
#include <algorithm>

namespace zerva {
namespace {

// The length is passed along because a string_view need not end in a null byte.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Whether the manifest's program is on this machine. Only the program's place is looked up: no version
// probe runs while the sheet is drawn.
bool programFound(const AgentAdapterManifest& manifest, const std::vector<AgentProfile>& agents) {
    // A configured agent's own path is tried first, as it may lie where a search by name would not
    // look. If it does not resolve, the manifest's program names still get their turn.
    if (const AgentProfile* agent = AddAgentRules::configuredAgent(agents, manifest))
        if (!LocalAgentEnvironment::resolveExplicitBinary(agent->binaryPath).empty()) return true;
    for (const std::string& name : manifest.binaries)
        if (LocalAgentEnvironment::findExecutable(name)) return true;
    return false;
}

} // namespace

AddAgentSheetModel::AddAgentSheetModel(QObject* parent) : QObject(parent), envRowModel_(new KeyedRowModel(this)) {
    // The row model is filled only through changed(), so code that alters form_.envPairs without
    // emitting it leaves the shown rows stale.
    connect(this, &AddAgentSheetModel::changed, envRowModel_, [this] { envRowModel_->setRows(envRows()); });
}

QObject* AddAgentSheetModel::vmObject() const {
    return vm_.data();
}

// The old view model is disconnected first, or its config changes would go on refreshing this
// sheet. An object of another type casts to null and leaves both lists empty. changed() is emitted
// in either case, so the cleared rows reach the view too.
void AddAgentSheetModel::setVm(QObject* vm) {
    if (vm_) disconnect(vm_, nullptr, this, nullptr);
    vm_ = qobject_cast<ZervaViewModel*>(vm);
    manifests_.clear();
    detected_.clear();
    if (vm_) {
        // A demo snapshot uses only the built-in manifests and the detected flag stored in its
        // config, so what it shows does not depend on the programs or manifest files of this
        // machine.
        const bool demo = vm_->isDemoSnapshot();
        manifests_ = demo ? AgentAdapterManifestRegistry::builtInManifests()
                          : AgentAdapterManifestRegistry::loadAll(
                                AgentAdapterManifestRegistry::defaultManifestsDirectory());
        const std::vector<AgentProfile>& agents = vm_->config().agents;
        // detected_ gets exactly one entry per manifest, in the same order; templateRows() reads
        // both lists by the same index.
        for (const AgentAdapterManifest& manifest : manifests_) {
            const AgentProfile* agent = AddAgentRules::configuredAgent(agents, manifest);
            detected_.push_back(demo ? agent != nullptr && agent->detected : programFound(manifest, agents));
        }
        connect(vm_, &ZervaViewModel::configChanged, this, &AddAgentSheetModel::changed);
    }
    emit changed();
}

QVariantList AddAgentSheetModel::tabs() const {
    QVariantList list;
    // Value and label are the same string, so the text shown on a tab is also what setTab() has to
    // receive.
    for (const QString& tab : {kTemplatesTab, kCustomTab, kImportTab})
        list << QVariantMap{{"value", tab}, {"label", tab}};
    return list;
}

void AddAgentSheetModel::setTab(const QString& tab) {
    // An unknown tab is dropped without a signal, so tab_ holds one of the three constants after
    // any call.
    if (tab != kTemplatesTab && tab != kCustomTab && tab != kImportTab) return;
    edit([&] { tab_ = tab; });
}

void AddAgentSheetModel::setTemplateFilter(const QString& text) {
    edit([&] { templateFilter_ = text; });
}

QVariantList AddAgentSheetModel::templateRows() const {
    QVariantList rows;
    // Gives the reference below something to bind to when there is no view model; it lives until
    // the function returns.
    const std::vector<AgentProfile> none;
    const std::vector<AgentProfile>& agents = vm_ ? vm_->config().agents : none;
    for (size_t i = 0; i < manifests_.size(); ++i) {
        const AgentAdapterManifest& manifest = manifests_[i];
        // Filtered manifests are skipped inside the loop instead of being removed beforehand, so
        // that i still points at the right entry of detected_.
        if (!AddAgentRules::passesFilter(manifest, templateFilter_)) continue;
        // Looked up anew on each call, so the enabled flag follows the current config, while
        // detected_ keeps what setVm() found.
        const AgentProfile* agent = AddAgentRules::configuredAgent(agents, manifest);
        const std::optional<AgentKind> kind = AddAgentRules::matchedKind(manifest.id);
        rows << QVariantMap{{"id", qs(manifest.id)},
                            {"name", qs(manifest.name)},
                            {"tagline", qs(manifest.tagline)},
                            {"detected", bool(detected_[i])},
                            {"iconKind", kind ? qs(rawValue(*kind)) : QString()},
                            {"enabled", agent != nullptr && agent->enabled}};
    }
    return rows;
}

QVariantList AddAgentSheetModel::protocolsForQml() const {
    QVariantList list;
    for (const AddAgentRules::ProtocolChoice& choice : AddAgentRules::protocols())
        list << QVariantMap{{"value", qs(rawValue(choice.mode))}, {"label", QString::fromUtf8(choice.label)}};
    return list;
}

// The change runs before the signal, so that listeners reading the properties see the new values.
// The signal goes out even when the value stays the same.
void AddAgentSheetModel::edit(const std::function<void()>& change) {
    change();
    emit changed();
}

void AddAgentSheetModel::setName(const QString& v) {
    edit([&] { form_.name = v; });
}
void AddAgentSheetModel::setSupportsWorkspaces(bool v) {
    edit([&] { form_.supportsWorkspaces = v; });
}
QString AddAgentSheetModel::mode() const {
    return qs(rawValue(form_.mode));
}
void AddAgentSheetModel::setBinaryPath(const QString& v) {
    edit([&] { form_.binaryPath = v; });
}
void AddAgentSheetModel::setArgsTemplateText(const QString& v) {
    edit([&] { form_.argsTemplateText = v; });
}
void AddAgentSheetModel::setCommandTemplate(const QString& v) {
    edit([&] { form_.commandTemplate = v; });
}
void AddAgentSheetModel::setEndpointURL(const QString& v) {
    edit([&] { form_.endpointURL = v; });
}
void AddAgentSheetModel::setApiKey(const QString& v) {
    edit([&] { form_.apiKey = v; });
}
void AddAgentSheetModel::setDefaultModel(const QString& v) {
    edit([&] { form_.defaultModel = v; });
}
void AddAgentSheetModel::setJsonInput(const QString& v) {
    edit([&] {
        // A pending command was shown for one particular text, so editing that text withdraws it.
        // Setting the same text again, as a binding may do, keeps the question open.
        if (v != jsonInput_) pendingImportCommand_.clear();
        jsonInput_ = v;
    });
}

// Among the protocols chooseMode() admits, these are the two for which customCall() passes on an
// argument template.
bool AddAgentSheetModel::showsArguments() const {
    return form_.mode == AgentAdapterMode::acpJSONRPC || form_.mode == AgentAdapterMode::genericAgentCLI;
}

void AddAgentSheetModel::finishWithAgentsTab() {
    if (vm_) vm_->setSelectedTab(ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::agents));
    emit closeRequested();
}

void AddAgentSheetModel::enableTemplate(const QString& manifestID) {
    for (const AgentAdapterManifest& manifest : manifests_) {
        // Only ids among the loaded manifests count. An unknown one falls out of the loop and
        // leaves the sheet open with nothing enabled.
        if (qs(manifest.id) != manifestID) continue;
        if (vm_) (void)vm_->enableManifestAgent(manifest, "");
        finishWithAgentsTab();
        return;
    }
}

void AddAgentSheetModel::openEnabledTemplate(const QString& manifestID) {
    for (const AgentAdapterManifest& manifest : manifests_) {
        if (qs(manifest.id) != manifestID) continue;
        if (vm_)
            if (const AgentProfile* agent = AddAgentRules::configuredAgent(vm_->config().agents, manifest))
                vm_->setSelectedAgentID(qs(agent->id));
        emit closeRequested();
        return;
    }
}

void AddAgentSheetModel::chooseMode(const QString& rawMode) {
    const std::optional<AgentAdapterMode> mode = agentAdapterModeFrom(rawMode.toStdString());
    if (!mode) return;
    // A name may parse as a mode and still not be offered in the picker; such a mode is ignored,
    // like an unknown name.
    for (const AddAgentRules::ProtocolChoice& choice : AddAgentRules::protocols())
        if (choice.mode == *mode) {
            edit([&] { AddAgentRules::changeMode(form_, *mode); });
            return;
        }
}

void AddAgentSheetModel::addEnvRow() {
    // The fresh UUID lets later edits and removals find the row by identity, even while several
    // rows have empty or equal keys.
    edit([&] { form_.envPairs.push_back({QString::fromStdString(Uuid::makeLower()), {}, {}}); });
}
void AddAgentSheetModel::removeEnvRow(const QString& id) {
    edit([&] { std::erase_if(form_.envPairs, [&](const EnvRow& row) { return row.id == id; }); });
}
void AddAgentSheetModel::setEnvKey(const QString& id, const QString& key) {
    edit([&] { AddAgentRules::setRowField(form_.envPairs, id, true, key); });
}
void AddAgentSheetModel::setEnvValue(const QString& id, const QString& value) {
    edit([&] { AddAgentRules::setRowField(form_.envPairs, id, false, value); });
}

void AddAgentSheetModel::pickExecutable() {
    // A pickFile_ function, when set, takes the place of the system dialog. An empty result means
    // nothing was chosen, and the earlier path is kept.
    const QString path = pickFile_ ? pickFile_(QStringLiteral("选择可执行文件"))
                                   : QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择可执行文件"));
    if (!path.isEmpty()) setBinaryPath(path);
}

void AddAgentSheetModel::addCustom() {
    // Checked again here because customCall() builds its arguments without validating the form.
    if (!canSubmitCustom()) return;
    const AddAgentRules::CustomAgentCall call = AddAgentRules::customCall(form_);
    if (vm_)
        vm_->addCustomLocalAgent(call.name, call.kind, call.mode, call.binaryPath, call.argsTemplate, call.env,
                                 call.endpoint, call.apiKey, call.command, call.model);
    finishWithAgentsTab();
}

namespace {

// The version command importing `text` would run, as the user confirms it ("" when it would run none), or
// the reason the text is no manifest. Nothing is written and nothing runs.
std::variant<QString, ManifestError> importCommand(const std::string& text) {
    // The text is trimmed before it is decoded, so blank lines around a pasted manifest do not
    // matter.
    const std::string trimmed = Text::trim(text);
    if (!Text::isValidUtf8(trimmed)) return ManifestError{ManifestError::Kind::undecodable, "无法读取 JSON 文本"};
    ManifestImport decoded = AgentAdapterManifestRegistry::decodeManifest(trimmed);
    if (!decoded) return decoded.error();
    // The same resolution as the view model's import, which types no binary.
    auto command = manifestVersionCommand(decoded.value(), "");
    if (!command) return QString();
    // The first element is the program and the rest are its arguments: {"/opt/x", "--version"} is
    // shown as /opt/x with one argument. The command must therefore never be an empty list.
    return SetupInstallers::shownCommand(command->front(), {command->begin() + 1, command->end()});
}

} // namespace

void AddAgentSheetModel::importManifest() {
    edit([&] {
        // The previous outcome goes first, so an old error or question cannot stand beside the
        // result of this attempt.
        importError_.clear();
        pendingImportCommand_.clear();
    });
    // Comes before the view model check, so a refused text shows its reason even when no view
    // model is set.
    if (std::optional<QString> refusal = AddAgentRules::importRefusal(jsonInput_)) {
        edit([&] { importError_ = *refusal; });
        return;
    }
    if (!vm_) return;
    auto command = importCommand(jsonInput_.toStdString());
    if (const ManifestError* error = std::get_if<ManifestError>(&command)) {
        edit([&] { importError_ = QString::fromStdString(error->description()); });
        return;
    }
    // A program the manifest names runs on import: only once the user has seen it and agreed.
    if (const QString shown = std::get<QString>(command); !shown.isEmpty()) {
        edit([&] { pendingImportCommand_ = shown; });
        return;
    }
    runImport();
}

void AddAgentSheetModel::confirmImport() {
    if (pendingImportCommand_.isEmpty() || !vm_) return;
    // Resolved again at the moment of consent, because the program a name leads to may have
    // changed while the question was on screen.
    auto command = importCommand(jsonInput_.toStdString());
    const QString* now = std::get_if<QString>(&command);
    // A null pointer means the text no longer decodes as a manifest. importManifest() then reports
    // that error, or shows the new command as a fresh question.
    if (now == nullptr || *now != pendingImportCommand_) {
        // The program found is another one now: ask again (or show why there is none) before anything runs.
        importManifest();
        return;
    }
    // Cleared before the run, so a failed import shows its error without the answered question
    // still open.
    edit([&] { pendingImportCommand_.clear(); });
    runImport();
}

void AddAgentSheetModel::dismissImport() {
    edit([&] { pendingImportCommand_.clear(); });
}

// Needs a view model; both callers check for one before they get here. On failure the sheet stays
// open with the text intact, so the user can correct it.
void AddAgentSheetModel::runImport() {
    auto outcome = vm_->importAgentManifestJSON(jsonInput_.toStdString());
    if (const ManifestError* error = std::get_if<ManifestError>(&outcome)) {
        edit([&] { importError_ = QString::fromStdString(error->description()); });
        return;
    }
    finishWithAgentsTab();
}

bool AddAgentSheetModel::loadManifestFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // One byte over the limit is enough to know the file is too large.
    const QByteArray bytes = file.read(AddAgentRules::kMaxManifestBytes + 1);
    if (bytes.size() > AddAgentRules::kMaxManifestBytes) {
        edit([&] { importError_ = AddAgentRules::tooLargeRefusal(); });
        return false;
    }
    // Stateless makes a character cut off at the end of the file an error; otherwise the decoder
    // would hold its bytes back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in this conversion to QString, so hasError() means something only after
    // it.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) return false;
    // Reached only once the whole file has been read and decoded, so a file that fails leaves the
    // editor's text as it was.
    edit([&] {
        jsonInput_ = text;
        importError_.clear();
    });
    return true;
}

// Decides only whether the paste may go in and returns the text for the caller to insert. The
// positions from start to end are the part of the editor's text that it would replace.
QString AddAgentSheetModel::admittedPaste(bool selection, int start, int end) {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QClipboard::Mode mode = selection ? QClipboard::Selection : QClipboard::Clipboard;
    if (clipboard == nullptr || (selection && !clipboard->supportsSelection())) return {};
    const QString text = clipboard->text(mode);
    const qsizetype from = std::clamp<qsizetype>(start, 0, jsonInput_.size());
    // Clamped from below by the start, so a reversed range counts as empty: in a text of 10 units,
    // start 4 and end 2 give 4 and 4.
    const qsizetype to = std::clamp<qsizetype>(end, from, jsonInput_.size());
    // Bounds first: a UTF-16 unit is at least one UTF-8 byte and at most three.
    const qsizetype units = jsonInput_.size() - (to - from) + text.size();
    // The exact size is worked out only when the bounds leave it open. With a limit of 1,048,576,
    // a result of 300,000 units is at most 900,000 bytes and fits, 1,100,000 units are too many
    // already, and 400,000 could reach 1,200,000 bytes, so only that one is encoded and measured.
    qsizetype bytes = units;
    if (units <= AddAgentRules::kMaxManifestBytes && units * 3 > AddAgentRules::kMaxManifestBytes)
        bytes = QStringView(jsonInput_).left(from).toUtf8().size() + QStringView(jsonInput_).mid(to).toUtf8().size() +
                text.toUtf8().size();
    if (bytes > AddAgentRules::kMaxManifestBytes) {
        edit([&] { importError_ = AddAgentRules::tooLargeRefusal(); });
        return {};
    }
    return text;
}

void AddAgentSheetModel::pickManifestFile() {
    const QString path = pickFile_ ? pickFile_(QStringLiteral("选择 .json 文件"))
                                   : QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择 .json 文件"));
    if (!path.isEmpty()) (void)loadManifestFile(path);
}

} // namespace zerva
