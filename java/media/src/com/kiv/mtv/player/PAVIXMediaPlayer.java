package com.kiv.mtv.player;

import java.lang.ref.WeakReference;

/** The player facade the media framework's natives are registered on. */
public class PAVIXMediaPlayer {
    /** Receives what the native side posts; the stand-in decoder is one. */
    public interface EventSink {
        void onEvent(int msg, int ext1, int ext2);
        void onIntData(int msgType, int ext, int handle, int[] data);
        void onByteData(int msgType, int ext, byte[] data);
        void onGeneric(int kind, int a, int b, int c);
    }

    private int mNativeContext;
    private static volatile EventSink sSink;

    public static void setEventSink(EventSink sink) { sSink = sink; }

    public int nativeContext() { return mNativeContext; }

    public static native void developmentVersion();
    public static native void native_init();
    public native void native_finalize();
    public native void initialize_core(Object weakThis);
    public native void terminate_core();
    public native void native_setup(Object weakThis);
    public native void native_release();
    public native void native_start();
    public native void native_stop();
    public native void native_setDataSource(String path);
    public native int native_getBufferingState();
    public native int native_getMediaPlayerState();
    public native int native_setPlayerBufferingTime(int ms);
    public native int native_sotreReplayFile(String path, int duration);
    public native int native_enableBufferForReplay(int enable);
    public native int native_setReplayBufferSize(int size);
    public native int native_recStart(String path, int maxSize, int format);
    public native int native_recStop(int save);
    public native int native_getNeededStorageSizeToCompleteRecording();
    public native int native_getRecordingResultSize();
    public native int native_startTrickPlay();
    public native int native_stopTrickPlay();
    public native void native_captureCurrentScreen(int which);
    public native void native_setAudioOnly(int on);
    public native void native_setVolume(float left, float right);
    public native void native_setMultiLanguage(int type);
    public native int native_getVideoWidth();
    public native int native_getVideoHeight();
    public native int native_isLikelyOverflow();
    public native int native_resetMediaBuffer();
    public native int native_pausePlayer();
    public native int native_resumePlayer();
    public native int native_setcorePlayerOption(String name, int value);
    public native int native_getcorePlayerOption(String name);
    public native int native_setVideoLatency(int latency);
    public native long native_getFirstRenderedAudioTS();
    public native long native_getLatestRenderedAudioTS();
    public native long native_getFirstAudioTS();
    public native long native_getLatestAudioTS();
    public native long native_getFirstVideoTS();
    public native long native_getLatestVideoTS();
    public native long native_getFirstRenderedVideoTS();
    public native long native_getLatestRenderedVideoTS();
    public native int native_setDiscontinuityFilter(int on);
    public native int native_isDiscontinuityFilterEnabled();
    public native int native_genericFunction(int function, int a, int b, int c);
    public static native int native_setModuleLogSeverity(int id, int severity);
    public static native int native_getModuleLogSeverity(int id);
    public static native void native_setVideoFormat(int width, int height, int stride, int sliceHeight,
                                                    int pixelFormat, int size);
    public static native void native_setCurrentAudioTimestamp(long ms);
    public static native void native_notifyDecoderOperationDone(int which);

    public PAVIXMediaPlayer() {}

    public void initialize() { initialize_core(new WeakReference<PAVIXMediaPlayer>(this)); }

    private static void postEventFromNative(Object weakThis, int msg, int ext1, int ext2, Object obj) {
        EventSink s = sSink;
        if (s != null) s.onEvent(msg, ext1, ext2);
    }

    private static void postIntDataFromNative(Object weakThis, int msgType, int ext, int handle, int count,
                                              int[] data) {
        EventSink s = sSink;
        if (s != null) s.onIntData(msgType, ext, handle, data);
    }

    private static void postByteDataFromNative(Object weakThis, int msgType, int ext, int length, byte[] data) {
        EventSink s = sSink;
        if (s != null) s.onByteData(msgType, ext, data);
    }

    private static void genericCallbackNative(Object weakThis, int kind, int a, int b, int c) {
        EventSink s = sSink;
        if (s != null) s.onGeneric(kind, a, b, c);
    }
}
