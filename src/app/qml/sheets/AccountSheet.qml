pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The account sheet: account management while signed in, the sign-in gate otherwise.
Item {
    id: root
    required property var vm
    required property var shell
    property bool dark: false
    signal closeRequested()

    // Made anew each time the sheet shows either side.
    Repeater {
        model: root.shell.cardSignedIn ? 1 : 0
        delegate: AccountManageSheet {
            width: root.width
            height: root.height
            vm: root.vm
            dark: root.dark
            onDismissed: root.closeRequested()
        }
    }
    Repeater {
        model: root.shell.cardSignedIn ? 0 : 1
        delegate: LoginGate {
            width: root.width
            height: root.height
            vm: root.vm
            dark: root.dark
            isSheet: true
            onDismissed: root.closeRequested()
        }
    }
}
