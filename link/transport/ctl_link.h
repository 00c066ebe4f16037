#pragma once
// The control link's socket: the session thread owns it; other threads end a session by kicking it.
#include "platform/net/control_socket.h"

extern platform::ControlSocket ctl_socket;
