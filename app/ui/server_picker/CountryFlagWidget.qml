// A small flag for a server: the flag image its flag and country fields name, scaled to fit
// without cropping, or a globe in the theme's primary colour when there is none. Not mirrored.
import QtQuick
import Tovi.App

Item {
    id: root

    property string flag
    property string country

    implicitWidth: 32
    implicitHeight: 23

    Accessible.role: Accessible.Graphic
    Accessible.name: resolver.label
    Accessible.ignored: resolver.label === ""

    CountryFlag {
        id: resolver
        flag: root.flag
        country: root.country
    }

    Image {
        id: image
        anchors.fill: parent
        source: resolver.source
        sourceSize.width: 2 * root.width
        sourceSize.height: 2 * root.height
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        visible: status === Image.Ready
        Accessible.ignored: true
    }

    Text {
        objectName: "flagGlobe"
        anchors.centerIn: parent
        visible: !image.visible
        text: "\uf1e7"
        font.family: "Material Design Icons"
        font.pixelSize: root.height
        color: appTheme.theme.primary
        Accessible.ignored: true
    }
}
