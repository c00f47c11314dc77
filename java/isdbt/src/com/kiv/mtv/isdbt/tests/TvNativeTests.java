package com.kiv.mtv.isdbt.tests;

import com.kiv.mtv.isdbt.ChannelList;
import com.kiv.mtv.isdbt.ProgramList;
import com.kiv.mtv.isdbt.SignalInfo;
import com.kiv.mtv.isdbt.Tansy;
import java.io.File;
import java.nio.file.Files;
import java.text.Normalizer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The engine's natives and callbacks at their edges, in a JVM over the tuner service on the
 * simulated chip (device mode): the list selections, a second start, a start the engine refuses,
 * the scan's end by region, the frame buffer's file, the signal record, the relays no engine slot
 * reaches (driven from a test native with crafted records) and callbacks that throw.
 *
 * Arguments: [--region 0|1] [--out DIR] [--snr-db D --rssi D] [--eit-reader] (others of tv-chain.sh
 * are ignored). With --eit-reader the first channel's EIT moves to a new version every few
 * seconds (tsgen --eit-version-every; each version's texts end in " V<version>"), and a reader
 * thread loops native_getEventList through the changes while the rest of the tests run.
 */
public class TvNativeTests {
    // The relays, called as an engine module would (libTansyRelayFeeder).
    static native void eventMessage(int length2);
    static native void ews();
    static native void ewsMany(int count);
    static native void affiliation(int count);
    static native void filesInfo();
    static native void dataEvent(int a, int b, int c);

    /** Records every call; the first scan progress and every data event throw, as a faulty application's might. */
    static final class Recorder implements Tansy.Listener {
        final List<int[]> progress = new ArrayList<>();
        final List<int[]> started = new ArrayList<>();
        final List<Object[]> messages = new ArrayList<>();
        final List<int[]> ews = new ArrayList<>();
        final List<int[]> affiliations = new ArrayList<>();
        final List<int[]> filesInfo = new ArrayList<>();
        int deviceInit = -1, thrown;
        boolean scanDone;

        @Override public synchronized void deviceInit(int result) { deviceInit = result; notifyAll(); }
        @Override public synchronized void scanProgress(int frequency, int found) {
            progress.add(new int[] {frequency, found});
            if (frequency == 0 && found == 0) scanDone = true;
            notifyAll();
            if (progress.size() == 1) {
                thrown++;
                throw new IllegalStateException("test: the first progress call throws");
            }
        }
        @Override public synchronized void channelStarted(int channel, int result) {
            started.add(new int[] {channel, result});
            notifyAll();
        }
        @Override public synchronized void dsmccBMLEventMessage(int a, int b, int c, int d, String t1, String t2) {
            messages.add(new Object[] {a, b, c, d, t1, t2});
        }
        @Override public synchronized void ewsReceived(int kind, int[] codes, int count) {
            int[] r = new int[count + 2];
            r[0] = kind;
            r[1] = codes.length;
            System.arraycopy(codes, 0, r, 2, Math.min(count, codes.length));
            ews.add(r);
        }
        @Override public synchronized void dsmccAffiliationID(int count, int[] ids) {
            int[] r = new int[ids.length + 1];
            r[0] = count;
            System.arraycopy(ids, 0, r, 1, ids.length);
            affiliations.add(r);
        }
        @Override public synchronized void dsmccFilesInfo(int tag, int count, int[] ids) {
            int[] r = new int[ids.length + 2];
            r[0] = tag;
            r[1] = count;
            System.arraycopy(ids, 0, r, 2, ids.length);
            filesInfo.add(r);
        }
        @Override public synchronized void dsmccDataEventChanged(int a, int b, int c) {
            thrown++;
            throw new IllegalStateException("test: data event " + a + " " + b + " " + c);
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

    /** A second application object whose calls must never arrive: the second start changes nothing. */
    static final class Intruder implements Tansy.Listener {
        volatile int calls;
        @Override public void scanProgress(int frequency, int found) { calls++; }
        @Override public void deviceInit(int result) { calls++; }
        @Override public void channelStarted(int channel, int result) { calls++; }
    }


    /**
     * Loops native_getEventList on its own thread while the engine thread replaces the guide's
     * events with each new EIT version: every answer must be one version's whole events, never a
     * mix, and new versions must show.
     */
    static final class EventReader extends Thread {
        static final Pattern NAME = Pattern.compile("NEWS( 2)? V(\\d+)");
        static final Pattern TEXT = Pattern.compile("EVENING NEWS V(\\d+)");
        final Tansy tansy;
        final int channel, serviceId;
        final Set<Integer> versions = new LinkedHashSet<>();
        final List<String> faults = new ArrayList<>();
        volatile boolean stop;
        int calls, lists, nullsAfterFirst, changes;
        Throwable thrown;

        EventReader(Tansy tansy, int channel, int serviceId) {
            super("guide-reader");
            this.tansy = tansy;
            this.channel = channel;
            this.serviceId = serviceId;
        }

        /** The text as broadcast, read in its plain form (full-width letters and spaces folded). */
        static String plain(String s) {
            if (s == null) return null;
            return Normalizer.normalize(s, Normalizer.Form.NFKC).replaceAll("\\p{Cntrl}", "").trim();
        }

        void fault(String what) {
            synchronized (faults) {
                if (faults.size() < 10) faults.add(what);
            }
        }

        /** The answer's one version, or -1 after recording what is wrong with it. */
        int versionOf(ProgramList[] list) {
            int version = -1;
            Set<Integer> ids = new LinkedHashSet<>();
            for (ProgramList e : list) {
                if (e == null) { fault("a null element"); return -1; }
                if (!ids.add(e.eventID)) { fault(String.format("event 0x%04x twice", e.eventID)); return -1; }
                if (e.serviceID != serviceId || e.channelNumber != channel || e.startTimeYear != 2026) {
                    fault("another service's or a garbled event: " + e);
                    return -1;
                }
                String name = plain(e.eventName), text = plain(e.eventDescription);
                Matcher n = name == null ? null : NAME.matcher(name);
                if (n == null || !n.matches()) { fault("event name \"" + e.eventName + "\""); return -1; }
                int v = Integer.parseInt(n.group(2));
                boolean following = n.group(1) != null;
                if (e.eventID != (following ? 0x0101 : 0x0100)) { fault("name of another event: " + e); return -1; }
                if (!following) {
                    Matcher t = text == null ? null : TEXT.matcher(text);
                    if (t == null || !t.matches() || Integer.parseInt(t.group(1)) != v) {
                        fault("name and description of different versions: " + e);
                        return -1;
                    }
                }
                if (version >= 0 && v != version) { fault("events of versions " + version + " and " + v + " in one answer"); return -1; }
                version = v;
            }
            if (list.length == 2 && list[0].eventID != 0x0100) fault("the following event before the present one");
            return version;
        }

        @Override public void run() {
            try {
                int last = -1;
                while (!stop) {
                    ProgramList[] list = tansy.native_getEventList(channel, serviceId);
                    calls++;
                    if (list == null || list.length == 0) {
                        if (lists > 0) nullsAfterFirst++;
                        continue;
                    }
                    lists++;
                    int v = versionOf(list);
                    if (v < 0) continue;
                    if (last >= 0 && v != last) changes++;
                    last = v;
                    synchronized (versions) { versions.add(v); }
                }
            } catch (Throwable t) {
                thrown = t;
            }
        }

        int distinct() { synchronized (versions) { return versions.size(); } }
    }

    static boolean ok = true;

    static void check(boolean c, String what) {
        System.out.println((c ? "ok: " : "FAILED: ") + what);
        if (!c) ok = false;
    }

    static String ids(ChannelList[] list) {
        if (list == null) return "null";
        StringBuilder b = new StringBuilder();
        for (ChannelList c : list) b.append(String.format(" %d/0x%04x", c.channelNumber, c.serviceID));
        return b.toString().trim();
    }

    /**
     * The engine class on the class path lacks dsmccFilesInfoCallback: the method IDs are looked up
     * in order up to the missing one, the calls after it are skipped, and the start goes on.
     */
    static void lackingCallback(int region) throws Exception {
        boolean lacks = true;
        try {
            Tansy.class.getDeclaredMethod("dsmccFilesInfoCallback", int.class, int.class, int[].class);
        } catch (NoSuchMethodException e) {
            lacks = false;
        }
        check(!lacks, "the engine class on the class path lacks dsmccFilesInfoCallback");
        Recorder rec = new Recorder();
        Tansy tansy = new Tansy();
        tansy.setListener(rec);
        tansy.native_setFileMode(0);
        check(tansy.native_init(region) == 1, "native_init answers 1 with a callback missing");
        eventMessage(2);
        affiliation(3);
        filesInfo();
        ews();
        synchronized (rec) {
            check(rec.messages.size() == 1 && rec.affiliations.size() == 1, "callbacks before the missing one arrive");
            check(rec.filesInfo.isEmpty() && rec.ews.isEmpty(), "the missing one and those after it are skipped");
        }
        // The engine runs: the device starts and a scan goes to its end (progress comes before the gap).
        check(tansy.native_initializeDevice() == 1, "native_initializeDevice");
        int scan = 0;
        for (long until = System.currentTimeMillis() + 60000; scan != 1 && System.currentTimeMillis() < until; ) {
            scan = tansy.native_startScan(473143);
            if (scan != 1) synchronized (rec) { rec.wait(50); }
        }
        check(scan == 1, "native_startScan");
        check(rec.await(() -> rec.scanDone, 180000), "the scan completes");
        check(rec.deviceInit == -1, "deviceInitCallback, after the gap, is skipped");
        check(tansy.native_terminateDevice() == 1, "native_terminateDevice");
        check(tansy.native_term() == 1, "native_term");
        System.out.println(ok ? "TV NATIVE TESTS OK" : "TV NATIVE TESTS FAILED");
        System.exit(ok ? 0 : 1);
    }

    public static void main(String[] args) throws Exception {
        int region = 0;
        File out = null;
        double snrDb = Double.NaN, rssi = Double.NaN;
        boolean lacking = false, eitReader = false;
        int nullNamesExpected = 0;
        for (int i = 0; i < args.length; ++i) {
            switch (args[i]) {
                case "--region": region = Integer.parseInt(args[++i]); break;
                case "--out": out = new File(args[++i]); break;
                case "--snr-db": snrDb = Double.parseDouble(args[++i]); break;
                case "--rssi": rssi = Double.parseDouble(args[++i]); break;
                case "--lacking": lacking = true; break;
                case "--eit-reader": eitReader = true; break;
                case "--null-names": nullNamesExpected = Integer.parseInt(args[++i]); break;
                case "--seconds": case "--scan-start": case "--caption-text": ++i; break;
                default: break;
            }
        }
        if (out == null) out = Files.createTempDirectory("tv-native").toFile();
        out.mkdirs();
        System.loadLibrary("PAVIXCls");
        System.loadLibrary("TansyPG");
        System.loadLibrary("TansyRelayFeeder");

        if (lacking) {
            lackingCallback(region);
            return;
        }
        Recorder rec = new Recorder();
        Tansy tansy = new Tansy();
        tansy.setListener(rec);
        tansy.native_setFileMode(0);
        check(tansy.native_init(region) == 1, "native_init(" + region + ")");
        Intruder intruder = new Intruder();
        Tansy second = new Tansy();
        second.setListener(intruder);
        check(second.native_init(region == 0 ? 1 : 0) == 1, "a second native_init answers 1");

        check(tansy.native_initializeDevice() == 1, "native_initializeDevice");
        check(rec.await(() -> rec.deviceInit >= 0, 60000) && rec.deviceInit == 1, "deviceInitCallback(1), got " + rec.deviceInit);

        // The scan; its first progress call throws, and the engine must go on to the end.
        check(tansy.native_startScan(473143) == 1, "native_startScan(473143)");
        int refused = tansy.native_startService(0, 1, 0);
        check(refused == 0, "native_startService during the scan is refused: " + refused);
        check(rec.await(() -> rec.scanDone, 180000), "the scan completes");
        int last = 0;
        synchronized (rec) {
            for (int[] p : rec.progress) last = Math.max(last, p[0]);
            check(rec.thrown >= 1 && rec.progress.size() > 2, "progress goes on after a throwing callback ("
                    + rec.progress.size() + " calls)");
        }
        // The second start's region did not replace the first: the band ends by the first's.
        int end = region == 1 ? 803143 : 767143;
        check(last == end, "the scan ends at " + end + " kHz in region " + region + ": " + last);
        // The stop that the refused start queues is refused in turn while the scan runs, so the
        // scan is not cut short: every frequency of the band, once and in order.
        synchronized (rec) {
            StringBuilder wrong = new StringBuilder();
            int expected = 473143;
            for (int[] p : rec.progress) {
                if (p[0] == 0) continue;
                if (p[0] != expected) wrong.append(' ').append(p[0]).append("!=").append(expected);
                expected = p[0] + 6000;
            }
            check(wrong.length() == 0 && expected == end + 6000, "the scan reports every frequency from 473143 to "
                    + end + " kHz once" + wrong);
        }
        check(intruder.calls == 0, "no callback reached the second object (" + intruder.calls + ")");

        // Lists: channel 0 or service 0 list every service; otherwise the service by id on any channel.
        ChannelList[] all = tansy.native_getServiceList(0, 0);
        check(all != null && all.length == 4, "native_getServiceList(0, 0) lists the four services: " + ids(all));
        if (all == null || all.length == 0) {
            System.out.println("TV NATIVE TESTS FAILED");
            System.exit(1);
        }
        check(ids(tansy.native_getServiceList(0, 5)).equals(ids(all)), "(0, 5) lists every service");
        check(ids(tansy.native_getServiceList(20, 0)).equals(ids(all)), "(20, 0) lists every service");
        ChannelList target = all[all.length - 1];
        for (ChannelList c : all) if (c.serviceID == 0x0009) target = c;
        ChannelList[] byId = tansy.native_getServiceList(20, target.serviceID);
        check(byId != null && byId.length == 1 && byId[0].serviceID == target.serviceID
                        && byId[0].channelNumber == target.channelNumber,
                String.format("(20, 0x%04x) gives that service on channel %d: %s", target.serviceID, target.channelNumber, ids(byId)));
        check(tansy.native_getServiceList(20, 0x0400) == null, "(20, 0x0400) with no such service gives null");
        int nullNames = 0;
        boolean atv = true;
        for (ChannelList c : all) {
            System.out.println("  " + c);
            if (c.serviceName == null) nullNames++;
            atv &= c.atvStandard == -1;
        }
        check(atv, "atvStandard is -1 for every service");
        check(nullNames == nullNamesExpected, "services without a name have a null serviceName: " + nullNames);

        // The frame buffer: a missing directory answers 1 and makes nothing; with no picture the
        // service answers 0 and the file is left empty.
        File missing = new File(out, "no-such-dir/frame.raw");
        check(tansy.native_getFrameBuffer(missing.getPath()) == 1 && !missing.exists(),
                "getFrameBuffer into a missing directory answers 1, no file");
        File empty = new File(out, "frame-idle.raw");
        check(tansy.native_getFrameBuffer(empty.getPath()) == 1 && empty.exists() && empty.length() == 0,
                "getFrameBuffer with no picture leaves an empty file (" + empty.length() + " bytes)");

        // A service, then the signal record from the simulated chip.
        ChannelList first = all[0];
        int s = tansy.native_startService(first.channelNumber, first.serviceID, first.networkID);
        check(s == 1, "native_startService(" + first.channelNumber + ", " + first.serviceID + ")");
        check(rec.await(() -> !rec.started.isEmpty(), 60000) && rec.started.get(0)[1] == 0,
                "channelStartedCallback result 0");
        EventReader reader = null;
        if (eitReader) {
            reader = new EventReader(tansy, first.channelNumber, first.serviceID);
            reader.start();
        }
        // The chip locks a moment after the tune: poll the record until it does.
        SignalInfo info = tansy.native_getDetailSignalQuality();
        for (long until = System.currentTimeMillis() + 60000; info != null && info.lock != 1
                && System.currentTimeMillis() < until; info = tansy.native_getDetailSignalQuality()) {
            synchronized (rec) { rec.wait(50); }
        }
        check(info != null, "native_getDetailSignalQuality gives a record");
        if (info != null) {
            System.out.println("signal: " + info);
            check(info.lock == 1, "lock 1");
            if (!Double.isNaN(snrDb)) check(Math.abs(info.dsnr - snrDb) < 0.01, "dsnr " + info.dsnr + " = " + snrDb);
            if (!Double.isNaN(rssi)) check(Math.abs(info.rssi - rssi) < 0.05, "rssi " + info.rssi + " = " + rssi);
        }

        // The uninstalled relays with crafted records.
        eventMessage(0);
        eventMessage(3);
        synchronized (rec) {
            check(rec.messages.size() == 2, "two event messages");
            if (rec.messages.size() == 2) {
                Object[] m0 = rec.messages.get(0), m1 = rec.messages.get(1);
                check(Arrays.equals(Arrays.copyOf(m0, 4), new Object[] {0x0102, 3, 4, 5}), "message numbers "
                        + Arrays.toString(m0));
                check("AB".equals(m0[4]) && m0[5] == null, "a zero-length second text gives null: " + Arrays.toString(m0));
                check("AB".equals(m1[4]) && "XYZ".equals(m1[5]), "the second text by its length: " + Arrays.toString(m1));
            }
        }
        ews();
        ewsMany(300);
        synchronized (rec) {
            check(rec.ews.size() == 3, "one EWS call per record: " + rec.ews.size());
            if (rec.ews.size() == 3) {
                int[] e0 = rec.ews.get(0), e1 = rec.ews.get(1), e2 = rec.ews.get(2);
                check(e0[0] == 0 && e0[1] == 2 && e0[2] == 1 && e0[3] == 60, "earthquake, codes 1 and 60: " + Arrays.toString(e0));
                check(e1[0] == 1 && e1[1] == 1 && e1[2] == 13, "tidal wave, code 13: " + Arrays.toString(e1));
                check(e2[1] == 255, "300 area codes reach Java as 255: " + e2[1]);
            }
        }
        affiliation(3);
        affiliation(150);
        synchronized (rec) {
            check(rec.affiliations.size() == 2, "two affiliation calls");
            if (rec.affiliations.size() == 2) {
                int[] a0 = rec.affiliations.get(0), a1 = rec.affiliations.get(1);
                check(Arrays.equals(a0, new int[] {3, 1, 2, 3}), "three ids: " + Arrays.toString(a0));
                check(a1[0] == 100 && a1.length == 101 && a1[100] == 100, "150 ids are bounded at 100: count " + a1[0]
                        + ", " + (a1.length - 1) + " ids");
            }
        }
        filesInfo();
        synchronized (rec) {
            check(rec.filesInfo.size() == 1 && Arrays.equals(rec.filesInfo.get(0), new int[] {0x8B, 3, 5, 6, 0x1234}),
                    "files info 0x8B with modules 5, 6, 0x1234: "
                            + (rec.filesInfo.isEmpty() ? "none" : Arrays.toString(rec.filesInfo.get(0))));
        }
        // A throwing callback: described and cleared, so this thread has nothing pending and goes on.
        int before = rec.thrown;
        dataEvent(1, 2, 3);
        dataEvent(4, 5, 6);
        check(rec.thrown == before + 2, "both throwing data-event calls ran and returned");

        if (reader != null) {
            // Versions change every few seconds of the stream: wait for three, then a little more.
            for (long until = System.currentTimeMillis() + 120000; reader.distinct() < 4 && reader.isAlive()
                    && System.currentTimeMillis() < until; ) {
                synchronized (rec) { rec.wait(100); }
            }
            reader.stop = true;
            reader.join(60000);
            System.out.println("guide reader: " + reader.calls + " calls, " + reader.lists + " lists, versions "
                    + reader.versions + ", " + reader.changes + " changes seen");
            synchronized (reader.faults) {
                for (String f : reader.faults) System.out.println("guide reader: " + f);
                check(reader.faults.isEmpty(), "every guide answer is one EIT version's whole events");
            }
            check(!reader.isAlive() && reader.thrown == null, "the reader thread ends without an exception"
                    + (reader.thrown != null ? ": " + reader.thrown : ""));
            check(reader.distinct() >= 4 && reader.changes >= 3, "new versions' events appear to the reader");
            check(reader.nullsAfterFirst == 0, "no empty answer once the guide has events: " + reader.nullsAfterFirst);
        }

        // A start refused while a service plays answers 0 and queues a stop that the engine
        // serves: the stopped engine refuses an audio switch, and the next start is admitted and
        // reports its own channel.
        ChannelList other = null;
        for (ChannelList c : all)
            if (other == null && c.channelNumber != first.channelNumber && c.serviceName != null) other = c;
        if (other != null) {
            int refusedPlaying = tansy.native_startService(other.channelNumber, other.serviceID, other.networkID);
            check(refusedPlaying == 0, "native_startService while a service plays is refused: " + refusedPlaying);
            check(tansy.native_changeAudioLanguage(0) == 0, "after the refused start the engine is stopping: an audio "
                    + "switch is refused");
            int n;
            synchronized (rec) { n = rec.started.size(); }
            final ChannelList to = other;
            int admitted = tansy.native_startService(other.channelNumber, other.serviceID, other.networkID);
            boolean reported = admitted == 1 && rec.await(() -> rec.started.size() > n, 60000);
            int[] got;
            synchronized (rec) { got = reported ? rec.started.get(n) : null; }
            check(got != null && got[0] == to.channelNumber && got[1] == 0, "the next start is admitted: "
                    + "channelStartedCallback(" + to.channelNumber + ", 0), got "
                    + (got == null ? "none (start " + admitted + ")" : got[0] + ", " + got[1]));
        }

        check(tansy.native_stopService() == 1, "native_stopService");
        check(tansy.native_terminateDevice() == 1, "native_terminateDevice");
        check(tansy.native_term() == 1, "native_term");
        System.out.println(ok ? "TV NATIVE TESTS OK" : "TV NATIVE TESTS FAILED");
        System.exit(ok ? 0 : 1);
    }
}
