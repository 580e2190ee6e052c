#pragma once
// How urgent a queue's work is. Without privileges a Linux thread cannot run above
// the default priority, and every class here is at least as urgent as ordinary
// work, so a queue records its class and its thread runs at the default priority.

namespace orvane::platform::dispatch {

enum class QoS { userInteractive, userInitiated, defaultClass, utility, background };

}  // namespace orvane::platform::dispatch
