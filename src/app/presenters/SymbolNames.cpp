/*
 * Translates symbol names into the ligature texts that a Material Icons font draws as pictures. A
 * constant table pairs the two, and both functions read that table and nothing else. A lookup
 * walks it from the top and answers with a fresh string, while the listing function copies out the
 * left column. No state changes between calls, so they may come in whatever order. Supporting
 * another symbol means adding one entry, after which the lookup and the listing both know it.
 */
#include "app/presenters/SymbolNames.hpp"

#include <array>
#include <utility>

namespace zerva {
namespace {

// One pair of the table. Both members point at string literals, which live as long as the program,
// so an entry owns nothing and copying one is cheap.
struct SymbolEntry {
    // UTF-16, so a lookup can wrap it in a QStringView and compare without converting or
    // allocating.
    const char16_t* symbol;
    // Plain ASCII, which makes the Latin-1 conversion in materialLigature exact.
    const char* ligature;
};

// The array's size is deduced from the entries, so there is no count to keep in step. The order is
// only roughly alphabetical ("hammer" comes after "key.horizontal"), so a binary search would miss
// names. Several symbols may share a ligature, as "cpu" and "cpu.fill" both give "memory"; the
// table therefore cannot be reversed into a unique symbol name.
constexpr std::array kSymbols = {
    SymbolEntry{u"apple.logo", "login"},
    SymbolEntry{u"arrow.clockwise", "refresh"},
    SymbolEntry{u"arrow.down.circle", "arrow_circle_down"},
    SymbolEntry{u"arrow.triangle.branch", "call_split"},
    SymbolEntry{u"arrow.triangle.pull", "merge_type"},
    SymbolEntry{u"arrow.up", "arrow_upward"},
    SymbolEntry{u"arrow.up.forward.app", "open_in_new"},
    SymbolEntry{u"bolt.fill", "bolt"},
    SymbolEntry{u"bolt.horizontal.circle.fill", "offline_bolt"},
    SymbolEntry{u"bolt.shield.fill", "security"},
    SymbolEntry{u"bubble.left", "chat_bubble_outline"},
    SymbolEntry{u"bubble.left.and.bubble.right", "forum"},
    SymbolEntry{u"checkmark", "check"},
    SymbolEntry{u"checkmark.circle", "check_circle_outline"},
    SymbolEntry{u"checkmark.circle.fill", "check_circle"},
    SymbolEntry{u"checkmark.seal.fill", "verified"},
    SymbolEntry{u"checkmark.shield", "verified_user"},
    SymbolEntry{u"chevron.down", "expand_more"},
    SymbolEntry{u"chevron.left", "chevron_left"},
    SymbolEntry{u"chevron.right", "chevron_right"},
    SymbolEntry{u"chevron.up", "expand_less"},
    SymbolEntry{u"circle", "radio_button_unchecked"},
    SymbolEntry{u"cpu", "memory"},
    SymbolEntry{u"cpu.fill", "memory"},
    SymbolEntry{u"doc.badge.plus", "note_add"},
    SymbolEntry{u"doc.on.doc", "content_copy"},
    SymbolEntry{u"doc.text", "description"},
    SymbolEntry{u"doc.text.magnifyingglass", "find_in_page"},
    SymbolEntry{u"dot.radiowaves.left.and.right", "wifi_tethering"},
    SymbolEntry{u"ellipsis", "more_horiz"},
    SymbolEntry{u"envelope.badge", "mark_email_unread"},
    SymbolEntry{u"exclamationmark.shield", "gpp_maybe"},
    SymbolEntry{u"exclamationmark.shield.fill", "gpp_bad"},
    SymbolEntry{u"exclamationmark.triangle.fill", "warning"},
    SymbolEntry{u"eye", "visibility"},
    SymbolEntry{u"eye.slash", "visibility_off"},
    SymbolEntry{u"folder", "folder_open"},
    SymbolEntry{u"folder.badge.gearshape", "folder_special"},
    SymbolEntry{u"folder.fill", "folder"},
    SymbolEntry{u"gearshape", "settings"},
    SymbolEntry{u"globe", "public"},
    SymbolEntry{u"ipad.and.iphone.slash", "phonelink_off"},
    SymbolEntry{u"iphone", "smartphone"},
    SymbolEntry{u"key.fill", "vpn_key"},
    SymbolEntry{u"key.horizontal", "key"},
    SymbolEntry{u"hammer", "build"},
    SymbolEntry{u"laptopcomputer", "laptop"},
    SymbolEntry{u"laptopcomputer.and.iphone", "devices"},
    SymbolEntry{u"link", "link"},
    SymbolEntry{u"link.badge.minus", "link_off"},
    SymbolEntry{u"lock.doc", "lock"},
    SymbolEntry{u"lock.shield", "admin_panel_settings"},
    SymbolEntry{u"macwindow", "web_asset"},
    SymbolEntry{u"magnifyingglass", "search"},
    SymbolEntry{u"minus.circle", "remove_circle_outline"},
    SymbolEntry{u"person.2", "people"},
    SymbolEntry{u"person.badge.key", "manage_accounts"},
    SymbolEntry{u"person.crop.circle", "account_circle"},
    SymbolEntry{u"person.fill", "person"},
    SymbolEntry{u"photo", "image"},
    SymbolEntry{u"play.fill", "play_arrow"},
    SymbolEntry{u"plus", "add"},
    SymbolEntry{u"plus.circle.fill", "add_circle"},
    SymbolEntry{u"point.3.connected.trianglepath.dotted", "hub"},
    SymbolEntry{u"point.3.filled.connected.trianglepath.dotted", "hub"},
    SymbolEntry{u"point.topleft.down.curvedto.point.bottomright.up.fill", "route"},
    SymbolEntry{u"power", "power_settings_new"},
    SymbolEntry{u"qrcode", "qr_code"},
    SymbolEntry{u"rectangle.portrait.and.arrow.right", "logout"},
    SymbolEntry{u"server.rack", "dns"},
    SymbolEntry{u"shield.lefthalf.filled", "shield"},
    SymbolEntry{u"signature", "draw"},
    SymbolEntry{u"square.and.arrow.down", "download"},
    SymbolEntry{u"square.and.arrow.up", "ios_share"},
    SymbolEntry{u"square.and.pencil", "edit_note"},
    SymbolEntry{u"square.grid.2x2", "grid_view"},
    SymbolEntry{u"stop.circle.fill", "stop_circle"},
    SymbolEntry{u"stop.fill", "stop"},
    SymbolEntry{u"terminal", "terminal"},
    SymbolEntry{u"terminal.fill", "terminal"},
    SymbolEntry{u"text.append", "playlist_add"},
    SymbolEntry{u"text.line.first.and.arrowtriangle.forward", "subdirectory_arrow_right"},
    SymbolEntry{u"trash", "delete"},
    SymbolEntry{u"waveform.path.ecg", "monitor_heart"},
    SymbolEntry{u"wrench.and.screwdriver", "build"},
    SymbolEntry{u"xmark", "close"},
    SymbolEntry{u"xmark.circle.fill", "cancel"},
};

} // namespace

// Tries the entries in order and stops at the first match, so if a name were entered twice the
// later entry would never be reached.
QString materialLigature(QStringView symbolName) {
    // The whole name must match, case included: "folder" gives "folder_open" and "folder.fill"
    // gives "folder", while "Folder" finds nothing.
    for (const SymbolEntry& entry : kSymbols)
        if (symbolName == QStringView(entry.symbol)) return QString::fromLatin1(entry.ligature);
    // Reached for an empty name too, since no entry has an empty symbol.
    return {};
}

QStringList knownSymbolNames() {
    QStringList names;
    // fromUtf16 gets no length here and reads up to the terminating zero, which each u"" literal
    // has.
    for (const SymbolEntry& entry : kSymbols) names.append(QString::fromUtf16(entry.symbol));
    return names;
}

} // namespace zerva
