/*
 * Keeps the installed poll and a sticky stop flag: one true poll sets the flag, which stays set
 * until clear_interrupt.
 */
#include "interrupt.h"

namespace kyros {

namespace {
bool (*poll_fn)() = nullptr;
bool stopped = false;
}  // namespace

void set_interrupt_poll(bool (*poll)()) { poll_fn = poll; }

bool interrupted() {
    if (!stopped && poll_fn != nullptr && poll_fn()) stopped = true;
    return stopped;
}

void clear_interrupt() { stopped = false; }

}  // namespace kyros
