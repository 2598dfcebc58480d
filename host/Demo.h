// The built-in scenario on the simulated bus (Linux build); elsewhere it says it needs one.
#pragma once

int RunDemo();
