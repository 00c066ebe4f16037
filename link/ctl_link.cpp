/*
 * Defines the global control socket object, default-constructed at static initialization.
 */
#include "link/ctl_link.h"

platform::ControlSocket ctl_socket;
