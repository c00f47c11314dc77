package com.kiv.mtv.player.tests;

import com.kiv.mtv.player.PAVIXMediaPlayer;

/** Test-only sink: keeps the last delivery of each kind; event 99 throws to test the native side's recovery. */
public class RecordingSink implements PAVIXMediaPlayer.EventSink {
    public static volatile int events, lastMsg, intCalls, lastIntType, lastIntHandle, lastIntCount, byteCalls,
            lastByteType, lastByteLength, genericCalls, lastKind;

    public static void install() { PAVIXMediaPlayer.setEventSink(new RecordingSink()); }

    @Override
    public void onEvent(int msg, int ext1, int ext2) {
        events++;
        lastMsg = msg;
        if (msg == 99) throw new IllegalStateException("sink refuses event 99");
    }

    @Override
    public void onIntData(int msgType, int ext, int handle, int[] data) {
        intCalls++;
        lastIntType = msgType;
        lastIntHandle = handle;
        lastIntCount = data.length;
    }

    @Override
    public void onByteData(int msgType, int ext, byte[] data) {
        byteCalls++;
        lastByteType = msgType;
        lastByteLength = data.length;
    }

    @Override
    public void onGeneric(int kind, int a, int b, int c) {
        genericCalls++;
        lastKind = kind;
    }
}
