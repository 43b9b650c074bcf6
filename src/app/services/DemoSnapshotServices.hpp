#pragma once
// What the demonstration set runs on in place of the machine, chosen at start when the app renders it: a
// local network probe that answers as the demonstration's gateway would (its LAN address connects), user
// folders that all list, permission choices kept in the process and a light system scheme (every shot
// names its own). The set probes nothing of the machine.
#include "app/services/SystemColorScheme.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

#include <memory>

namespace zerva {

// A run that connects whenever it is given an address and otherwise finds the gateway's own service;
// the answer comes from the event loop, never from within start.
std::unique_ptr<LocalNetworkProbe> makeDemoLocalNetworkProbe();

ZervaViewModel::Options demoSnapshotOptions();

std::unique_ptr<SystemColorScheme> makeDemoColorScheme();

} // namespace zerva
