import QtQuick
import Plenvik.Screens

// The dotted world map with the pulsing marker at the given coordinates (both given: the
// marker shows and pulses; otherwise only the map).
Item {
    id: indicator

    property color mapColor: "#8a8a8a"
    property color markerColor: "#ff5252"
    property var latitude: undefined
    property var longitude: undefined
    readonly property alias pulsing: marker.pulsing

    implicitWidth: 300
    implicitHeight: width / 2

    WorldMap {
        objectName: "worldMap"
        anchors.fill: parent
        color: indicator.mapColor
    }

    LocationMarker {
        id: marker
        objectName: "locationMarker"
        anchors.fill: parent
        color: indicator.markerColor
        latitude: indicator.latitude
        longitude: indicator.longitude
    }
}
