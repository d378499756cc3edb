// TrafficSurge.ini and TrafficSurge.log beside the plugin's own file.
#pragma once

#include "platform.h"

// Reads TrafficSurge.ini beside the plugin's own file into tuning,
// and rewrites TrafficSurge.log beside it with what the reading did: empty
// when there is no such file. Nothing else is opened or written. Without a
// path of its own to be had, the built values hold and nothing is written.
void loadSettings();
