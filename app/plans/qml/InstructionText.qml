import QtQuick
import Plenvik.Shell

// One instruction of the payment pending page: HTML centred, plain text centred unless it is
// a numbered list. `block` is {"text", "html", "startAligned"}; an empty text hides it.
Text {
    id: instruction
    property var block: ({})
    visible: (instruction.block.text ?? "").length > 0
    text: instruction.block.text ?? ""
    textFormat: instruction.block.html === true ? Text.RichText : Text.PlainText
    horizontalAlignment: instruction.block.startAligned === true ? Text.AlignLeft : Text.AlignHCenter
    wrapMode: Text.Wrap
    color: Theme.pageTextColour
    linkColor: Theme.mainColour
    font.family: Theme.fontFamily
    font.pixelSize: 15
    lineHeight: 1.3
}
