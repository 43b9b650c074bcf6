#pragma once
// The driver of the built-in agent (adapter mode nativeRuntime): one turn of ZervaNativeAgentEngine with
// the turn's stop token, its run owning the approvals it asks for.
#include "core/adapters/AgentDriver.hpp"

namespace zerva {

std::unique_ptr<AgentDriver> makeNativeAgentDriver();

} // namespace zerva
