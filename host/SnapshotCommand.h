// usbmm snapshot FILE [--anonymize]: records what the module would see of this machine into
// FILE without starting the module, and says what it recorded. And, on the simulated machine
// of the Linux build, the demo that replays such a file.
#pragma once

// 0 when the snapshot was written; 1 when it could not be, or FILE is there already and
// `overwrite` was not given.
int RunSnapshot(const char* file, bool anonymize, bool overwrite);

#ifndef _WIN32
// Plugs the snapshot in FILE into the (reset) simulated machine, starts the module with a
// printing host, and prints the devices it reports.
// 0 on success; 1 when the file cannot be read or plugged, or the module does not start.
int RunReplayDemo(const char* file);
#endif
