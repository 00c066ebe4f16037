#pragma once

// One pairing session, run on its own thread by the supervisor's session loop.
void discovery_server();
