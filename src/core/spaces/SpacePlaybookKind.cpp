/*
 * Maps playbook kinds to their raw values and Chinese display names, and parses a raw value by
 * comparing it with rawValue of the kinds in allCases, so both directions share one table.
 */
#include "core/spaces/SpacePlaybookKind.hpp"

namespace zerva::SpacePlaybookKinds {

std::string_view rawValue(SpacePlaybookKind kind) {
    switch (kind) {
    case SpacePlaybookKind::freeform:
        return "freeform";
    case SpacePlaybookKind::redBlueReview:
        return "red-blue-review";
    case SpacePlaybookKind::tieredCost:
        return "tiered-cost";
    case SpacePlaybookKind::arenaPK:
        return "arena-pk";
    }
    return "freeform";
}

std::string_view displayName(SpacePlaybookKind kind) {
    switch (kind) {
    case SpacePlaybookKind::freeform:
        return "自由协作";
    case SpacePlaybookKind::redBlueReview:
        return "红蓝互审流";
    case SpacePlaybookKind::tieredCost:
        return "省钱分层流";
    case SpacePlaybookKind::arenaPK:
        return "Arena 双模型 PK";
    }
    return "自由协作";
}

std::optional<SpacePlaybookKind> fromRawValue(std::string_view raw) {
    // A new kind must also be added to allCases, or its raw value would print but not parse back.
    for (SpacePlaybookKind kind : allCases)
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

} // namespace zerva::SpacePlaybookKinds
