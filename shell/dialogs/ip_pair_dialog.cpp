/*
 * Lays out the IP pairing dialog and keeps its model. open shows the last address entered, read
 * from the packed last_ip_octets, and field_changed keeps each octet as at most three digits. Pair
 * stores the address twice: packed for the next open, and in network order for the session. It
 * then forgets the SSH host key for that address and sets the manual-pair event. Every end,
 * whether Pair, Cancel or a close, clears hPairDlg.
 */
#include "shell/dialogs/ip_pair_dialog.h"

#include "link/transport/ssh_host_keys.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

namespace {

constexpr int kIpPairResource = 148;
constexpr int kPairBitmap = 142;
constexpr int kDialogWidth = 250;
constexpr int kDialogHeight = 85;

constexpr ControlSpec kControls[] = {
    {kIpPairTitle, "Enter the IP Address of the Tavix Phone", 2, 10, 250, 12},
    {kIpPairAddress, "", 70, 32, 113, 13, ControlKind::Address, nullptr, IpPairDialog::kFieldDigits},
    {kButtonOk, "Pair", 73, 67, 50, 14, ControlKind::Button},
    {kButtonCancel, "Cancel", 130, 67, 50, 14, ControlKind::Button},
};

constexpr FontSpec kFonts[] = {
    {kIpPairTitle, 18, kFontWeightBold},
    {kIpPairAddress, 20, kFontWeightNormal},
};

constexpr int kOctetMax = 255;
constexpr int kBitsPerOctet = 8;
constexpr int kDecimalBase = 10;

}  // namespace

const DialogSpec kIpPairDialogSpec{
    kIpPairResource,         "Corvala Zelto Vevivuzir", kDialogWidth, kDialogHeight, kPairBitmap, kControls, kFonts,
    /*taskbar_button=*/true, /*near_tray=*/true};

// Shifts each octet in from the right, so {192, 168, 1, 20} packs to 0xC0A80114.
uint32_t pack_ip_octets(const IpOctets& octets) {
  uint32_t packed = 0;
  for (uint8_t o : octets) packed = (packed << kBitsPerOctet) | o;
  return packed;
}

IpOctets unpack_ip_octets(uint32_t packed) {
  IpOctets octets{};
  // Walks from the last octet back, taking the low byte each time, which undoes pack_ip_octets.
  for (std::size_t i = octets.size(); i-- > 0;) {
    octets[i] = static_cast<uint8_t>(packed & kOctetMax);
    packed >>= kBitsPerOctet;
  }
  return octets;
}

uint32_t ip_octets_network_order(const IpOctets& octets) {
  uint32_t value = 0;
  // Copies the bytes as they lie, so the first octet is the first byte in memory on any host; on a
  // little-endian host {192, 168, 1, 20} reads as 0x1401A8C0.
  std::memcpy(&value, octets.data(), sizeof value);
  return value;
}

void IpPairDialog::open(platform::Hwnd self) {
  open_ = true;
  end_code_.reset();
  ctx_.dialogs.hPairDlg.store(self);
  IpOctets shown = unpack_ip_octets(ctx_.dialogs.last_ip_octets.load());
  for (std::size_t i = 0; i < kFields; ++i) fields_[i] = std::to_string(shown[i]);
}

bool IpPairDialog::field_changed(std::size_t index, std::string_view text) {
  if (!is_open() || index >= kFields || text.size() > kFieldDigits) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int value = 0;
  for (char c : text) value = value * kDecimalBase + (c - '0');
  // At most three digits keep value at 999 or below; for example "300" is stored as "255", while
  // "042" is kept as typed.
  fields_[index] = value > kOctetMax ? std::to_string(kOctetMax) : std::string(text);
  return true;
}

IpOctets IpPairDialog::octets() const {
  IpOctets out{};
  for (std::size_t i = 0; i < kFields; ++i)
    out[i] = fields_[i].empty() ? 0 : static_cast<uint8_t>(std::stoi(fields_[i]));
  return out;
}

void IpPairDialog::end(int code) {
  // The open pairing dialog is cleared on every end, before the end code makes is_open false.
  ctx_.dialogs.hPairDlg.store(0);
  end_code_ = code;
}

std::optional<int> IpPairDialog::press(int button) {
  if (!is_open()) return std::nullopt;
  if (button == kButtonCancel) {
    end(kDialogEndCancel);
    return end_code_;
  }
  if (button != kButtonOk) return std::nullopt;

  // The event is opened before the address is stored; when no handle can be had, the address is
  // still stored and only the set is skipped.
  platform::Event manual_pair = open_manual_pair_event(ctx_.run.program, "IPPairing", __LINE__);
  IpOctets entered = octets();
  // Stored packed so that the next open shows this address.
  ctx_.dialogs.last_ip_octets.store(pack_ip_octets(entered));
  uint32_t address = ip_octets_network_order(entered);
  ctx_.pairing.ip_pairing_address.store(address);
  log_msg(ZELTO_DBG_WRN, "Entered ipAddress %d (%d.%d.%d.%d)\n\n", static_cast<int32_t>(address), entered[0],
          entered[1], entered[2], entered[3]);
  // A new manual pairing trusts the phone's SSH host key afresh.
  ssh_forget_host_key(std::to_string(entered[0]) + "." + std::to_string(entered[1]) + "." + std::to_string(entered[2]) +
                      "." + std::to_string(entered[3]));
  // Set after the address is stored: the session reads it once released.
  if (manual_pair) manual_pair->set();
  end(kDialogEndOk);
  return end_code_;
}

std::optional<int> IpPairDialog::destroyed(uintptr_t wparam) {
  if (!is_open() || wparam != CLOSE_DLG_CODE) return std::nullopt;
  end(kDialogEndClosed);
  return end_code_;
}

}  // namespace zelto::shell
