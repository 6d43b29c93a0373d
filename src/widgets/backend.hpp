#pragma once
/// Where frames go and where input comes from: the terminal, or a cell buffer for tests.

#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "widgets/canvas.hpp"
#include "widgets/event.hpp"

namespace widgets {

/// Used by Application on its own thread, except emergencyRestore().
class Backend {
 public:
  virtual ~Backend() = default;

  /// Takes over the terminal; an error when there is none to use.
  virtual runtime::Result<void> start() = 0;
  /// Gives the terminal back as it was; does nothing when not started or already given back.
  virtual void stop() = 0;
  /// Gives the terminal back with async-signal-safe calls only, from any thread, while the
  /// interface thread may be drawing: for fatal paths just before the process ends.
  virtual void emergencyRestore() {}

  /// Descriptors that become readable when input is waiting.
  virtual std::vector<int> inputFds() const = 0;
  /// Every event waiting now, without blocking.
  virtual std::vector<Event> readEvents() = 0;
  /// Columns (x) and rows (y).
  virtual Point size() const = 0;
  /// Shows a whole frame at once.
  virtual void present(const CellBuffer& frame) = 0;
  virtual void setMouse(bool on) = 0;
  /// Bytes for the terminal itself, not the screen (a bell, a desktop notice), written between
  /// frames as they are; a backend without a terminal keeps or drops them.
  virtual void passThrough(const std::string& bytes) { (void)bytes; }
};

/// The ncursesw backend on the process's terminal (standard input and output).
std::shared_ptr<Backend> makeTerminalBackend();

/// Gives back the terminal of whichever terminal backend is active, with async-signal-safe calls
/// only; safe from any thread, a signal handler or atexit, and when none is active.
void restoreActiveTerminal();

}  // namespace widgets
