// The result codes of the server's operations. 0 is success; a non-zero
// code becomes a reply with "result" 1 and the text of Utils::error_handle,
// chosen by the code alone.
#pragma once

#include <cstdint>

namespace Korvalith::QVR::Result {

inline constexpr int32_t Success = 0;
inline constexpr int32_t Unavailable = 1;       // no engine object
inline constexpr int32_t AppNotFound = 4;       // no app under the pid for this connection
inline constexpr int32_t AppExists = 5;         // app add: the pid is registered already
inline constexpr int32_t KvxarOpInvalid = 6;    // package add: "op" is none of 0, 1, 2
inline constexpr int32_t FileNotRead = 7;       // package add: the file cannot be read
inline constexpr int32_t FileEmpty = 8;         // package add: the file is empty
inline constexpr int32_t FileInvalid = 9;       // package add: no usable graph
inline constexpr int32_t KvxarNotFound = 10;    // no package of the app under "uuid"
inline constexpr int32_t DuplicateMismatch = 11; // duplicate: graph counts differ
inline constexpr int32_t InputNotFound = 12;    // update: no input with that uid
// Codes of the checks the server makes beyond presence.
inline constexpr int32_t GraphOutOfRange = 13;  // "graph_idx" names no graph of the package
inline constexpr int32_t ValueMismatch = 14;    // update: not the input's type word, or too few numbers
inline constexpr int32_t NoRenderEngine = 15;   // render: no engine library was loaded
inline constexpr int32_t EndpointMismatch = 16; // render: notification endpoint is not the app's
inline constexpr int32_t PresetInvalid = 17;    // preset load: the text is no preset
inline constexpr int32_t OutputNotFound = 18;   // render: an output entry names no output of the graph
inline constexpr int32_t OutputPathTooLong = 19; // render: an output's path or file name exceeds the system's limits
inline constexpr int32_t FormatNotWritable = 20; // render: an output's format cannot be written at its depth
inline constexpr int32_t NotificationsWaiting = 21; // render: the notifications waiting leave no room for one more
inline constexpr int32_t FileTooLarge = 22;         // package add: more than the package memory setting allows
inline constexpr int32_t BitDepthUnknown = 23;      // render: an output's "bitdepth" is none of "8", "16", "32"
inline constexpr int32_t ImageNotRead = 24;         // update: the image file cannot be read as an input image

} // namespace Korvalith::QVR::Result
