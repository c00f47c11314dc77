#pragma once
// Legacy hardware library: the timed-output vibrator.
#ifdef __cplusplus
extern "C" {
#endif
// Switches "/sys/class/timed_output/vibrator/enable" on for timeout_ms (0: off); 0 or -1.
int vibrator_on(int timeout_ms);
#ifdef __cplusplus
}
#endif
