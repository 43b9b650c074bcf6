/*
 * Answers from constants where the real services would ask the system. Each start of the probe
 * gives a single answer through a zero-delay timer: `connected` with a target, `found` without
 * one. The options carry the probe's factory rather than a probe, so whoever uses them can make a
 * fresh one for each run.
 */
#include "app/services/DemoSnapshotServices.hpp"

#include <QObject>
#include <QTimer>

namespace zerva {
namespace {

class AnsweringProbe final : public LocalNetworkProbe {
public:
    void start(std::optional<Target> target, Events events) override {
        // Whoever receives the answer may destroy this run in it, and with it the timer's context.
        QTimer::singleShot(0, &context_, [target, events = std::move(events)] {
            if (target) {
                // Called through a copy on the stack, which stays valid if the receiver destroys
                // this run.
                const auto connected = events.connected;
                connected();
            } else {
                const auto found = events.found;
                found(QStringLiteral("Zerva"));
            }
        });
    }

private:
    // Destroyed with the run, which drops an answer still pending.
    QObject context_;
};

class LightScheme final : public SystemColorScheme {
public:
    ColorScheme scheme() const override { return ColorScheme::light; }
};

} // namespace

std::unique_ptr<LocalNetworkProbe> makeDemoLocalNetworkProbe() {
    return std::make_unique<AnsweringProbe>();
}

ZervaViewModel::Options demoSnapshotOptions() {
    ZervaViewModel::Options options;
    options.localNetworkProbe = makeDemoLocalNetworkProbe;
    options.userFolders = [] { return FolderStatus{true, true, true}; };
    options.storesPermissionChoices = false;
    return options;
}

std::unique_ptr<SystemColorScheme> makeDemoColorScheme() {
    return std::make_unique<LightScheme>();
}

} // namespace zerva
