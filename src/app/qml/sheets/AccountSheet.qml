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

    // Signing in or out from the sheet ends it: the window then shows the account, or the gate, by itself.
    // Closing on the change rather than when the operation reports keeps the other side from appearing in
    // the sheet meanwhile.
    // The side at presentation, kept: the assignment ends the binding.
    property bool signedInWhenShown: root.shell.cardSignedIn
    Component.onCompleted: signedInWhenShown = root.shell.cardSignedIn
    readonly property bool signedInNow: root.shell.cardSignedIn
    onSignedInNowChanged: if (signedInNow !== signedInWhenShown) root.closeRequested()

    // Made anew each time the sheet shows either side.
    Repeater {
        model: root.signedInWhenShown ? 1 : 0
        delegate: AccountManageSheet {
            width: root.width
            height: root.height
            vm: root.vm
            dark: root.dark
            onDismissed: root.closeRequested()
        }
    }
    Repeater {
        model: root.signedInWhenShown ? 0 : 1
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
