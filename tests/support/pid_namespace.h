// A process in a PID namespace of its own, with a /proc of its own, as a sandbox runs one: started
// through unshare(1), as root at once, else inside a user namespace of its own where the user is
// root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The program to start and its arguments, so that it runs that program with those arguments as
// process 1 of a new PID namespace, ended when the starter is killed; none where this machine
// lets no such namespace be made (the caller skips). "/proc/self/exe" names this program.
std::optional<std::vector<std::string>>
inNewPidNamespace(const std::string& program, const std::vector<std::string>& arguments);

// The first child of that process, as this process's /proc numbers it, once there is one: the
// program the starter above runs. -1 when none came within the seconds.
pid_t firstChildOf(pid_t parent, double seconds);

// The PID namespace the process runs in (the inode behind /proc/<pid>/ns/pid); 0 when unknown.
std::uint64_t pidNamespaceOf(pid_t pid);

}  // namespace testing_support
