#pragma once
// "测试连接": one short test turn of the agent through the view model, the last result of each agent kept
// for as long as the page lives, and the way to the desktop chat with this agent. Only one test runs at a
// time from the page: every test button waits while any runs.
#include "app/presenters/AgentCardModel.hpp"

#include <map>

namespace zerva {

class AgentConnectivityModel : public AgentCardModel {
    Q_OBJECT
    Q_PROPERTY(bool showChatButton READ showChatButton NOTIFY changed)
    Q_PROPERTY(QString testTitle READ testTitle NOTIFY changed)
    Q_PROPERTY(bool testDisabled READ testDisabled NOTIFY changed)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
    Q_PROPERTY(bool resultOK READ resultOK NOTIFY changed)
    Q_PROPERTY(QString resultText READ resultText NOTIFY changed)
public:
    using AgentCardModel::AgentCardModel;

    struct Result {
        bool ok = false;
        QString text;
    };

    bool showChatButton() const;
    QString testTitle() const;
    bool testDisabled() const { return testingAgentID_.has_value(); }
    bool hasResult() const;
    bool resultOK() const;
    QString resultText() const;
    const std::optional<std::string>& testingAgentID() const { return testingAgentID_; }

    Q_INVOKABLE void runTest();
    Q_INVOKABLE void openChat();

private:
    const Result* result() const;

    std::optional<std::string> testingAgentID_;
    std::map<std::string, Result> testStatus_;
};

} // namespace zerva
