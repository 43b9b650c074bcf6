#pragma once
// The ready-made ways of putting a task to a room. Raw values are what phones send; they parse exactly and
// case-sensitively. Pure table lookups, safe from any thread.
#include <array>
#include <optional>
#include <string_view>

namespace zerva {

enum class SpacePlaybookKind { freeform, redBlueReview, tieredCost, arenaPK };

namespace SpacePlaybookKinds {
// In declaration order.
inline constexpr std::array<SpacePlaybookKind, 4> allCases = {
    SpacePlaybookKind::freeform, SpacePlaybookKind::redBlueReview, SpacePlaybookKind::tieredCost,
    SpacePlaybookKind::arenaPK};
std::string_view rawValue(SpacePlaybookKind kind);
std::string_view displayName(SpacePlaybookKind kind);
// None for any text that is not exactly a raw value.
std::optional<SpacePlaybookKind> fromRawValue(std::string_view raw);
} // namespace SpacePlaybookKinds

} // namespace zerva
