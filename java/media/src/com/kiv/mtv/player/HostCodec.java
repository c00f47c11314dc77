package com.kiv.mtv.player;

/** Host-only H.264 and AAC decoding for the stand-in decoder (FFmpeg's libraries, via JNI). */
public final class HostCodec {
    static {
        System.loadLibrary("pavix_host_codec");
    }

    private HostCodec() {}

    public static native long videoOpen();
    public static native void videoClose(long handle);
    /** Hands over one message 64/65/66 payload; returns how many pictures wait to be taken. */
    public static native int videoPush(long handle, byte[] unit, long pts);
    /** Ends the picture being put together and drains the decoder. */
    public static native int videoFlush(long handle);
    /** The oldest decoded picture as 0xRRGGBB pixels, or null; meta = {pts, width, height, damaged}. */
    public static native int[] videoTake(long handle, long[] meta, byte[] md5);
    public static native long videoErrors(long handle);

    public static native long audioOpen(byte[] audioSpecificConfig);
    public static native void audioClose(long handle);
    /** One raw AAC block to interleaved 16-bit PCM, or null on a decode error; info = {rate, channels}. */
    public static native short[] audioDecode(long handle, byte[] block, int[] info);
    public static native long audioErrors(long handle);
}
