/*
 * Keeps the program-lifetime MediaStreams and serves every lookup through an installed slot, so a
 * test can put its own streams in and later return to the program's.
 */
#include "media/media_streams.h"

#include "common/installed_instance.h"
#include "media/media_namespace.h"

namespace zelto::media {

namespace {

ProcessLifetime<MediaStreams> program_streams;
constinit InstalledInstance<MediaStreams> installed{program_streams.value};

}  // namespace

MediaStreams& media_streams() { return installed.get(); }

void install_media_streams(MediaStreams* s) { installed.install(s); }

MediaStreams* installed_media_streams() { return installed.installed(); }

}  // namespace zelto::media
