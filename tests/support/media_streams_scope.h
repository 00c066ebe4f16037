#pragma once
// Fresh media streams for one test, installed as the program's while the scope lives.
#include "media/media_streams.h"
#include "tests/support/installed_scope.h"

using MediaStreamsScope = InstalledScope<zelto::media::MediaStreams, zelto::media::MediaStreams,
                                         zelto::media::installed_media_streams, zelto::media::install_media_streams>;
