package com.kiv.mtv.isdbt.bench;

import com.kiv.mtv.isdbt.ChannelList;
import com.kiv.mtv.isdbt.Tansy;
import com.kiv.mtv.player.PAVIXMediaPlayer;
import com.kiv.mtv.player.StandInDecoder;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Zap time as the TV application sees it: native_startService, then channelStartedCallback, then
 * the first picture shown by the media framework, over zaps between the first services of two
 * channels, counting only pictures of the new channel. In the same run, tansy_cli's
 * tune-to-first-chunk between the same frequencies straight on the tuner service. Prints the
 * table and the ratio lines of bench_ratio.h.
 *
 * Arguments: --tansy-cli PATH [--zaps N] [--region 0|1] (others of tv-chain.sh are ignored).
 */
public class TvZapBench {
    static final class Recorder implements Tansy.Listener {
        int deviceInit = -1;
        boolean scanDone;
        final List<long[]> started = new ArrayList<>();  // {nanoTime, channel, result}

        @Override public synchronized void deviceInit(int result) { deviceInit = result; notifyAll(); }
        @Override public synchronized void scanProgress(int frequency, int found) {
            if (frequency == 0 && found == 0) scanDone = true;
            notifyAll();
        }
        @Override public synchronized void channelStarted(int channel, int result) {
            started.add(new long[] {System.nanoTime(), channel, result});
            notifyAll();
        }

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

    /**
     * The stand-in decoder, noting the first picture of the new channel after `arm` (see
     * {@link ZapPictures}). The video decoder stays open across a zap and shows what it still holds
     * of the old service after the stop, so a zap starts once that has played out (`awaitQuiet`).
     */
    static final class Decoder extends StandInDecoder {
        final ZapPictures zap = new ZapPictures();
        private long lastPicture;

        @Override public void onByteData(int msgType, int ext, byte[] data) {
            if (msgType == 66 && data.length > 4 && ((data[4] & 0x1F) == 1 || (data[4] & 0x1F) == 5))
                zap.unit(ext & 0xFFFFFFFFL);
            super.onByteData(msgType, ext, data);
        }

        @Override public void onEvent(int msg, int ext1, int ext2) {
            super.onEvent(msg, ext1, ext2);
            if (msg != 70) return;
            long now = System.nanoTime();
            zap.shown(ext2 & 0xFFFFFFFFL, now);
            synchronized (this) {
                lastPicture = now;
                notifyAll();
            }
        }

        /** Waits, bounded, until no picture was shown for quietMs. */
        synchronized boolean awaitQuiet(long quietMs, long ms) throws InterruptedException {
            long end = System.currentTimeMillis() + ms;
            for (;;) {
                long since = (System.nanoTime() - lastPicture) / 1000000;
                if (since >= quietMs) return true;
                long left = end - System.currentTimeMillis();
                if (left <= 0) return false;
                wait(Math.min(left, quietMs - since));
            }
        }
    }

    static double mean(List<Double> v) {
        double s = 0;
        for (double x : v) s += x;
        return v.isEmpty() ? Double.NaN : s / v.size();
    }

    static double median(List<Double> v) {
        if (v.isEmpty()) return Double.NaN;
        Double[] a = v.toArray(new Double[0]);
        Arrays.sort(a);
        return a[a.length / 2];
    }

    static void row(String name, List<Double> ms) {
        System.out.println(String.format("%-44s %10.1f ms mean %10.1f ms median %4d runs", name, mean(ms), median(ms),
                ms.size()));
    }

    static void ratio(String label, double ours, double reference) {
        if (!(reference > 0) || Double.isNaN(ours)) {
            System.out.println("ratio " + label + ": not measured");
            return;
        }
        System.out.println(String.format("ratio %s: ours %.6g ns / reference %.6g ns = %.3f", label, ours * 1e6,
                reference * 1e6, ours / reference));
    }

    public static void main(String[] args) throws Exception {
        String cli = null;
        int zaps = 20, region = 0;
        for (int i = 0; i < args.length; ++i) {
            switch (args[i]) {
                case "--tansy-cli": cli = args[++i]; break;
                case "--zaps": zaps = Integer.parseInt(args[++i]); break;
                case "--region": region = Integer.parseInt(args[++i]); break;
                case "--seconds": case "--scan-start": case "--caption-text": case "--out": ++i; break;
                default: break;
            }
        }
        System.loadLibrary("PAVIXCls");
        System.loadLibrary("TansyPG");
        PAVIXMediaPlayer.native_init();
        Decoder decoder = new Decoder();
        PAVIXMediaPlayer.setEventSink(decoder);
        PAVIXMediaPlayer player = new PAVIXMediaPlayer();
        player.initialize();
        player.native_start();

        Recorder rec = new Recorder();
        Tansy tansy = new Tansy();
        tansy.setListener(rec);
        tansy.native_setFileMode(0);
        boolean ok = tansy.native_init(region) == 1 && tansy.native_initializeDevice() == 1
                && rec.await(() -> rec.deviceInit >= 0, 60000) && tansy.native_startScan(473143) == 1
                && rec.await(() -> rec.scanDone, 600000);
        ChannelList[] all = ok ? tansy.native_getServiceList(0, 0) : null;
        ChannelList a = null, b = null;
        if (all != null)
            for (ChannelList c : all) {
                if (a == null) a = c;
                else if (b == null && c.channelNumber != a.channelNumber) b = c;
            }
        if (a == null || b == null) {
            System.out.println("zap bench: no two channels to zap between");
            System.exit(1);
        }
        tansy.native_notifyPAVIXState(1);
        List<Double> startedMs = new ArrayList<>(), pictureMs = new ArrayList<>();
        // The first start is not counted: it opens the media pipeline the zaps then reuse.
        for (int i = 0; i <= zaps; i++) {
            ChannelList to = i % 2 == 0 ? a : b;
            if (i > 0) {
                tansy.native_stopService();
                decoder.awaitQuiet(300, 10000);
            }
            decoder.zap.arm();
            int before;
            synchronized (rec) { before = rec.started.size(); }
            long t0 = System.nanoTime();
            int r = tansy.native_startService(to.channelNumber, to.serviceID, to.networkID);
            final int n = before;
            boolean started = r == 1 && rec.await(() -> rec.started.size() > n, 30000);
            long picture = started ? decoder.zap.awaitFirst(30000) : 0;
            long[] s;
            synchronized (rec) { s = started ? rec.started.get(n) : null; }
            if (s == null || s[2] != 0 || picture == 0) {
                System.out.println("zap " + i + " to channel " + to.channelNumber + ": start " + r
                        + (s == null ? ", no channelStartedCallback" : ", result " + s[2]) + (picture == 0 ? ", no picture" : ""));
                continue;
            }
            double st = (s[0] - t0) / 1e6, pi = (picture - t0) / 1e6;
            System.out.println(String.format("zap %2d to channel %d service 0x%04x: channelStartedCallback %.1f ms, first "
                    + "picture %.1f ms (%d of the old channel before it)", i, to.channelNumber, to.serviceID, st, pi,
                    decoder.zap.stale()));
            if (i > 0) {
                startedMs.add(st);
                pictureMs.add(pi);
            }
        }
        tansy.native_stopService();
        tansy.native_terminateDevice();
        tansy.native_term();
        tansy.native_notifyPAVIXState(0);
        player.native_stop();
        player.terminate_core();
        player.native_release();
        player.native_finalize();
        decoder.shutdown();

        // The tuner service alone, between the same two frequencies.
        List<Double> chunkMs = new ArrayList<>();
        if (cli != null) {
            long hzA = (473143L + (a.channelNumber - 13) * 6000L) * 1000L, hzB = (473143L + (b.channelNumber - 13) * 6000L) * 1000L;
            Process p = new ProcessBuilder(cli, "listen", "init", "zap", Long.toString(hzA), Long.toString(hzB),
                    Integer.toString(zaps + 1), "term").redirectErrorStream(true).start();
            Pattern line = Pattern.compile("zap (\\d+): tune (-?\\d+) start (-?\\d+) first chunk after (\\d+) us");
            int k = 0;
            try (BufferedReader in = new BufferedReader(new InputStreamReader(p.getInputStream()))) {
                for (String l; (l = in.readLine()) != null; ) {
                    Matcher m = line.matcher(l);
                    if (!m.find()) continue;
                    if (k++ > 0) chunkMs.add(Long.parseLong(m.group(4)) / 1000.0);  // the first as above
                    System.out.println("tansy_cli " + l.trim());
                }
            }
            p.waitFor();
        }
        System.out.println();
        row("zap: startService to channelStartedCallback", startedMs);
        row("zap: startService to first picture", pictureMs);
        row("tansy_cli: tune to first chunk", chunkMs);
        ratio("zap to first picture / tansy_cli tune to first chunk (mean)", mean(pictureMs), mean(chunkMs));
        ratio("zap to channelStartedCallback / tansy_cli tune to first chunk (mean)", mean(startedMs), mean(chunkMs));
        System.exit(pictureMs.size() == zaps && chunkMs.size() == zaps ? 0 : 1);
    }
}
