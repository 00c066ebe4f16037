#pragma once
// The UC client status probe: what the interrupt endpoint thread asks when the UC client's
// heartbeats stay away. Presmon, installed beside Norvex, prints the UC client's sign-in state
// ("1" signed in, "3" signed out) into "SharedFile.txt" in the per-user log folder; it is not
// waited for. GetLyncClientStatus reads what the previous run wrote into sfb_client_state
// (softdev/hid/hid_queue.h) and deletes the file; Check_SFB_Status starts the next run, unless the
// state read says signed out (that result still waits for the supervision to act on it).
//
// Both run on the interrupt endpoint thread; the debug console also runs Check_SFB_Status on its
// own thread.
#include <string>

#include "common/settings.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

inline constexpr const char* kPresmonProgramName = "Presmon";
inline constexpr const char* kSharedFileName = "SharedFile.txt";

// Both read or write the UC client's state as the device `sd` keeps it.
void GetLyncClientStatus(SoftDevice& sd);
void Check_SFB_Status(const SoftDevice& sd, const Settings& config);

// The shared file for a LOCALAPPDATA value: in the log's own folder. Empty when the value is too
// long for the probe's path buffer (the probe then does nothing).
std::string uc_probe_shared_file_path(const std::string& local_app_data);
// Where Presmon is started from: the install folder of the Path setting; an empty or relative
// Path is taken below the executable's folder, never the working folder.
std::string presmon_program_path(const Settings& config);
// Forgets the shared file path built by the last GetLyncClientStatus, as at program start. For
// tests.
void uc_client_probe_forget_path();

}  // namespace zelto::softdev
