package com.kiv.mtv.player.tests;

/** Test-only: a native thread that plays fixture streams into the supply entry points in real time. */
public class NativeFeeder {
    /** Starts feeding; 0 when started, negative when the fixtures cannot be read. */
    public static native int start(String h264Path, String adtsPath, int seconds);
    /** Waits, bounded, for the feed to end; true when it ended. */
    public static native boolean waitDone(int timeoutMs);
    /**
     * Like start, with timestamps counted from base and going round at wrapAt (0: never), a jump
     * forward by jumpByMs after jumpAtMs of media, and video units dropped (per mille, the same on
     * every run).
     */
    public static native int startPlan(String h264Path, String adtsPath, int seconds, long base, long wrapAt,
                                       int jumpAtMs, int jumpByMs, int dropPerMille);
    /**
     * From the next start on, a caption statement (null: none) handed over every everyMs of media,
     * packed as the engine's media bridge packs it for the region (0 Japan, 1 Brazil).
     */
    public static native void setCaption(int region, byte[] statement, int everyMs);
    /** Video units the plan dropped. */
    public static native int dropped();
    /** Media milliseconds of one pass over the fixtures; a longer feed repeats them shifted by it. */
    public static native int passMs();
}
