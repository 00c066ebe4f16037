#pragma once
// Whether the UC client has the soft USB device's speaker or microphone stream open, and the
// speaker stream's first-packet flag. Written by the soft USB device on the link thread when an
// interface's alternate setting changes; read by the phone link and the audio threads.
#include <atomic>
#include <cstdint>

namespace zelto::softdev {

inline std::atomic<int> spk_active{0};
inline std::atomic<int> mic_active{0};
// Set when the speaker stream starts in playback mode; the first isochronous OUT request then
// opens the render gate and clears it.
inline std::atomic<uint16_t> first_render_pk{0};

}  // namespace zelto::softdev
