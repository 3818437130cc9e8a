import QtQuick

// A view that draws nothing.
Item {
    width: 0
    height: 0
}
