import QtQuick

// The shell's colours until the shared palette lands: the roles the shell draws with, per scheme.
QtObject {
    property bool dark: false
    readonly property color paper: dark ? "#111113" : "#F6F4EF"
    readonly property color surface: dark ? "#1C1C1F" : "#FFFFFF"
    readonly property color ink: dark ? "#F5F5F7" : "#1D1D1F"
    readonly property color inkSoft: dark ? "#A1A1A6" : "#6E6E73"
    readonly property color accent: dark ? "#7AA7FF" : "#2F6FEB"
    readonly property color statusPositive: "#34C759"
    readonly property color statusWarning: "#FF9F0A"
    readonly property color statusDanger: "#FF453A"
    readonly property color hairline: dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(0, 0, 0, 0.08)

    function role(name) {
        switch (name) {
        case "statusPositive": return statusPositive
        case "statusWarning": return statusWarning
        case "accent": return accent
        default: return inkSoft
        }
    }
    function alpha(base, opacity) {
        return Qt.rgba(base.r, base.g, base.b, base.a * opacity)
    }
}
