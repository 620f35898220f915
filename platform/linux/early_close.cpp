/*
 * Close requests caught before anything else of the program runs.
 *
 * A SIGTERM that reaches the process before its handler is installed kills
 * it by the signal. main() installs the handler first thing, but main runs
 * only after the dynamic loader has mapped and relocated every shared
 * library and run each library's initialisers (GnuTLS, GLib and D-Bus among
 * them) and the C++ runtime's. An entry of the executable's .preinit_array
 * runs before all of those initialisers, right after relocation, so the
 * handler is in place that much earlier. What remains is the loader's own
 * mapping and relocation, which no code of the program can precede.
 *
 * Linked only into Update.exe (an object library, so the linker never drops
 * it): the tools and the test programs keep the default action of SIGTERM.
 */
#include "platform/processes.h"

namespace {

void CatchCloseRequestsBeforeInitialisers(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  platform::CatchCloseRequests();
}

}  // namespace

// The loader calls the entries of .preinit_array with main's arguments.
__attribute__((section(".preinit_array"), used)) void (*const catchCloseRequestsFirst)(int, char**, char**) =
    CatchCloseRequestsBeforeInitialisers;
