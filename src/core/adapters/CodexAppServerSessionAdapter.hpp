#pragma once
// The Codex driver's app-server session carried out by a CodexAppServerBridge: the bridge speaks the
// protocol, registers its cards in the coordinator's pending table and emits every turn event.
// Thread rule: as the bridge's (receive() from one reader at a time; the rest from any thread).
#include "core/adapters/CodexAppServerBridge.hpp"
#include "core/adapters/CodexExecDriver.hpp"

#include <memory>

namespace zerva {

class CodexAppServerSessionAdapter final : public CodexAppServerSession {
public:
    explicit CodexAppServerSessionAdapter(Request request);

    std::shared_ptr<ProcessStdin> input() override;
    std::string initializeLine() const override;
    void receive(const Json& message) override;
    bool isDone() const override;
    void setOnFinished(std::function<void()> onFinished) override;

private:
    std::shared_ptr<CodexAppServerBridge> bridge_;
};

// The factory the Codex driver uses for its app-server turns.
CodexAppServerFactory makeCodexAppServerFactory();

} // namespace zerva
