package com.kiv.mtv.player;

/** The view that shows decoded pictures; the decoder hands each one back through its native. */
public class VideoRender {
    public static native void native_supplyYUVData(int index, int size, int timestamp);
}
