#pragma once
// Fresh media streams for one test, installed as the program's while the scope lives, and the
// soft device's control of them as the session installs it.
#include "media/media_streams.h"
#include "media/media_streams_control.h"
#include "softdev/media_control.h"
#include "tests/support/installed_scope.h"

using MediaStreamsScope = InstalledScope<MediaStreams, MediaStreams, installed_media_streams, install_media_streams>;
using MediaStreamsControlScope =
    InstalledScope<MediaStreamsControl, MediaControl, installed_media_control, install_media_control>;
