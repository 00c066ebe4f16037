#pragma once
// When the heartbeat delivers the phone's GRUU anew, so a UC client that lost it (restarted, signed
// in again) gets it within a few heartbeats.
namespace zelto::softdev {

// Only the link thread uses it, so it has no lock. It is kept for the whole run: the first
// heartbeat in PAIRED after program start refreshes, and then every fourth one.
class GruuRefresh {
 public:
  // One heartbeat in PAIRED: true when the refresh is due, else one heartbeat less to wait.
  bool heartbeat_due() {
    if (gruu_refresh_countdown == 0) return true;
    --gruu_refresh_countdown;
    return false;
  }
  // The GRUU was just refreshed: the next refresh is a full period of heartbeats away.
  void refreshed() { gruu_refresh_countdown = kGruuRefreshEveryHeartbeats - 1; }

 private:
  static constexpr int kGruuRefreshEveryHeartbeats = 4;

  int gruu_refresh_countdown = 0;  // heartbeats in PAIRED still to pass
};

}  // namespace zelto::softdev
