// Stopping long runs: a loop that may run for minutes asks, at a coarse interval, whether the
// user has asked to stop (Ctrl-C).  The host that calls the engine (the Python binding) installs
// the poll; without one nothing is ever interrupted.  Ask only on the thread that called the
// engine, never from a worker thread.
#pragma once

namespace kyros {

// Installs the poll: a function returning true when the run should stop.  nullptr removes it.
void set_interrupt_poll(bool (*poll)());

// Polls once; true when the run should stop.  Once true it stays true until clear_interrupt(),
// so every enclosing loop sees the same answer.
bool interrupted();

// Forgets an earlier stop: the binding calls it at the start of each call.
void clear_interrupt();

}  // namespace kyros
