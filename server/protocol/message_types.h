// The message-kind tags of the protocol: the "type" of every request and of
// both notifications. Fixed for the life of the protocol; clients compare
// them byte for byte, case-sensitively.
#pragma once

namespace Korvalith::QVR {

// Requests.
inline constexpr char system_message_type[] = "QVRS-SYST-0000-0001"; // app add, app remove, stop
inline constexpr char kvxar_message_type[] = "QVRS-KVXR-0000-0002";  // package add, remove, update, render
inline constexpr char preset_message_type[] = "QVRS-PRST-0000-0003"; // preset create, preset load
// What envelope decoding returns once its error reply is made; a request
// that names it gets the empty object.
inline constexpr char decode_error_type[] = "QVRS-DERR-0000-0004";
// Notifications posted to a client app over HTTP.
inline constexpr char render_message_type[] = "QVRS-RNDR-0000-0005";
inline constexpr char link_message_type[] = "QVRS-LINK-0000-0006";

static_assert(sizeof(system_message_type) == 20 && sizeof(kvxar_message_type) == 20 &&
              sizeof(preset_message_type) == 20 && sizeof(decode_error_type) == 20 &&
              sizeof(render_message_type) == 20 && sizeof(link_message_type) == 20);

} // namespace Korvalith::QVR
