package com.kiv.mtv.player.tests;

/** Test-only: a native thread that plays fixture streams into the supply entry points in real time. */
public class NativeFeeder {
    /** Starts feeding; 0 when started, negative when the fixtures cannot be read. */
    public static native int start(String h264Path, String adtsPath, int seconds);
    /** Waits, bounded, for the feed to end; true when it ended. */
    public static native boolean waitDone(int timeoutMs);
    /** Media milliseconds of one pass over the fixtures; a longer feed repeats them shifted by it. */
    public static native int passMs();
}
