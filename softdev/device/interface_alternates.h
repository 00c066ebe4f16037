#pragma once
// The alternate setting each interface of the emulated device is at: written by SET_INTERFACE on
// the link thread, reported by GET_INTERFACE; every interface is back at 0 when a new session's
// link thread starts (the device was plugged in anew).
#include <array>
#include <atomic>
#include <cstdint>

namespace zelto::softdev {

inline constexpr unsigned kUsbInterfaceCount = 4;
inline std::array<std::atomic<uint8_t>, kUsbInterfaceCount> interface_alternate{};

inline void reset_interface_alternates() {
  for (auto& a : interface_alternate) a.store(0);
}

}  // namespace zelto::softdev
