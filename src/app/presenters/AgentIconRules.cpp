/*
 * Maps an agent kind to its drawing data through one constant table, and computes tile and badge
 * geometry as fractions of the tile size. decideTile picks what fills the tile and calls monogram
 * or fallbackSymbol for it; badge is worked out separately. Nothing here keeps state, so equal
 * arguments give equal results.
 */
#include "app/presenters/AgentIconRules.hpp"

#include <algorithm>
#include <cmath>

namespace zerva::agenticons {
namespace {

// Colours are 0xRRGGBB, and an empty string marks a monogram or resource the kind lacks.
struct KindRow {
    const char* monogram;
    unsigned start;
    unsigned end;
    const char* resource;
};

// Indexed by AgentKind, in its order.
constexpr KindRow kRows[] = {
    {"AG", 0x2A3166, 0x4A54B5, "antigravity"}, {"GM", 0x1E4699, 0x4C7CE0, "gemini"},
    {"CX", 0x0F3D52, 0x1B7296, "codex"},       {"GP", 0x124F37, 0x22865E, "gpt"},
    {"HM", 0x253F9E, 0x4A6CF0, "hermes"},      {"OC", 0x0E4A3E, 0x1C826D, "opencode"},
    {"CC", 0x5C2A14, 0xB85525, "claude"},      {"CL", 0x99411D, 0xCF6A3E, "claude"},
    {"CR", 0x1F2937, 0x3B5568, "cursor"},      {"GC", 0x1D4ED8, 0x3B82F6, "gemini"},
    {"AI", 0x115E59, 0x14B8A6, "aider"},       {"GS", 0x92400E, 0xF59E0B, "goose"},
    {"CP", 0x4C1D95, 0x8B5CF6, "copilot"},     {"AM", 0x9F1239, 0xF43F5E, "amp"},
    {"QW", 0x3730A3, 0x6366F1, "qwen"},        {"KM", 0x075985, 0x0EA5E9, "kimi"},
    {"DR", 0x9A3412, 0xF97316, "droid"},       {"OH", 0x065F46, 0x10B981, "openhands"},
    {"WS", 0x134E4A, 0x14B8A6, "windsurf"},    {"KR", 0x5B21B6, 0x8B5CF6, "kiro"},
    {"ZD", 0x1E3A8A, 0x3B82F6, "zed"},         {"CN", 0x164E63, 0x06B6D4, "cline"},
    {"PY", 0x2D4CC8, 0x5B7CFA, ""},            {"", 0x1E3A34, 0x2A6B54, ""},
    {"", 0x472245, 0x8A3B7E, ""},
};
// row() indexes without a check, so a kind without a row must stop the build. This compares
// counts, not order: a new row has to go at its enumerator's position.
static_assert(std::size(kRows) == kAllAgentKinds.size());

const KindRow& row(AgentKind kind) { return kRows[static_cast<std::size_t>(kind)]; }

double roundHalfAway(double value) { return std::round(value); }

} // namespace

QString monogram(AgentKind kind) { return QString::fromLatin1(row(kind).monogram); }
QString resourceName(AgentKind kind) { return QString::fromLatin1(row(kind).resource); }

GradientStops gradient(AgentKind kind) {
    return {QColor::fromRgb(row(kind).start), QColor::fromRgb(row(kind).end)};
}

QString fallbackSymbol(AgentKind kind) {
    switch (kind) {
    case AgentKind::pylonNative: return QStringLiteral("bolt.shield.fill");
    case AgentKind::customAgent: return QStringLiteral("cpu.fill");
    case AgentKind::customAI: return QStringLiteral("server.rack");
    default: return QStringLiteral("terminal.fill");
    }
}

// Size 40 gives corner 8.8, monogram font 14.4 and symbol font 16.8; at size 20 the monogram font
// would be 7.2 and is raised to 8.
Tile decideTile(AgentKind kind, double size, bool useNativeLogos, bool logoFound) {
    Tile tile;
    tile.corner = size * 0.22;
    tile.monogramFont = std::max(size * 0.36, 8.0);
    tile.symbolFont = size * 0.42;
    tile.borderOpacity = 0.10;
    if (useNativeLogos && logoFound) {
        tile.content = TileContent::logo;
        tile.borderOpacity = 0.08;
    } else if (!useNativeLogos && !monogram(kind).isEmpty()) {
        tile.content = TileContent::monogram;
        tile.monogram = monogram(kind);
    } else {
        // Reached with logos on but none found, even if the kind has a monogram, and with logos
        // off for a kind without one.
        tile.content = TileContent::neutral;
        tile.symbol = fallbackSymbol(kind);
    }
    return tile;
}

std::optional<Badge> badge(AgentKind kind, double size) {
    if (kind != AgentKind::claudeCode || size < 20) return std::nullopt;
    // Size 40 gives 14.4, rounded to 14; size 20 gives 7.2, rounded to 7 and raised to 9. Corner
    // and symbol follow the rounded side, while the overhang follows the tile size.
    const double side = std::max(roundHalfAway(size * 0.36), 9.0);
    return Badge{side, side * 0.28, side * 0.56, size >= 36 ? 1.0 : 0.7, size * 0.06};
}

} // namespace zerva::agenticons
