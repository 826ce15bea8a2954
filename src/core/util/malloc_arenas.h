#pragma once
// glibc gives threads that allocate at the same time arenas of their own, up
// to eight per core, and an arena keeps the memory freed into it. The node's
// pools (two offload threads, 64 sync threads, the log's thread) and the
// keychain's threads each end up with one, and under a steady load the
// node's private memory grew with them: in a 12-minute soak (bench/soak, 32
// requests/s) by 229 KiB a minute over the second half with glibc's default
// against 100 KiB with two arenas. Those threads mostly wait for the disk, so
// they share the second arena with little contention.
namespace vex {

// Limits the process to two malloc arenas (the first thread's and one
// shared by the others) unless MALLOC_ARENA_MAX or GLIBC_TUNABLES says
// otherwise. Call it first in main, before any thread allocates: glibc fixes
// the limit when the second arena is made.
void limitMallocArenas();

}  // namespace vex
