package com.kiv.mtv.player.tests;

import com.kiv.mtv.player.FrameOutput;
import com.kiv.mtv.player.PAVIXMediaPlayer;
import com.kiv.mtv.player.StandInDecoder;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads the media framework into this JVM, plays fixture streams through the stand-in decoder
 * and prints what it shows. Arguments: H.264 file, ADTS file, seconds, then optionally
 * --out DIR (decode for real and write pictures, sound and a frame log there; "-" for a temporary
 * directory removed after a passing run), --every N (every
 * Nth shown picture as PNG), --sheet N (most thumbnails on the contact sheet) and --check (compare every shown picture and played audio block with
 * what ffmpeg decodes from the same files).
 */
public class PlayerJvmDemo {
    /**
     * A Japanese caption statement: clear screen, the kanji set in GL with five characters, a new line,
     * the alphanumeric set with TANSY (full-width letters).
     */
    private static final byte[] JAPAN_CAPTION = {
        0x0C, 0x0F, 0x3B, 0x7A, 0x4B, 0x6B, 0x25, 0x46, 0x25, 0x39, 0x25, 0x48, 0x0D, 0x0E, 'T', 'A', 'N', 'S', 'Y'};
    static final String JAPAN_CAPTION_TEXT = "\u5b57\u5e55\u30c6\u30b9\u30c8 / \uff34\uff21\uff2e\uff33\uff39";

    /** 2^33 / 90 ms: the engine's millisecond timestamps go round here. */
    private static final long WRAP_MS = 95443718L;
    /** Timestamps the feeder gives: base 1000 ms, 30 pictures a second. */
    private static final long BASE_MS = 1000;
    private static final double FPS = 30.0;

    private static final String USAGE =
            "usage: media-harness VIDEO.h264 AUDIO.aac SECONDS [--out DIR|-] [--every N] [--sheet N] [--check]\n"
            + "                     [--caption] [--plan wrap|jump|damage]\n"
            + "  plays an H.264 (Annex B) and an ADTS AAC elementary stream through the media framework\n"
            + "  for SECONDS, with the stand-in decoder and renderer\n"
            + "  --out DIR   decode for real and keep the shown pictures (PNG), a contact sheet, the sound\n"
            + "              (WAV) and a frame log there; \"-\" a temporary directory removed after a pass\n"
            + "  --every N   every Nth shown picture as PNG (default 15); --sheet N  most thumbnails (48)\n"
            + "  --check     every shown picture and played audio block against ffmpeg's decoding\n"
            + "  --caption   a Japanese caption through the engine's transcoder, drawn onto the pictures\n"
            + "              (TANSY_PAVIX_CAPTION_LIBRARY names libTansyPG.so)\n"
            + "  --plan      across the timestamp wrap, a 20 s jump, or with lost video units\n"
            + "Ends \"JVM PLAYER OK\" (exit 0) or \"JVM PLAYER FAILED\" (exit 1); bad arguments exit 2.";

    private static void usageError(String why) {
        System.err.println("media-harness: " + why);
        System.err.println(USAGE);
        System.exit(2);
    }

    /** Null when the file is an elementary stream of the kind; else why not. */
    static String unusable(String path, boolean h264) {
        File f = new File(path);
        if (!f.exists()) return path + ": no such file";
        if (f.isDirectory()) return path + " is a directory, not a file";
        byte[] head;
        try (InputStream in = Files.newInputStream(f.toPath())) {
            head = in.readNBytes(1 << 16);
        } catch (IOException e) {
            return path + ": " + e.getMessage();
        }
        if (head.length == 0) return path + " is empty";
        if (h264) {
            // A sequence parameter set after an Annex B start code.
            for (int i = 0; i + 3 < head.length; i++)
                if (head[i] == 0 && head[i + 1] == 0 && head[i + 2] == 1 && (head[i + 3] & 0x1F) == 7) return null;
            return path + " is not an H.264 elementary stream (no sequence parameter set after a start code)";
        }
        if (head.length >= 7 && (head[0] & 0xFF) == 0xFF && (head[1] & 0xF6) == 0xF0) return null;
        return path + " is not an ADTS stream (no ADTS header at its start)";
    }

    public static void main(String[] args) throws Exception {
        for (String a : args)
            if (a.equals("--help") || a.equals("-h")) {
                System.out.println(USAGE);
                System.exit(0);
            }
        if (args.length < 3) usageError("a video file, an audio file and a duration in seconds are needed");
        int seconds = 0;
        try {
            seconds = Integer.parseInt(args[2]);
        } catch (NumberFormatException e) {
            usageError("SECONDS: not a number: " + args[2]);
        }
        if (seconds < 1 || seconds > 3600) usageError("SECONDS: 1 to 3600");
        for (int i = 0; i < 2; i++) {
            String why = unusable(args[i], i == 0);
            if (why != null) {
                System.err.println("media-harness: " + why);
                System.exit(1);
            }
        }
        File out = null;
        boolean temporary = false;
        int every = 15, sheet = 48;
        boolean check = false;
        String plan = "";
        boolean caption = false;
        for (int i = 3; i < args.length; i++) {
            if (args[i].equals("--out") && i + 1 < args.length) {
                String d = args[++i];
                temporary = d.equals("-");
                out = temporary ? Files.createTempDirectory("pavix-frames-").toFile() : new File(d);
            }
            else if (args[i].equals("--every") && i + 1 < args.length) every = count(args[++i], "--every");
            else if (args[i].equals("--sheet") && i + 1 < args.length) sheet = count(args[++i], "--sheet");
            else if (args[i].equals("--check")) check = true;
            else if (args[i].equals("--plan") && i + 1 < args.length) plan = args[++i];
            else if (args[i].equals("--caption")) caption = true;
            else usageError("unknown argument " + args[i]);
        }
        if (!plan.isEmpty() && !plan.equals("wrap") && !plan.equals("jump") && !plan.equals("damage"))
            usageError("--plan takes wrap, jump or damage");
        System.loadLibrary("PAVIXCls");
        System.loadLibrary("pavix_jvm_feeder");
        PAVIXMediaPlayer.native_init();
        PAVIXMediaPlayer.developmentVersion();
        FrameOutput output = out == null ? null : new FrameOutput(out, every, false, sheet);
        StandInDecoder decoder = new StandInDecoder(output);
        PAVIXMediaPlayer.setEventSink(decoder);
        PAVIXMediaPlayer player = new PAVIXMediaPlayer();
        player.initialize();
        int token = player.nativeContext();
        player.native_start();
        if (caption) NativeFeeder.setCaption(0, JAPAN_CAPTION, 1000);
        int started;
        switch (plan) {
            case "": started = NativeFeeder.start(args[0], args[1], seconds); break;
            case "wrap": started = NativeFeeder.startPlan(args[0], args[1], seconds, WRAP_MS - 4000, WRAP_MS, 0, 0, 0); break;
            case "jump": started = NativeFeeder.startPlan(args[0], args[1], seconds, 0, 0, 2000, 20000, 0); break;
            case "damage": started = NativeFeeder.startPlan(args[0], args[1], seconds, 0, 0, 0, 0, 30); break;
            default: started = -2;
        }
        if (started != 0) {
            System.out.println("FAIL: fixtures unreadable");
            System.exit(2);
        }
        // Pictures come late on a machine with every core busy and are dropped as the framework
        // must: the stream only has to show at all, and what it shows is checked.
        boolean shown = decoder.waitRendered(1, 30000);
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
        decoder.shutdown();
        List<Integer> events = decoder.events();
        System.out.println("events " + events);
        System.out.println("pictures " + decoder.pictures + " shown " + decoder.rendered + " released "
                + decoder.released + " bad " + decoder.badAnswers + " audio " + decoder.audioFrames + " nal "
                + decoder.nalUnits);
        boolean ok = shown && done && token != 0 && tokenAfter == 0 && decoder.badAnswers == 0
                && events.indexOf(9) >= 0 && events.indexOf(11) > events.indexOf(9)
                && events.indexOf(12) > events.indexOf(11) && events.indexOf(10) > events.indexOf(12);
        System.out.println("held at the end " + decoder.held());
        if (output != null) {
            System.out.println(output.close());
            if (!plan.isEmpty()) ok &= checkPlan(plan, out, NativeFeeder.dropped());
            if (caption) ok &= checkCaption(out);
            if (check) ok &= checkAgainstFfmpeg(args[0], args[1], out);
            if (temporary && ok) removeTree(out);
        }
        System.out.println(ok ? "JVM PLAYER OK" : "JVM PLAYER FAILED");
        System.exit(ok ? 0 : 1);
    }

    /**
     * Every shown picture must be the picture ffmpeg decodes for its time, in order and never
     * twice; every played audio block the PCM ffmpeg decodes for its time.
     */
    private static boolean checkAgainstFfmpeg(String h264, String adts, File dir) throws Exception {
        List<String> expected = new ArrayList<>();
        for (String line : new String(run("ffmpeg", "-v", "error", "-i", h264, "-map", "0:v", "-f", "framemd5", "-"),
                StandardCharsets.UTF_8).split("\n")) {
            if (line.isEmpty() || line.startsWith("#")) continue;
            String[] f = line.split(",");
            expected.add(f[f.length - 1].trim());
        }
        byte[] pcm = run("ffmpeg", "-v", "error", "-i", adts, "-f", "s16le", "-");
        byte[] wav = Files.readAllBytes(new File(dir, "audio.wav").toPath());
        int channels = wav.length >= 44 ? wav[22] : 0;
        int rate = wav.length >= 44 ? (wav[24] & 255) | (wav[25] & 255) << 8 | (wav[26] & 255) << 16 : 0;
        int blockBytes = 1024 * channels * 2;
        long passMs = Math.max(1, NativeFeeder.passMs());
        int pictures = 0, pictureFaults = 0, blocks = 0, blockFaults = 0;
        long lastIndex = -1;
        MessageDigest md = MessageDigest.getInstance("MD5");
        for (String line : Files.readAllLines(new File(dir, "frames.log").toPath())) {
            if (line.startsWith("video ")) {
                long pts = Long.parseLong(field(line, "pts"));
                long pass = (pts - BASE_MS) / passMs;
                long k = Math.round((pts - BASE_MS - pass * passMs) * FPS / 1000.0);
                long index = pass * expected.size() + k;
                String want = k < expected.size() ? expected.get((int) k) : "";
                pictures++;
                if (index <= lastIndex) {
                    System.out.println("CHECK: picture of " + pts + " ms shown out of order or twice");
                    pictureFaults++;
                } else if (!want.equals(field(line, "md5"))) {
                    System.out.println("CHECK: picture of " + pts + " ms differs from ffmpeg's picture " + index);
                    pictureFaults++;
                }
                lastIndex = index;
            } else if (line.startsWith("audio ") && blockBytes > 0 && !line.endsWith(" first")) {
                long ts = Long.parseLong(field(line, "ts"));
                long pass = (ts - BASE_MS) / passMs;
                long j = Math.round((ts - BASE_MS - pass * passMs) * (double) rate / 1024000.0);
                int total = pcm.length / blockBytes;
                blocks++;
                if (j >= total) {
                    blockFaults++;
                    continue;
                }
                int at = (int) j * blockBytes;
                // A new pass starts without the overlap of the block before it.
                if (j == 0 && pass > 0) {
                    blocks--;
                    continue;
                }
                md.reset();
                md.update(pcm, at, blockBytes);
                if (!hex(md.digest()).equals(field(line, "md5"))) {
                    System.out.println("CHECK: audio block of " + ts + " ms differs from ffmpeg's block " + j);
                    blockFaults++;
                }
            }
        }
        System.out.println("check against ffmpeg: " + (pictures - pictureFaults) + " of " + pictures
                + " pictures and " + (blocks - blockFaults) + " of " + blocks + " audio blocks identical ("
                + expected.size() + " pictures in the stream, audio " + rate + " Hz " + channels + " ch)");
        return pictures >= 1 && pictureFaults == 0 && blocks >= 10 && blockFaults == 0;
    }

    /**
     * Across a wrap or a jump: pictures shown in presentation order, never twice, and shown on both
     * sides; with losses: pictures still shown, the damage counted in the log.
     */
    private static boolean checkPlan(String plan, File dir, int dropped) throws IOException {
        long prev = -1, shown = 0, after = 0, damaged = 0, faults = 0, lost = 0;
        for (String line : Files.readAllLines(new File(dir, "frames.log").toPath())) {
            if (line.startsWith("lost ")) lost++;
            if (!line.startsWith("video ")) continue;
            long pts = Long.parseLong(field(line, "pts"));
            if (line.endsWith(" damaged")) damaged++;
            long unwrapped = plan.equals("wrap") && pts < WRAP_MS / 2 ? pts + WRAP_MS : pts;
            if (unwrapped <= prev) {
                System.out.println("CHECK: picture of " + pts + " ms shown out of order or twice");
                faults++;
            }
            prev = unwrapped;
            shown++;
            if ((plan.equals("wrap") && pts < WRAP_MS / 2) || (plan.equals("jump") && pts > 21000)) after++;
        }
        System.out.println("plan " + plan + ": " + shown + " pictures shown, " + after + " after the "
                + (plan.equals("wrap") ? "wrap" : "jump") + ", " + damaged + " damaged, " + lost + " losses logged, " + dropped
                + " video units dropped");
        boolean ok = faults == 0 && shown >= 20;
        if (plan.equals("wrap") || plan.equals("jump")) ok &= after >= 10;
        if (plan.equals("damage")) ok &= dropped > 0 && lost + damaged > 0;
        return ok;
    }

    /** The caption reached the renderer as text and was drawn onto the pictures shown after it. */
    private static boolean checkCaption(File dir) throws IOException {
        int lines = 0;
        for (String line : Files.readAllLines(new File(dir, "frames.log").toPath(), StandardCharsets.UTF_8))
            if (line.startsWith("caption ") && !line.endsWith(" cleared")) {
                lines++;
                if (!line.endsWith("text=" + JAPAN_CAPTION_TEXT)) {
                    System.out.println("CHECK: caption shown as " + line);
                    return false;
                }
            }
        System.out.println("caption \"" + JAPAN_CAPTION_TEXT + "\" on screen " + lines + " time(s)");
        return lines >= 1;
    }

    private static int count(String text, String option) {
        try {
            int n = Integer.parseInt(text);
            if (n >= 1) return n;
        } catch (NumberFormatException e) {
            // refused below
        }
        usageError(option + " takes a whole number from 1");
        return 0;
    }

    private static void removeTree(File f) {
        File[] children = f.listFiles();
        if (children != null)
            for (File c : children) removeTree(c);
        f.delete();
    }

    private static String field(String line, String name) {
        for (String part : line.split(" "))
            if (part.startsWith(name + "=")) return part.substring(name.length() + 1);
        return "";
    }

    private static byte[] run(String... cmd) throws IOException, InterruptedException {
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT);
        pb.environment().remove("LD_PRELOAD");  // the sanitizer runtimes are for this JVM, not for ffmpeg
        Process p = pb.start();
        ByteArrayOutputStream buf = new ByteArrayOutputStream();
        try (InputStream in = p.getInputStream()) {
            in.transferTo(buf);
        }
        if (p.waitFor() != 0) throw new IOException(String.join(" ", cmd) + " failed");
        return buf.toByteArray();
    }

    private static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(String.format("%02x", x & 0xFF));
        return sb.toString();
    }
}
