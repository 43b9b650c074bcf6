#include "app/presenters/AppCommands.hpp"

#include "app/viewmodel/ZervaViewModel.hpp"

namespace zerva {

AppCommands::AppCommands(QObject* vm, std::function<void(const QString&)> copyText, QObject* parent)
    : QObject(parent), vm_(vm), copyText_(std::move(copyText)) {
    vm_.watch({"config"}, this, [this] { emit newChatAvailableChanged(); });
}

bool AppCommands::newChatAvailable() const {
    return vm_.readKey("config", "enableBuiltInAgentAndChatUI").toBool();
}

void AppCommands::newChat() {
    if (!newChatAvailable()) return;
    vm_.write("chatSubmode", ZervaViewModel::rawValue(ZervaViewModel::ChatSubmode::direct));
    vm_.write("selectedTab", ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::playground));
    vm_.call("startNewPlaygroundSession");
}

void AppCommands::rescan() {
    vm_.call("rescanLocalAgents", Q_ARG(bool, false));
}

void AppCommands::showLogs() {
    vm_.write("showLogsSheet", true);
}

void AppCommands::emergencyStop() {
    vm_.call("emergencyStopAll");
}

void AppCommands::copyPairingLink() {
    if (copyText_) copyText_(vm_.read("pairingURI").toString());
}

} // namespace zerva
