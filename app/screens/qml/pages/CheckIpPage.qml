import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens
import Plenvik.Diagnostics

// The check-IP page (route "checkIp"): the location card with the dotted map, the address card
// (status, masked addresses with reveal and copy, ISP, ASN, IPv6) and the connectivity card
// (domestic and international targets with their latencies).
PageScaffold {
    id: page
    objectName: "checkIpPage"
    titleText: LocaleModel.language ? LocaleModel.text("check_ip_title") : ""

    readonly property CheckIpPageState pageState: CheckIpPageState {}
    readonly property color statusColour: page.pageState.tunnelUp ? Theme.mainColour
                                                                  : (Theme.quorvane ? "#4DD0E1" : "#00ACC1")
    readonly property color foreground: Theme.quorvane ? "white" : "black"
    readonly property color cardBackground: Theme.quorvane ? "#1A2B40" : "white"
    readonly property string ipv6Label: LocaleModel.language ? LocaleModel.text("check_ip_ipv6") : "IPv6"

    function t(key) {
        return LocaleModel.language ? LocaleModel.text(key) : ""
    }
    function latencyColour(row) {
        if (row.state === "measuring")
            return Qt.rgba(page.foreground.r, page.foreground.g, page.foreground.b, 0.35)
        if (row.state !== "latency")
            return "#F44336"
        if (row.latency < 150)
            return Theme.mainColour
        if (row.latency < 500)
            return "#FBC02D"
        return Theme.warningColour
    }

    component Card: Rectangle {
        default property alias content: holder.data
        radius: 12
        color: Theme.quorvane ? "#1A2B40" : "white"
        width: parent ? parent.width : 0
        height: holder.childrenRect.height + 24
        Item {
            id: holder
            x: 14
            y: 12
            width: parent.width - 28
        }
    }
    component Divider: Rectangle {
        width: parent ? parent.width : 0
        height: 1
        color: Qt.rgba(0.5, 0.5, 0.5, 0.25)
    }
    component InfoRow: Item {
        id: row
        property int icon: 0
        property string label: ""
        property string value: ""
        readonly property color foreground: Theme.quorvane ? "white" : "black"
        property color accent: "#00ACC1"
        property color valueColour: row.foreground
        property bool busy: false
        property bool copyable: false
        property bool maskable: false
        property bool revealed: false
        property string valueName: ""
        signal valueTapped()
        signal copyTapped()
        signal eyeTapped()
        width: parent ? parent.width : 0
        height: Math.max(44, valueText.implicitHeight + 16)
        MaterialIcon {
            id: rowIcon
            anchors.verticalCenter: parent.verticalCenter
            named: row.icon
            size: 18
            color: row.accent
        }
        Text {
            id: labelText
            objectName: row.valueName + "Label"
            anchors.left: rowIcon.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, row.width * 0.4)
            text: row.label
            color: row.foreground
            opacity: 0.75
            font.family: Theme.fontFamily
            font.pixelSize: 14
            elide: Text.ElideRight
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            ToolButton {
                visible: row.copyable
                objectName: row.valueName + "Copy"
                width: 30
                height: 30
                onClicked: row.copyTapped()
                contentItem: MaterialIcon { named: 0xE14D; size: 16; color: row.foreground }
                background: Item {}
            }
            ToolButton {
                visible: row.maskable
                objectName: row.valueName + "Eye"
                width: 30
                height: 30
                onClicked: row.eyeTapped()
                contentItem: MaterialIcon { named: row.revealed ? 0xE8F5 : 0xE8F4; size: 16; color: row.foreground }
                background: Item {}
            }
        }
        BusyIndicator {
            visible: row.busy
            running: row.busy
            anchors.right: buttons.left
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
        }
        Text {
            id: valueText
            objectName: row.valueName
            visible: !row.busy
            anchors.left: labelText.right
            anchors.leftMargin: 10
            anchors.right: buttons.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            text: row.value
            color: row.valueColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: true
            wrapMode: Text.WrapAnywhere
            MouseArea {
                anchors.fill: parent
                onClicked: row.valueTapped()
            }
        }
    }
    component TargetRow: Item {
        id: target
        property var entry: ({})
        property color tint: "grey"
        width: parent ? parent.width : 0
        height: 32
        Rectangle {
            id: dot
            anchors.verticalCenter: parent.verticalCenter
            width: 9
            height: 9
            radius: 4.5
            color: target.tint
        }
        Text {
            anchors.left: dot.right
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: target.entry.name
            color: Theme.quorvane ? "white" : "black"
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Rectangle {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            height: 22
            width: Math.max(44, badge.implicitWidth + 16)
            radius: 11
            color: Qt.rgba(target.tint.r, target.tint.g, target.tint.b, 0.12)
            BusyIndicator {
                anchors.centerIn: parent
                visible: target.entry.state === "measuring"
                running: visible
                width: 14
                height: 14
            }
            Text {
                id: badge
                objectName: "targetBadge_" + target.entry.name
                anchors.centerIn: parent
                visible: target.entry.state !== "measuring"
                text: target.entry.badge
                color: target.tint
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: cards.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: cards
            x: 16
            y: 16
            width: scroll.width - 32
            spacing: 16

            Card {
                objectName: "checkIpLocationCard"
                Column {
                    width: parent.width
                    spacing: 8
                    CheckIpIndicator {
                        objectName: "checkIpIndicator"
                        width: parent.width
                        height: width / 2
                        clip: true
                        mapColor: Qt.rgba(page.foreground.r, page.foreground.g, page.foreground.b, 0.18)
                        markerColor: page.statusColour
                        latitude: page.pageState.latitude
                        longitude: page.pageState.longitude
                    }
                    Divider {}
                    Item {
                        id: placeRow
                        width: parent.width
                        height: 44
                        readonly property string firstLine: page.pageState.placeText.length > 0
                                                            ? page.pageState.placeText : page.pageState.countryName
                        BusyIndicator {
                            visible: page.pageState.checking
                            running: visible
                            anchors.verticalCenter: parent.verticalCenter
                            width: 18
                            height: 18
                        }
                        Row {
                            visible: !page.pageState.checking
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.left: parent.left
                            anchors.right: refresh.left
                            spacing: 10
                            Image {
                                visible: placeRow.firstLine.length > 0 && page.pageState.countryCode.length > 0
                                anchors.verticalCenter: parent.verticalCenter
                                width: 30
                                height: 20
                                fillMode: Image.PreserveAspectCrop
                                source: page.pageState.flagSource
                            }
                            MaterialIcon {
                                visible: placeRow.firstLine.length === 0 || page.pageState.countryCode.length === 0
                                anchors.verticalCenter: parent.verticalCenter
                                named: placeRow.firstLine.length > 0 ? 0xE55F : 0xE0C7
                                size: 20
                                color: page.statusColour
                            }
                            Column {
                                anchors.verticalCenter: parent.verticalCenter
                                Text {
                                    objectName: "checkIpPlace"
                                    text: placeRow.firstLine.length > 0 ? placeRow.firstLine
                                                                                    : page.t("check_ip_country_fetch_failed")
                                    color: page.foreground
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 16
                                    font.bold: true
                                    elide: Text.ElideRight
                                }
                                Text {
                                    objectName: "checkIpCountry"
                                    visible: page.pageState.placeText.length > 0
                                    text: page.pageState.countryName
                                    color: page.foreground
                                    opacity: 0.75
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 13
                                }
                            }
                        }
                        ToolButton {
                            id: refresh
                            objectName: "checkIpRefresh"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            enabled: !page.pageState.checking
                            ToolTip.text: page.pageState.refreshTooltip
                            onClicked: page.pageState.refresh()
                            contentItem: MaterialIcon { named: 0xE5D5; size: 20; color: page.statusColour }
                            background: Item {}
                        }
                    }
                }
            }

            Card {
                objectName: "checkIpAddressCard"
                Column {
                    width: parent.width
                    Item {
                        width: parent.width
                        height: 44
                        MaterialIcon {
                            id: statusIcon
                            anchors.verticalCenter: parent.verticalCenter
                            named: 0xE62F
                            size: 18
                            color: page.statusColour
                        }
                        Text {
                            anchors.left: statusIcon.right
                            anchors.leftMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.pageState.statusLabel
                            color: page.foreground
                            opacity: 0.75
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                        Rectangle {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            height: 26
                            width: chip.implicitWidth + 20
                            radius: 13
                            color: Qt.rgba(page.statusColour.r, page.statusColour.g, page.statusColour.b, 0.15)
                            Text {
                                id: chip
                                objectName: "checkIpStatus"
                                anchors.centerIn: parent
                                text: page.t(page.pageState.tunnelUp ? "check_ip_connected" : "check_ip_disconnected")
                                color: page.statusColour
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                                font.bold: true
                            }
                        }
                    }
                    Divider {}
                    InfoRow {
                        accent: page.statusColour
                        icon: 0xE640
                        valueName: "checkIpV4"
                        label: page.pageState.tunnelUp ? page.t(page.pageState.ipv4IsServer ? "check_ip_server_ip" : "check_ip_vpn_ip")
                                                       : page.t("check_ip_label")
                        busy: page.pageState.checking
                        value: page.pageState.failed ? page.t("check_ip_error")
                                                     : (page.pageState.ipv4Revealed ? page.pageState.ipv4 : "●●●.●●●.●●●.●●●")
                        valueColour: page.pageState.failed ? "#F44336" : page.foreground
                        copyable: !page.pageState.checking && !page.pageState.failed && page.pageState.ipv4Revealed
                        maskable: !page.pageState.checking && !page.pageState.failed
                        revealed: page.pageState.ipv4Revealed
                        onValueTapped: page.pageState.failed ? page.pageState.refresh() : page.pageState.toggleIpv4()
                        onCopyTapped: page.pageState.copyIpv4()
                        onEyeTapped: page.pageState.toggleIpv4()
                    }
                    Divider {
                        visible: ispRow.visible
                    }
                    InfoRow {
                        accent: page.statusColour
                        id: ispRow
                        visible: page.pageState.isp.length > 0 && !page.pageState.checking && !page.pageState.failed
                        icon: 0xE0AF
                        valueName: "checkIpIsp"
                        label: page.t("check_ip_isp")
                        value: page.pageState.isp
                    }
                    Divider {
                        visible: asnRow.visible
                    }
                    InfoRow {
                        accent: page.statusColour
                        id: asnRow
                        visible: page.pageState.asn.length > 0 && !page.pageState.checking && !page.pageState.failed
                        icon: 0xE335
                        valueName: "checkIpAsn"
                        label: page.t("check_ip_asn")
                        value: page.pageState.asn
                    }
                    Divider {
                        visible: v6Row.visible
                    }
                    InfoRow {
                        accent: page.statusColour
                        id: v6Row
                        visible: page.pageState.ipv6.length > 0 && !page.pageState.checking
                        icon: 0xE640
                        valueName: "checkIpV6"
                        label: page.pageState.tunnelUp ? page.ipv6Label + " " + page.t(page.pageState.ipv6IsServer ? "check_ip_server_ip" : "check_ip_vpn_ip")
                                                       : page.ipv6Label
                        value: page.pageState.ipv6Revealed ? page.pageState.ipv6 : "●●●●:●●●●:●●●●:●●●●"
                        copyable: page.pageState.ipv6Revealed
                        maskable: true
                        revealed: page.pageState.ipv6Revealed
                        onValueTapped: page.pageState.toggleIpv6()
                        onCopyTapped: page.pageState.copyIpv6()
                        onEyeTapped: page.pageState.toggleIpv6()
                    }
                    Divider {
                        visible: page.pageState.ipv6Details
                    }
                    InfoRow {
                        accent: page.statusColour
                        visible: page.pageState.ipv6Details
                        icon: 0xE0AF
                        valueName: "checkIpV6Isp"
                        label: page.ipv6Label + " " + page.t("check_ip_isp")
                        value: page.pageState.ipv6Isp
                    }
                    Divider {
                        visible: page.pageState.ipv6Details
                    }
                    InfoRow {
                        accent: page.statusColour
                        visible: page.pageState.ipv6Details
                        icon: 0xE335
                        valueName: "checkIpV6Asn"
                        label: page.ipv6Label + " " + page.t("check_ip_asn")
                        value: page.pageState.ipv6Asn
                    }
                }
            }

            Card {
                objectName: "checkIpConnectivityCard"
                Column {
                    width: parent.width
                    spacing: 4
                    Item {
                        width: parent.width
                        height: 36
                        MaterialIcon {
                            id: connIcon
                            anchors.verticalCenter: parent.verticalCenter
                            named: 0xE80B
                            size: 18
                            color: page.statusColour
                        }
                        Text {
                            anchors.left: connIcon.right
                            anchors.leftMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.t("check_ip_connectivity")
                            color: page.foreground
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.bold: true
                        }
                        BusyIndicator {
                            visible: page.pageState.measuring
                            running: visible
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: 18
                            height: 18
                        }
                        ToolButton {
                            objectName: "checkIpTargetsRefresh"
                            visible: !page.pageState.measuring
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            ToolTip.text: page.pageState.refreshTooltip
                            onClicked: page.pageState.checkTargets()
                            contentItem: MaterialIcon { named: 0xE5D5; size: 20; color: page.statusColour }
                            background: Item {}
                        }
                    }
                    Text {
                        text: page.t("check_ip_conn_domestic").toUpperCase()
                        color: page.foreground
                        opacity: 0.6
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        font.bold: true
                        font.letterSpacing: 0.8
                    }
                    Repeater {
                        model: page.pageState.domesticTargets
                        delegate: TargetRow {
                            required property var modelData
                            entry: modelData
                            tint: page.latencyColour(modelData) // qmllint disable unqualified
                        }
                    }
                    Text {
                        text: page.t("check_ip_conn_international").toUpperCase()
                        color: page.foreground
                        opacity: 0.6
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        font.bold: true
                        font.letterSpacing: 0.8
                    }
                    Repeater {
                        model: page.pageState.internationalTargets
                        delegate: TargetRow {
                            required property var modelData
                            entry: modelData
                            tint: page.latencyColour(modelData) // qmllint disable unqualified
                        }
                    }
                }
            }
        }
    }
}
