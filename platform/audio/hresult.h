/*
 * Keeps the COM and audio result codes as signed 32-bit values with the bit patterns Windows gives
 * them, and judges success or failure by sign alone, as an HRESULT is read.
 */
#pragma once
// COM and audio result codes with the values Windows gives them, so that callers keep their
// branches and log lines ("0x%08x" prints what a Windows log would show).
#include <cstdint>

namespace platform::audio {

using Hresult = int32_t;

// The unsigned bit pattern is reinterpreted as signed, so any code with its top bit set comes out
// negative: 0x80004005u gives a negative kEFail, and failed() is true for it.
constexpr Hresult hresult(uint32_t bits) { return static_cast<Hresult>(bits); }
// Any value of zero or above counts as success, so kSFalse passes succeeded() as kSOk does;
// telling them apart needs a comparison with kSOk.
constexpr bool succeeded(Hresult hr) { return hr >= 0; }
constexpr bool failed(Hresult hr) { return hr < 0; }

constexpr Hresult kSOk = 0;
constexpr Hresult kSFalse = 1;
constexpr Hresult kEFail = hresult(0x80004005u);
constexpr Hresult kEPointer = hresult(0x80004003u);
constexpr Hresult kENoInterface = hresult(0x80004002u);
constexpr Hresult kEInvalidArg = hresult(0x80070057u);
constexpr Hresult kEOutOfMemory = hresult(0x8007000Eu);
constexpr Hresult kEAccessDenied = hresult(0x80070005u);
constexpr Hresult kENotFound = hresult(0x80070490u);        // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
constexpr Hresult kRpcEChangedMode = hresult(0x80010106u);  // COM entered in another apartment
constexpr Hresult kCoENotInitialized = hresult(0x800401F0u);
constexpr Hresult kStgEAccessDenied = hresult(0x80030005u);  // property store opened read-only

constexpr Hresult kAudclntENotInitialized = hresult(0x88890001u);
constexpr Hresult kAudclntEAlreadyInitialized = hresult(0x88890002u);
constexpr Hresult kAudclntEWrongEndpointType = hresult(0x88890003u);
constexpr Hresult kAudclntEDeviceInvalidated = hresult(0x88890004u);
constexpr Hresult kAudclntENotStopped = hresult(0x88890005u);
constexpr Hresult kAudclntEBufferTooLarge = hresult(0x88890006u);
constexpr Hresult kAudclntEOutOfOrder = hresult(0x88890007u);
constexpr Hresult kAudclntEUnsupportedFormat = hresult(0x88890008u);
constexpr Hresult kAudclntEInvalidSize = hresult(0x88890009u);
constexpr Hresult kAudclntEBufferError = hresult(0x88890018u);
constexpr Hresult kAudclntEExclusiveModeNotAllowed = hresult(0x8889000Eu);
constexpr Hresult kAudclntEEndpointCreateFailed = hresult(0x8889000Fu);
constexpr Hresult kAudclntEServiceNotRunning = hresult(0x88890010u);
constexpr Hresult kAudclntEEventHandleNotSet = hresult(0x88890014u);
constexpr Hresult kAudclntEBufferSizeError = hresult(0x88890016u);
// Its top bit is clear, so this code is positive and succeeded() is true for it; it is found only
// by comparing the value itself.
constexpr Hresult kAudclntSBufferEmpty = hresult(0x08890001u);

}  // namespace platform::audio
