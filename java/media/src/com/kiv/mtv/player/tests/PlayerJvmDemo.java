package com.kiv.mtv.player.tests;

import com.kiv.mtv.player.PAVIXMediaPlayer;
import com.kiv.mtv.player.StandInDecoder;
import java.util.List;

/**
 * Loads the media framework into this JVM, plays fixture streams through the stand-in decoder
 * and prints what it shows. Arguments: H.264 file, ADTS file, seconds.
 */
public class PlayerJvmDemo {
    public static void main(String[] args) throws Exception {
        System.loadLibrary("PAVIXCls");
        System.loadLibrary("pavix_jvm_feeder");
        PAVIXMediaPlayer.native_init();
        PAVIXMediaPlayer.developmentVersion();
        StandInDecoder decoder = new StandInDecoder();
        PAVIXMediaPlayer.setEventSink(decoder);
        PAVIXMediaPlayer player = new PAVIXMediaPlayer();
        player.initialize();
        int token = player.nativeContext();
        player.native_start();
        int seconds = Integer.parseInt(args[2]);
        if (NativeFeeder.start(args[0], args[1], seconds) != 0) {
            System.out.println("FAIL: fixtures unreadable");
            System.exit(2);
        }
        boolean shown = decoder.waitRendered(10, 30000);
        boolean done = NativeFeeder.waitDone(seconds * 1000 + 30000);
        System.out.println("video " + player.native_getVideoWidth() + "x" + player.native_getVideoHeight()
                + " buffering " + player.native_getBufferingState() + " filter "
                + player.native_isDiscontinuityFilterEnabled() + " generic "
                + player.native_genericFunction(99, 0, 0, 0));
        player.native_stop();
        player.terminate_core();
        player.native_release();
        int tokenAfter = player.nativeContext();
        player.native_finalize();
        Thread.sleep(100);
        decoder.shutdown();
        List<Integer> events = decoder.events();
        System.out.println("events " + events);
        System.out.println("pictures " + decoder.pictures + " shown " + decoder.rendered + " released "
                + decoder.released + " bad " + decoder.badAnswers + " audio " + decoder.audioFrames + " nal "
                + decoder.nalUnits);
        boolean ok = shown && done && token != 0 && tokenAfter == 0 && decoder.badAnswers == 0
                && events.indexOf(9) >= 0 && events.indexOf(11) > events.indexOf(9)
                && events.indexOf(12) > events.indexOf(11) && events.indexOf(10) > events.indexOf(12);
        System.out.println(ok ? "JVM PLAYER OK" : "JVM PLAYER FAILED");
        System.exit(ok ? 0 : 1);
    }
}
