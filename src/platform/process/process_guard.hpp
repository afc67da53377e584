#pragma once
// The guard between the application and each child program (see process_tree.hpp).
//
// A tree's direct child is this same executable started with a private first argument. Before
// anything else runs, that process becomes the guard: a child subreaper that gets SIGTERM when
// the application goes (however it goes), starts the program as its only child and then waits.
// Every descendant of the program that is orphaned, whatever session or process group it moved
// to, becomes the guard's child. When the program ends, when the application asks (SIGTERM) or
// when the application dies, the guard kills its children until none is left, each orphan
// reaching it as its parent dies, and then ends the way the program ended (the same exit code,
// or the same signal).
//
// A tree whose program's descendants are to stay when it ends (a clipboard tool whose first
// process ends once a second one serves the clipboard) starts its guard with kProcessGuardKeep
// after the flag: the guard then writes the program's raw wait status to fd 5 when it ends, keeps
// the descendants until it is asked to end, the application dies or none is left, and only then
// ends like the program.
//
// How the spawner hands the program over:
//   fd 3  the start-error pipe: errno of a failed execve, end of file once the program runs
//   fd 4  the program: NUL-terminated texts, its path, its argument count, its arguments (the
//         first one being its name), then its environment; in a memory file of kGuardProgramName
//         sealed with kGuardProgramSeals. A process started with the flag whose fd 4 is anything
//         else is no guard: it starts as the application, and fds 3 and 4 stay untouched.
//   SIGTERM and SIGCHLD blocked, the parent-death signal SIGTERM, the working folder the
//   program's.
#include <fcntl.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::process {

inline constexpr std::string_view kProcessGuardFlag = "--velmora-process-guard";
inline constexpr int kGuardErrorFd = 3;
inline constexpr int kGuardProgramFd = 4;
inline constexpr std::string_view kProcessGuardKeep = "keep";
inline constexpr int kGuardStatusFd = 5;  // kept trees only
inline constexpr const char* kGuardProgramName = "velmora-guarded-program";
inline constexpr int kGuardProgramSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// The texts of fd 4 for a program.
std::string guard_program_record(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment);

}  // namespace velmora::process
