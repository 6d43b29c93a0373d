#pragma once
/// The signals that end the program from outside (its terminal closed, a kill, an interrupt):
/// taken by a thread of their own, so that the log says why and when the program ended.

#include <functional>
#include <memory>

#include "logger/logger.hpp"

namespace logger {

/// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread, and so in every thread started from
/// it afterwards: call it first in main, before any thread exists. Until WatchEndSignals runs,
/// such a signal waits.
void BlockEndSignals();

/// Starts the thread that takes the first blocked end signal. It writes a warn record "ended by
/// <name>" with `signal` and the fields `describe` gives (what was running), waits until the
/// record is on disk, runs `beforeExit` (the terminal is given back there) and ends the process
/// as the signal's default action does, so that whoever sent it sees it.
void WatchEndSignals(std::shared_ptr<Logger> log, std::function<Fields()> describe,
                     std::function<void()> beforeExit);

}  // namespace logger
