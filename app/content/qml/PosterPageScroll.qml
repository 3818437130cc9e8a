import QtQuick

// The scrolling body of the poster pages: a field that takes the keyboard focus (by Tab, or
// from the keyboard's next action) scrolls into view, with a small margin; inside an item that
// asks for it (`revealWhole`, the e-mail section with its suggestions) that whole item does.
Flickable {
    id: scroll
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    function reveal(item) {
        let inside = false
        for (let p = item; p; p = p.parent) {
            if (p === scroll.contentItem) {
                inside = true
                break
            }
            if (p.revealWhole === true) item = p
        }
        if (!inside || scroll.height <= 0) return
        const top = item.mapToItem(scroll.contentItem, 0, 0).y
        const bottom = top + item.height
        const most = Math.max(0, scroll.contentHeight - scroll.height)
        if (top - 12 < scroll.contentY)
            scroll.contentY = Math.max(0, top - 12)
        else if (bottom + 12 > scroll.contentY + scroll.height)
            scroll.contentY = Math.min(most, bottom + 12 - scroll.height)
    }

    Connections {
        target: scroll.Window.window
        function onActiveFocusItemChanged() {
            const item = scroll.Window.activeFocusItem
            if (item) scroll.reveal(item)
        }
    }
}
