#pragma once
// Fresh media streams for one test, installed as the program's while the scope lives, and the
// soft device's control of them as the session installs it.
#include "media/media_streams.h"
#include "media/media_streams_control.h"
#include "softdev/media_control.h"
#include "tests/support/installed_scope.h"

using MediaStreamsScope = InstalledScope<zelto::media::MediaStreams, zelto::media::MediaStreams,
                                         zelto::media::installed_media_streams, zelto::media::install_media_streams>;
using MediaStreamsControlScope =
    InstalledScope<zelto::media::MediaStreamsControl, zelto::softdev::MediaControl,
                   zelto::softdev::installed_media_control, zelto::softdev::install_media_control>;
