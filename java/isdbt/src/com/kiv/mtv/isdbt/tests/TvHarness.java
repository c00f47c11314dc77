package com.kiv.mtv.isdbt.tests;

import com.kiv.mtv.isdbt.ChannelList;
import com.kiv.mtv.isdbt.ProgramList;
import com.kiv.mtv.isdbt.SignalInfo;
import com.kiv.mtv.isdbt.Tansy;
import com.kiv.mtv.player.FrameOutput;
import com.kiv.mtv.player.PAVIXMediaPlayer;
import com.kiv.mtv.player.StandInDecoder;
import java.io.File;
import java.util.ArrayList;
import java.util.List;

/**
 * Acts as the phone's TV application: starts the engine over the tuner service, scans the band,
 * lists the services, plays the first one through the media framework (with the stand-in
 * decoder), starts captions, reads the guide, the broadcast time and the signal, switches the
 * audio, zaps to a second service when there is one and stops everything.
 *
 * Arguments: [--region 0|1] [--file] [--out DIR] [--seconds N] [--scan-start KHZ] [--caption-text TEXT]
 */
public class TvHarness {
    /** Records what the engine reports; runs on the engine thread, so it only stores and notifies. */
    static final class Recorder implements Tansy.Listener {
        final List<int[]> progress = new ArrayList<>();
        final List<int[]> started = new ArrayList<>();
        int deviceInit = -1, epgState = -1, rating = -1;
        int[] tot;
        boolean scanDone;

        @Override public synchronized void deviceInit(int result) { deviceInit = result; notifyAll(); }
        @Override public synchronized void scanProgress(int frequency, int found) {
            progress.add(new int[] {frequency, found});
            if (frequency == 0 && found == 0) scanDone = true;
            notifyAll();
        }
        @Override public synchronized void channelStarted(int channel, int result) {
            started.add(new int[] {channel, result});
            notifyAll();
        }
        @Override public synchronized void totReceived(int y, int mo, int d, int h, int mi, int s) {
            tot = new int[] {y, mo, d, h, mi, s};
            notifyAll();
        }
        @Override public synchronized void epgUpdate(int state) { epgState = state; notifyAll(); }
        @Override public synchronized void parentalRating(int value) { rating = value; notifyAll(); }

        interface Cond { boolean holds(); }

        synchronized boolean await(Cond c, long ms) throws InterruptedException {
            long end = System.currentTimeMillis() + ms;
            while (!c.holds()) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }
    }

    /** The text of the caption cells (data message 17) as they reach the application, in order. */
    static final class Captions {
        private final StringBuilder text = new StringBuilder();
        private final List<String> cells = new ArrayList<>();
        int messages;

        synchronized void add(int[] words) {
            messages++;
            StringBuilder cell = new StringBuilder();
            for (int w : words) {
                if (w == 0) break;
                cell.appendCodePoint(w);
            }
            if (cell.length() == 0) return;
            text.append(cell);
            String c = shown(cell.toString());
            if (cells.size() < 6 && !cells.contains(c)) cells.add(c);
            notifyAll();
        }

        synchronized boolean awaitText(String expected, long ms) throws InterruptedException {
            long end = System.currentTimeMillis() + ms;
            while (text.indexOf(expected) < 0) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }

        synchronized List<String> firstCells() { return new ArrayList<>(cells); }

        /** Private-use characters (the broadcast's additional symbols) written as \\uXXXX. */
        static String shown(String s) {
            StringBuilder b = new StringBuilder();
            for (char c : s.toCharArray()) {
                if (c >= 0xE000 && c <= 0xF8FF) b.append(String.format("\\u%04X", (int) c));
                else b.append(c);
            }
            return b.toString();
        }

        /** The reverse of {@link #shown}. */
        static String unshown(String s) {
            StringBuilder b = new StringBuilder();
            for (int i = 0; i < s.length(); i++) {
                if (s.startsWith("\\u", i) && i + 6 <= s.length()) {
                    b.append((char) Integer.parseInt(s.substring(i + 2, i + 6), 16));
                    i += 5;
                } else {
                    b.append(s.charAt(i));
                }
            }
            return b.toString();
        }
    }

    static boolean ok = true;

    static void check(boolean c, String what) {
        if (!c) {
            System.out.println("FAILED: " + what);
            ok = false;
        }
    }

    /** A few seconds of the playing service recorded to MP4 through the media framework, read by ffprobe. */
    static void record(PAVIXMediaPlayer player, StandInDecoder decoder, File file) throws Exception {
        int start = player.native_recStart(file.getPath(), 0, 0);
        System.out.println("recording start: " + start);
        decoder.waitRendered(decoder.rendered + 30, 3000);  // about two seconds of pictures
        player.native_recStop(1);
        long end = System.currentTimeMillis() + 20000;
        while (!decoder.events().contains(5) && System.currentTimeMillis() < end) decoder.waitRendered(Long.MAX_VALUE, 100);
        ProcessBuilder pb = new ProcessBuilder("ffprobe", "-v", "error", "-show_entries",
                "stream=codec_name,width,height,sample_rate,channels", "-of", "compact", file.getPath());
        pb.environment().remove("LD_PRELOAD");
        pb.redirectErrorStream(true);
        Process p = pb.start();
        String probe = new String(p.getInputStream().readAllBytes()).trim().replace('\n', ' ');
        boolean ok = p.waitFor() == 0 && probe.contains("h264") && probe.contains("aac");
        System.out.println("recording: " + file.getPath() + " " + (file.length()) + " bytes; ffprobe: " + probe);
        check(ok, "the recording reads as H.264 and AAC");
    }

    static final String USAGE =
            "usage: tv-harness [--region 0|1] [--file] [--out DIR] [--seconds N] [--scan-start KHZ] [--caption-text TEXT]\n"
            + "  the TV application's chain: device start, band scan from KHZ (default 473143), the service\n"
            + "  list, the first service played for N seconds (default 4) with captions, the guide, the\n"
            + "  time, the signal, an audio switch, a recording (with --out), a zap and the stops\n"
            + "  --region 0 Japan (default), 1 Brazil;  --file  the engine's file mode instead of the tuner service\n"
            + "  --out DIR  pictures, sound and recording.mp4 kept there\n"
            + "  --caption-text TEXT  caption text that must reach the application (\\uXXXX for private use)\n"
            + "The tuner service must be running (tools/tv/tv-chain.sh starts the whole chain).\n"
            + "Ends \"TV CHAIN OK\" (exit 0) or \"TV CHAIN FAILED\" (exit 1); bad arguments exit 2.";

    static void usageError(String why) {
        System.err.println("tv-harness: " + why);
        System.err.println(USAGE);
        System.exit(2);
    }

    /** The value after option args[i], or a usage error. */
    static String value(String[] args, int i) {
        if (i + 1 >= args.length) usageError(args[i] + " needs a value");
        return args[i + 1];
    }

    static int number(String[] args, int i, int min, int max) {
        String v = value(args, i);
        try {
            int n = Integer.parseInt(v);
            if (n >= min && n <= max) return n;
        } catch (NumberFormatException e) {
            // refused below
        }
        usageError(args[i] + " takes a number from " + min + " to " + max + ", not " + v);
        return 0;
    }

    public static void main(String[] args) throws Exception {
        int region = 0, seconds = 4, scanStart = 473143;
        boolean file = false;
        File out = null;
        String captionText = null;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--help": case "-h":
                    System.out.println(USAGE);
                    System.exit(0);
                    break;
                case "--region": region = number(args, i++, 0, 1); break;
                case "--file": file = true; break;
                case "--out": out = new File(value(args, i++)); break;
                case "--seconds": seconds = number(args, i++, 1, 3600); break;
                case "--scan-start": scanStart = number(args, i++, 90000, 900000); break;
                case "--caption-text": captionText = Captions.unshown(value(args, i++)); break;
                default: usageError("unknown argument " + args[i]);
            }
        }
        System.loadLibrary("PAVIXCls");
        System.loadLibrary("TansyPG");

        PAVIXMediaPlayer.native_init();
        FrameOutput output = out == null ? null : new FrameOutput(out, 30, region == 1);
        Captions captions = new Captions();
        StandInDecoder decoder = new StandInDecoder(output) {
            @Override
            public void onIntData(int msgType, int ext, int handle, int[] data) {
                // Caption text is checked and printed here, not drawn onto the pictures: drawing text
                // starts the JDK's font scaler, which itself trips -Xcheck:jni.
                if (msgType == 17) {
                    if (data != null) captions.add(data);
                    return;
                }
                super.onIntData(msgType, ext, handle, data);
            }
        };
        PAVIXMediaPlayer.setEventSink(decoder);
        PAVIXMediaPlayer player = new PAVIXMediaPlayer();
        player.initialize();
        player.native_start();

        Tansy tansy = new Tansy();
        Recorder rec = new Recorder();
        tansy.setListener(rec);
        tansy.native_setFileMode(file ? 1 : 0);
        int init = tansy.native_init(region);
        System.out.println("init: " + init + (file ? " (file mode)" : " (device mode)") + " region " + region);
        check(init == 1, "native_init");
        check(tansy.native_init(region) == 1, "a second native_init answers 1");

        check(tansy.native_initializeDevice() == 1, "native_initializeDevice");
        check(rec.await(() -> rec.deviceInit >= 0, 20000), "deviceInitCallback");
        System.out.println("device init: " + rec.deviceInit);

        check(tansy.native_startScan(scanStart) == 1, "native_startScan");
        boolean scanned = rec.await(() -> rec.scanDone, 600000);
        check(scanned, "scan end");
        int locked = 0;
        synchronized (rec) {
            for (int[] p : rec.progress) {
                if (p[0] == 0) continue;
                if (p[1] != 0) {
                    locked++;
                    System.out.println("scan " + p[0] + " kHz: found");
                }
            }
            System.out.println("scan: " + (rec.progress.size() - 1) + " frequencies, " + locked + " found");
        }

        ChannelList[] channels = tansy.native_getServiceList(0, 0);
        check(channels != null && channels.length > 0, "services found");
        if (channels != null)
            for (ChannelList c : channels) System.out.println("service: " + c);

        if (channels != null && channels.length > 0) {
            tansy.native_notifyPAVIXState(1);
            ChannelList first = channels[0];
            int s = tansy.native_startService(first.channelNumber, first.serviceID, first.networkID);
            check(s == 1, "native_startService");
            check(rec.await(() -> !rec.started.isEmpty(), 30000), "channelStartedCallback");
            synchronized (rec) {
                if (!rec.started.isEmpty())
                    System.out.println("start: channel " + rec.started.get(0)[0] + " result " + rec.started.get(0)[1]);
            }
            check(tansy.native_startCaption(0) == 1, "native_startCaption");
            rec.await(() -> rec.tot != null, seconds * 1000L + 10000);
            decoder.waitRendered(Long.MAX_VALUE, seconds * 1000L);  // play for the given time
            if (captionText != null) {
                check(captions.awaitText(captionText, 10000), "caption text \"" + Captions.shown(captionText)
                        + "\" reaches the application");
            }
            synchronized (rec) {
                // One write for the whole line: the natives log to the same terminal in between.
                if (rec.tot != null)
                    System.out.println(String.format("TOT: %04d-%02d-%02d %02d:%02d:%02d", rec.tot[0], rec.tot[1],
                            rec.tot[2], rec.tot[3], rec.tot[4], rec.tot[5]));
                check(rec.tot != null, "onTotReceivedCallback");
                System.out.println("EPG state: " + rec.epgState);
            }
            ProgramList[] events = tansy.native_getEventList(first.channelNumber, first.serviceID);
            if (events != null)
                for (ProgramList e : events) System.out.println("guide: " + e);
            check(events != null && events.length > 0, "guide events");
            System.out.println("signal quality: " + tansy.native_getSignalQuality() + " ISR "
                    + tansy.native_getSignalQualityISR());
            SignalInfo si = tansy.native_getDetailSignalQuality();
            System.out.println("signal: " + si);
            System.out.println("audio switch: " + tansy.native_changeAudioLanguage(1));
            if (out != null) record(player, decoder, new File(out, "recording.mp4"));
            System.out.println("relative time: " + tansy.native_getProgramRelativeTime() + " s");
            for (String cell : captions.firstCells()) System.out.println("caption: \"" + cell + "\"");
            System.out.println("pictures " + decoder.pictures + " shown " + decoder.rendered + " audio frames "
                    + decoder.audioFrames + " caption messages " + captions.messages);
            check(decoder.rendered > 0, "pictures shown");
            check(decoder.audioFrames > 0, "audio frames played");
            if (channels.length > 1) {
                ChannelList second = channels[1];
                int before;
                synchronized (rec) {
                    before = rec.started.size();
                }
                tansy.native_stopCaption();
                tansy.native_stopService();
                int z = tansy.native_startService(second.channelNumber, second.serviceID, second.networkID);
                final int b = before;
                check(z == 1 && rec.await(() -> rec.started.size() > b, 30000), "zap to the second service");
                synchronized (rec) {
                    if (rec.started.size() > before)
                        System.out.println("zap: channel " + rec.started.get(before)[0] + " result "
                                + rec.started.get(before)[1]);
                }
            }
            tansy.native_stopCaption();
            check(tansy.native_stopService() == 1, "native_stopService");
        }
        tansy.native_terminateDevice();
        int term = tansy.native_term();
        System.out.println("term: " + term);
        check(term == 1, "native_term");
        tansy.native_notifyPAVIXState(0);
        player.native_stop();
        player.terminate_core();
        player.native_release();
        player.native_finalize();
        decoder.shutdown();
        if (output != null) System.out.println(output.close());
        System.out.println(ok ? "TV CHAIN OK" : "TV CHAIN FAILED");
        System.exit(ok ? 0 : 1);
    }
}
