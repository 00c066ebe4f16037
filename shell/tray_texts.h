/*
 * Fixed texts of the tray icon, its balloons and its menu, kept in code page 1252 and turned into
 * UTF-8 only when tray.cpp hands them to the backend. Tooltips must fit the 127 characters
 * copy_cut keeps in szTip, and balloons the 255 of szInfo.
 */
#pragma once
// Texts of the tray icon, its balloons and its menu, in code page 1252 as the program stores them.

namespace zelto::shell {

// init_tray copies this into szInfoTitle when it adds the icon, so it heads every balloon.
inline constexpr const char* kTrayTitle = "Corvala Zelto Vevivuzir";

// Tooltips.
inline constexpr const char* kTipNotPaired = "Corvala Zelto Vevivuzir - Not Paired";
// Tooltips are set together with an icon through update_tray.
inline constexpr const char* kTipPaired = "Corvala Zelto Vevivuzir - Paired";
inline constexpr const char* kTipZeltoMode = "Corvala Zelto Vevivuzir - Zelto Mode";
inline constexpr const char* kTipPairingInProgress = "Pairing in Progress";
// on_pair_error shows this with kBalloonInvalidPaircode and then reopens the pair dialog.
inline constexpr const char* kTipInvalidPaircode = "Invalid Paircode. Please retry";
inline constexpr const char* kTipNetworkError = "Unable to pair. Check network connection";

// Balloons ("" takes a shown balloon away).
inline constexpr const char* kBalloonNone = "";
// Ends with byte 0x85, kCp1252Ellipsis, so this text is not plain ASCII and relies on the
// conversion.
inline constexpr const char* kBalloonInitiated = "Initiated\x85";
inline constexpr const char* kBalloonPaired = "Paired";
inline constexpr const char* kBalloonActivated = "Activated";
inline constexpr const char* kBalloonDeactivated = "Deactivated";
inline constexpr const char* kBalloonReconnecting = "Pairing error. Reconnecting";
inline constexpr const char* kBalloonUnpaired = "Unpaired";
inline constexpr const char* kBalloonInvalidPaircode = "Invalid Paircode. Please retry";

// Menu.
inline constexpr const char* kMenuAbout = "About Corvala Zelto";
inline constexpr const char* kMenuPair = "Pair with Phone";
// Shown with command id 0 while the state is ENUMERATING, so picking it does nothing.
inline constexpr const char* kMenuPairing = "Pairing...";
inline constexpr const char* kMenuUnpair = "Unpair with Phone";
inline constexpr const char* kMenuWebUi = "Launch Phone Web UI";
inline constexpr const char* kMenuStatus = "Zelto Status";
inline constexpr const char* kMenuExit = "Exit";

// The status line of the "Zelto Status" submenu.
inline constexpr const char* kStatusDisconnected = "Disconnected";
inline constexpr const char* kStatusNotPaired = "Not Paired";
inline constexpr const char* kStatusPaired = "Paired";
inline constexpr const char* kStatusZeltoMode = "Zelto Mode";

}  // namespace zelto::shell
