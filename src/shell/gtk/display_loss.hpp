#pragma once
// The loss of the X display (its server ended, the session went) as an end of the application:
// the toolkit cannot go on and would end the process at once, so the application closes instead,
// waits for its work in flight within the end's bound, and then ends the process.
namespace velmora {

class ShellCore;

// From its construction until `end` (or its destruction), the display's loss ends `core` as
// above: it covers the run of the loop only, since once the loop has ended the application's end
// has run already. Nothing where the display is not an X display.
class DisplayLossEnd {
 public:
  explicit DisplayLossEnd(ShellCore& core);
  ~DisplayLossEnd() { end(); }
  // Gives the display's loss back to the handler that had it before. Later calls change nothing.
  void end();
  DisplayLossEnd(const DisplayLossEnd&) = delete;
  DisplayLossEnd& operator=(const DisplayLossEnd&) = delete;

 private:
  void* toolkit_handler_ = nullptr;
};

}  // namespace velmora
