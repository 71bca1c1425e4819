// Starting a program that outlives its starter.
//
// The browser ends the host 2 s after the channel closes, and with it
// whatever shares its session (POSIX) or job (Windows). A detached process
// runs in a session of its own, holds none of the starter's descriptors or
// handles (so the browser's pipes close when the host ends), works in the
// root folder (POSIX) and its standard streams lead nowhere. One source
// file per system implements it.
#pragma once

#include <string>
#include <vector>

namespace lumeway {

// The running program's own file, for starting it again with other
// arguments. Empty when the system cannot tell.
std::string current_executable();

// This process's id.
long current_process_id() noexcept;

// Ends a process of this user at once (the system's hardest way).
void kill_process(long pid) noexcept;

// True when `pid` is a process of this user running `program` with the one
// argument `arg` (a helper started by spawn_detached). A pid read from a
// file is signalled only after this: the file may be stale, or the process
// since replaced by another.
bool is_own_helper_process(long pid, const std::string& program, const std::string& arg);

// Starts `program` with `args` (argv[1..]) detached, as above, and returns
// once the program is running (or could not be started). Never leaves a
// zombie behind. Throws std::system_error with the system's reason when the
// program cannot be started.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumeway
