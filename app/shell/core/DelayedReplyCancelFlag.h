// Set by STOPPLAY and STOP_SOUND on any channel; the custom scheme's delayed
// replies read and clear it and are dropped when it is set. The local
// servers' held answers do not look at it.
#pragma once

#include <atomic>

std::atomic<bool>& DelayedReplyCancelFlag();
