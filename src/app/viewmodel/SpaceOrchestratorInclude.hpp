#pragma once
// The room engine's header names a member `slots`, which Qt defines as a keyword macro: Qt code includes
// the engine's header through here.
#pragma push_macro("slots")
#undef slots
#include "core/spaces/SpaceOrchestrator.hpp"
#pragma pop_macro("slots")
