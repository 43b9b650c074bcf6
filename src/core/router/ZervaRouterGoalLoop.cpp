// The goal verification loop at the end of a live-channel turn. Not built yet: every turn has nothing to
// verify, so the completion always goes on.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

ZervaRouter::GoalVerificationOutcome ZervaRouter::runGoalVerification(const GoalTurnContext&) {
    return GoalVerificationOutcome::nothingToDo;
}

} // namespace zerva
