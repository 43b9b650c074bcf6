/*
 * Backs the MCP manager sheet. The tab, the server form, the feedback and the tool test output
 * live here, while mounted servers and exposure settings are read from the view model's config at
 * each call. Changes to the sheet's own state go through edit, which emits the shared changed
 * signal, and the view model's configChanged is forwarded as the same signal. Mounting, syncing
 * and testing first record what is running, then a callback clears that mark and stores the
 * outcome in one edit.
 */
#include "app/presenters/MCPManagerSheetModel.hpp"

#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/router/MCPAdminRoutes.hpp"
#include "platform/Random.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QVariantMap>

namespace zerva {
namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// expose() returns a reference, so the fallback must outlive the call; the static gives it one
// lasting object.
const ZervaMCPServerExposeConfig& defaultExpose() {
    static const ZervaMCPServerExposeConfig expose;
    return expose;
}

} // namespace

MCPManagerSheetModel::MCPManagerSheetModel(QObject* parent) : QObject(parent), envRowModel_(new KeyedRowModel(this)) {
    // Runs on every changed, also for unrelated fields. That is cheap for the view: rows whose id
    // and content stay the same cause no row signals, so the editors keep their delegates while
    // someone types.
    connect(this, &MCPManagerSheetModel::changed, envRowModel_, [this] { envRowModel_->setRows(envRows()); });
}

QObject* MCPManagerSheetModel::vmObject() const {
    return vm_.data();
}

void MCPManagerSheetModel::setVm(QObject* vm) {
    // Cuts the old view model's link first, otherwise its config changes would still refresh this
    // sheet, and setting the same object twice would deliver each change twice.
    if (vm_) disconnect(vm_, nullptr, this, nullptr);
    // An object of another type casts to null and counts as no view model: the server list is then
    // empty and the exposure getters fall back to defaults.
    vm_ = qobject_cast<ZervaViewModel*>(vm);
    if (vm_) connect(vm_, &ZervaViewModel::configChanged, this, &MCPManagerSheetModel::changed);
    emit changed();
}

// The whole change runs before the signal, so listeners see fields that belong together already
// updated, and several assignments cost one refresh.
void MCPManagerSheetModel::edit(const std::function<void()>& change) {
    change();
    emit changed();
}

// Emits nothing itself. Callers run it inside edit, next to the other fields they change, and edit
// signals once at the end.
void MCPManagerSheetModel::setFeedback(const QString& text, bool isError) {
    syncFeedback_ = text;
    syncIsError_ = isError;
}

QVariantList MCPManagerSheetModel::tabs() const {
    QVariantList list;
    for (const QString& tab : {kMountedTab, kAddServerTab, kExposeTab})
        list << QVariantMap{{"value", tab}, {"label", tab}};
    return list;
}

void MCPManagerSheetModel::setTab(const QString& tab) {
    // An unknown name is dropped without a signal, so the current tab is not replaced by one the
    // sheet does not list.
    if (tab != kMountedTab && tab != kAddServerTab && tab != kExposeTab) return;
    edit([&] { tab_ = tab; });
}

QVariantList MCPManagerSheetModel::presets() const {
    QVariantList list;
    for (const ZervaMCPPreset& preset : ZervaMCPPreset::builtInPresets())
        list << QVariantMap{{"id", qs(preset.id)}, {"name", qs(preset.name)}, {"summary", qs(preset.summary)}};
    return list;
}

QVariantList MCPManagerSheetModel::serverRows() const {
    QVariantList rows;
    if (!vm_) return rows;
    for (const ZervaMCPServerConfig& server : vm_->config().mcpServers) {
        QVariantList tools;
        for (const ZervaMCPToolDescriptor& tool : server.cachedTools)
            tools << QVariantMap{{"name", qs(tool.name)}, {"tooltip", MCPManagerRules::toolTooltip(tool)}};
        // A server without an error gets an empty string, so each row carries the same keys.
        rows << QVariantMap{{"id", qs(server.id)},
                            {"name", qs(server.name)},
                            {"summary", MCPManagerRules::summaryLine(server)},
                            {"endpoint", MCPManagerRules::endpointLine(server)},
                            {"enabled", server.enabled},
                            {"error", qs(server.lastError.value_or(""))},
                            {"tools", tools}};
    }
    return rows;
}

QVariantList MCPManagerSheetModel::transports() const {
    QVariantList list;
    for (ZervaMCPTransport t : {ZervaMCPTransport::stdio, ZervaMCPTransport::streamableHTTP, ZervaMCPTransport::legacySSE})
        list << QVariantMap{{"value", qs(rawValue(t))}, {"label", qs(label(t))}};
    return list;
}

void MCPManagerSheetModel::setName(const QString& v) {
    edit([&] { form_.name = v; });
}
QString MCPManagerSheetModel::transport() const {
    return qs(rawValue(form_.transport));
}
void MCPManagerSheetModel::setTransport(const QString& raw) {
    // Text that names no transport leaves the form as it was and emits nothing.
    if (std::optional<ZervaMCPTransport> t = parseZervaMCPTransport(raw.toStdString()))
        edit([&] { form_.transport = *t; });
}
void MCPManagerSheetModel::setCommand(const QString& v) {
    edit([&] { form_.command = v; });
}
void MCPManagerSheetModel::setArgsText(const QString& v) {
    edit([&] { form_.argsText = v; });
}
void MCPManagerSheetModel::setHttpURL(const QString& v) {
    edit([&] { form_.httpURL = v; });
}
void MCPManagerSheetModel::setBearerToken(const QString& v) {
    edit([&] { form_.bearerToken = v; });
}
void MCPManagerSheetModel::setRequiresApproval(bool v) {
    edit([&] { form_.requiresApproval = v; });
}
void MCPManagerSheetModel::addEnvRow() {
    // The generated id identifies the row from here on. Keys cannot do that, because new rows
    // start with an empty one and two rows may hold the same text while being edited.
    edit([&] { form_.envRows.push_back({QString::fromStdString(Uuid::makeLower()), {}, {}}); });
}
void MCPManagerSheetModel::removeEnvRow(const QString& id) {
    edit([&] { std::erase_if(form_.envRows, [&](const EnvRow& row) { return row.id == id; }); });
}
void MCPManagerSheetModel::setEnvKey(const QString& id, const QString& key) {
    edit([&] { AddAgentRules::setRowField(form_.envRows, id, true, key); });
}
void MCPManagerSheetModel::setEnvValue(const QString& id, const QString& value) {
    edit([&] { AddAgentRules::setRowField(form_.envRows, id, false, value); });
}

const ZervaMCPServerExposeConfig& MCPManagerSheetModel::expose() const {
    return vm_ ? vm_->config().mcpServerExpose : defaultExpose();
}
bool MCPManagerSheetModel::exposeEnabled() const {
    return expose().enabled;
}
bool MCPManagerSheetModel::requireAuth() const {
    return expose().requireAuth;
}
bool MCPManagerSheetModel::allowWriteTools() const {
    return expose().allowWriteTools;
}
QString MCPManagerSheetModel::admissionNote() const {
    // Without a view model, access from the local network counts as requiring the token.
    return MCPManagerRules::admissionNote(expose(), vm_ && vm_->config().allowLANNoAuth);
}
void MCPManagerSheetModel::setShowExposeSnippet(bool v) {
    edit([&] { showExposeSnippet_ = v; });
}
QString MCPManagerSheetModel::httpLine() const {
    // A default-constructed config supplies the port while no view model is set.
    return MCPManagerRules::httpLine(vm_ ? vm_->config().port : ZervaConfig().port);
}
QString MCPManagerSheetModel::httpTokenNote() const {
    return MCPManagerRules::httpTokenNote(expose());
}
QString MCPManagerSheetModel::daemonPath() const {
    // A path function set in seams_ takes precedence over the binary lookup.
    if (seams_.daemonPath) return seams_.daemonPath();
    return QString::fromStdString(MCPAdminRoutes::stdioBinary());
}

void MCPManagerSheetModel::mountPreset(const QString& presetID) {
    for (const ZervaMCPPreset& preset : ZervaMCPPreset::builtInPresets()) {
        // An id that matches no preset falls through the loop and changes nothing.
        if (qs(preset.id) != presetID) continue;
        edit([&] {
            // The preset's id marks the running mount, and the old feedback goes at the same time
            // so it cannot be taken for this mount's result.
            syncingServerID_ = presetID;
            syncFeedback_.clear();
        });
        if (!vm_) return;
        // The callback may run after the sheet is gone. QPointer turns null when that happens,
        // where a captured this would dangle.
        QPointer<MCPManagerSheetModel> self(this);
        const QString name = qs(preset.name);
        vm_->mountMCPPreset(preset, [self, name](const std::optional<std::string>& error) {
            if (!self) return;
            self->edit([&] {
                self->syncingServerID_.clear();
                self->setFeedback(MCPManagerRules::mountFeedback(name, error), error.has_value());
            });
        });
        return;
    }
}

void MCPManagerSheetModel::syncServer(const QString& serverID) {
    if (!vm_) return;
    // Looked up before the request, so the success text does not depend on the server list at the
    // time of the reply. An unknown id leaves the name empty.
    QString name;
    for (const ZervaMCPServerConfig& server : vm_->config().mcpServers)
        if (qs(server.id) == serverID) {
            name = qs(server.name);
            break;
        }
    edit([&] { syncingServerID_ = serverID; });
    QPointer<MCPManagerSheetModel> self(this);
    vm_->syncMCPServer(serverID.toStdString(), [self, name](const std::optional<std::string>& error) {
        if (!self) return;
        self->edit([&] {
            self->syncingServerID_.clear();
            // The + binds tighter than the conditional, so the name follows only the success text;
            // an error is shown alone.
            self->setFeedback(error ? qs(*error) : QStringLiteral("已同步 ") + name, error.has_value());
        });
    });
}

void MCPManagerSheetModel::toggleServer(const QString& serverID, bool enabled) {
    if (vm_) vm_->toggleMCPServer(serverID, enabled);
}

void MCPManagerSheetModel::deleteServer(const QString& serverID) {
    if (vm_) vm_->deleteMCPServer(serverID);
}

void MCPManagerSheetModel::testTool(const QString& serverID, const QString& toolName) {
    edit([&] {
        callingServerID_ = serverID;
        callingToolName_ = toolName;
    });
    if (!vm_) return;
    QPointer<MCPManagerSheetModel> self(this);
    // The arguments are parsed now, so edits to the JSON text during the call do not affect it.
    vm_->testMCPToolCall(serverID.toStdString(), toolName.toStdString(),
                         MCPManagerRules::toolArguments(toolArgsJSON_), [self, toolName](const std::string& output) {
                             if (!self) return;
                             self->edit([&] {
                                 self->toolOutput_ = MCPManagerRules::toolOutput(toolName, output);
                                 // Resetting the tool name ends the running mark; callingServerID_
                                 // keeps the server last called.
                                 self->callingToolName_.reset();
                             });
                         });
}

void MCPManagerSheetModel::closeToolOutput() {
    edit([&] { toolOutput_.clear(); });
}

void MCPManagerSheetModel::saveServer() {
    if (!canSave() || !vm_) return;
    // Built at the click: edits made while the tools are listed belong to the next server.
    const std::string id = seams_.makeID ? seams_.makeID() : Uuid::makeLower();
    ZervaMCPServerConfig server = MCPManagerRules::buildServer(form_, id);
    const QString name = qs(server.name);
    QPointer<MCPManagerSheetModel> self(this);
    vm_->upsertAndSyncMCPServer(std::move(server), [self, name](const std::optional<std::string>& error) {
        if (!self) return;
        self->edit([&] {
            // A failure returns early and leaves name and tab alone, so the form can be corrected
            // and saved again.
            if (error) {
                self->setFeedback(qs(*error), true);
                return;
            }
            self->setFeedback(QStringLiteral("已挂载并同步 ") + name, false);
            // Only the name is cleared. Command, arguments, address, token and environment rows
            // stay as a start for the next server, which canSave holds back until it has a name.
            self->form_.name.clear();
            self->tab_ = kMountedTab;
        });
    });
}

void MCPManagerSheetModel::setExposeEnabled(bool on) {
    // No copy is kept here: the view model applies the change to its config, and exposeEnabled
    // reads the value back from there.
    if (vm_) vm_->updateMCPServerExpose([on](ZervaMCPServerExposeConfig& e) { e.enabled = on; });
}
void MCPManagerSheetModel::setRequireAuth(bool on) {
    if (vm_) vm_->updateMCPServerExpose([on](ZervaMCPServerExposeConfig& e) { e.requireAuth = on; });
}
void MCPManagerSheetModel::setAllowWriteTools(bool on) {
    if (vm_) vm_->updateMCPServerExpose([on](ZervaMCPServerExposeConfig& e) { e.allowWriteTools = on; });
}

void MCPManagerSheetModel::copySnippet() {
    const QString text = snippet();
    // A copy function in seams_ replaces the system clipboard entirely.
    if (seams_.copy) {
        seams_.copy(text);
    } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
    edit([&] { copiedSnippet_ = true; });
}

} // namespace zerva
