/*
 * Defines the one control socket shared by the session thread and the threads that kick it.
 */
#include "link/transport/ctl_link.h"

platform::ControlSocket ctl_socket;
