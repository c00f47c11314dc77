#pragma once
// Transaction codes of the test service run by binder_test_peer, and process helpers.
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bindertest {

enum : uint32_t {
    kEcho = 1,          // int32, int64, float, double, cstring, string16, string8, int32 n, n bytes -> same
    kBinderEcho = 2,    // binder -> binder, int32 non-null, int32 local-here
    kCallback = 3,      // binder cb, int32 count, int32 bytes -> int32 status, int32 retries (cb gets one-way kSeq)
    kWho = 4,           // -> int32 calling pid, int32 calling uid, int32 own pid
    kHold = 5,          // binder -> (kept)
    kDrop = 6,          // drops what kHold kept
    kForward = 7,       // binder x, string16 service -> what kCallX on that service replied
    kCallX = 8,         // binder x -> int32 calling pid seen by x, binder x
    kSlow = 9,          // one-way: blocks until kReleaseSlow
    kReleaseSlow = 10,  //
    kBigReply = 11,     // int32 n -> n bytes
    kHoldService = 12,  // string16 name -> int32 found (what the service manager has under it is kept)
    kGate = 13,         // int32 n, int32 ms: waits until n calls are inside or ms pass -> int32 most inside at once
    kSlowEntered = 14,  // -> int32 whether a kSlow call has begun (waits up to 60 s for one)
    kSink = 15,         // one-way: int32 n, n bytes (counted)
    kReceived = 16,     // -> int64 bytes that kSink calls brought
};

// Codes of the callback objects that tests hand to the service.
enum : uint32_t {
    kSeq = 1,       // one-way: int32 sequence number, payload
    kWhoCalls = 2,  // -> int32 calling pid
};

// Forks and execs argv; the child inherits the environment.
pid_t spawn(const std::vector<std::string>& argv, const char* binderDir = nullptr);
// A process that keeps CPU `cpu` busy until stopped.
pid_t spawnHog(int cpu);
// The last CPU this process may run on.
int lastAllowedCpu();
// Binds the calling process (its threads to come) to CPU `cpu`; false when it cannot.
bool pinTo(int cpu);
// Exit status of `pid`, waiting at most `timeoutMs`; -1 when it did not end.
int waitExit(pid_t pid, int timeoutMs);
// SIGKILL (or `sig`) and reap, bounded.
void stop(pid_t pid, int sig = 9);
bool waitForPath(const std::string& path, int timeoutMs);
// The endpoint socket of process `pid` in `dir`, or "" when it has none yet.
std::string endpointOf(const std::string& dir, pid_t pid);

}  // namespace bindertest
