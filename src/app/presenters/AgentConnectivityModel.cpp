/*
 * Runs one connectivity test at a time and keeps the latest outcome per agent id, so switching
 * agents brings back each one's own result. The id under test doubles as the busy flag: runTest
 * sets it and the backend's callback clears it.
 */
#include "app/presenters/AgentConnectivityModel.hpp"

#include <QPointer>

namespace zerva {

bool AgentConnectivityModel::showChatButton() const {
    return backend() && backend()->config().enableBuiltInAgentAndChatUI;
}

QString AgentConnectivityModel::testTitle() const {
    const bool testingThis = shown() && testingAgentID_ == shown()->id;
    return testingThis ? QStringLiteral("测试中…") : QStringLiteral("测试连通");
}

const AgentConnectivityModel::Result* AgentConnectivityModel::result() const {
    if (!shown()) return nullptr;
    const auto found = testStatus_.find(shown()->id);
    return found == testStatus_.end() ? nullptr : &found->second;
}

bool AgentConnectivityModel::hasResult() const {
    return result() != nullptr;
}

bool AgentConnectivityModel::resultOK() const {
    return result() != nullptr && result()->ok;
}

QString AgentConnectivityModel::resultText() const {
    return result() != nullptr ? result()->text : QString();
}

void AgentConnectivityModel::runTest() {
    if (!shown() || !backend() || testingAgentID_) return;
    // A copy, since the shown agent may change while the test runs; the result is then still filed
    // under the tested id.
    const AgentProfile agent = *shown();
    // Set before the call, so that even a callback run at once finds it and clears it.
    testingAgentID_ = agent.id;
    emit changed();
    QPointer<AgentConnectivityModel> self(this);
    backend()->testAgentConnectivity(agent, [self, id = agent.id](bool ok, const QString& message) {
        // The card may be destroyed before the answer arrives.
        if (!self) return;
        self->testStatus_[id] = Result{ok, message};
        self->testingAgentID_.reset();
        emit self->changed();
    });
}

void AgentConnectivityModel::openChat() {
    if (!shown() || !backend()) return;
    const QString id = QString::fromStdString(shown()->id);
    // A new session starts only when the chat moves to another agent; otherwise the current one
    // stays open.
    if (backend()->playgroundAgentID() != id) {
        backend()->setPlaygroundAgentID(id);
        backend()->startNewPlaygroundSession();
    }
    backend()->showDirectChat();
}

} // namespace zerva
