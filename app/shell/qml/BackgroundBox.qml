import QtQuick

// A box painted with a page background: a top-to-bottom gradient when it has two or more
// stops, else the colour.
Rectangle {
    id: box
    property color colour: "transparent"
    property var stops: []

    readonly property bool isGradient: box.stops.length >= 2
    color: box.colour
    gradient: box.isGradient ? fill : null

    Gradient {
        id: fill
        GradientStop { position: 0; color: box.isGradient ? box.stops[0] : box.colour }
        GradientStop { position: 1; color: box.isGradient ? box.stops[box.stops.length - 1] : box.colour }
    }
}
