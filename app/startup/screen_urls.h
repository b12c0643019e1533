// Where the module's resources put the documents the start-up loads by address.
#pragma once

namespace tovi::app {

inline constexpr char kRootUrl[] = "qrc:/qt/qml/Tovi/App/VpnMobileApp.qml";
// Shown as the root itself when the root cannot be built.
inline constexpr char kFallbackUrl[] = "qrc:/qt/qml/Tovi/App/FallbackPage.qml";
// The bottom of the screens' stack: RootDecider.qml's page of the route "/".
inline constexpr char kHomeUrl[] = "qrc:/qt/qml/Tovi/App/VpnHomePage.qml";

}  // namespace tovi::app
