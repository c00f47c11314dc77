package com.kiv.mtv.player;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;

/**
 * Decoder and renderer stand-in: answers every decoder set-up and stop once from its own thread,
 * turns what it is handed into decoded pictures (indexes out of a pool) that it holds until the
 * render (70) or release (71) for that index, and plays the audio frames at wall-clock pace,
 * reporting the position as the audio clock.
 *
 * Two modes: the fast one counts each slice NAL unit as a picture and decodes nothing; the
 * decoding one (given a {@link FrameOutput}) decodes H.264 and AAC for real on the decoder's and
 * the audio renderer's threads and hands the shown pictures and played sound to the output.
 */
public class StandInDecoder implements PAVIXMediaPlayer.EventSink {
    private static final int POOL = 24;
    private final Object lock = new Object();
    private final boolean[] held = new boolean[POOL + 1];
    private final ArrayDeque<Integer> answers = new ArrayDeque<>();
    private final ArrayDeque<long[]> decodeJobs = new ArrayDeque<>();  // timestamp, due wall ms
    private final ArrayDeque<Long> audioQueue = new ArrayDeque<>();
    private final List<Integer> events = new ArrayList<>();
    private boolean quit, audioRunning, videoRunning;
    private int width, height;
    public long pictures, rendered, released, badAnswers, audioFrames, nalUnits, captionBlocks, byteBlocks;
    private final Thread answerThread, outputThread, audioThread;

    // Decoding mode.
    private static final Object OPEN = new Object(), CLOSE = new Object();
    private final FrameOutput output;
    private final ArrayDeque<Object[]> units = new ArrayDeque<>();      // {byte[] or marker, Long pts}
    private final ArrayDeque<Object[]> audioBlocks = new ArrayDeque<>();  // {Long ts, byte[] block}
    private final Picture[] slots = new Picture[POOL + 1];
    private byte[] audioConfig;
    private boolean audioReopen;
    private final long startMs = System.currentTimeMillis();
    public long decodeErrors;

    private static final class Picture {
        long pts;
        int width, height;
        boolean damaged;
        byte[] md5;
        int[] rgb;
    }

    public StandInDecoder() {
        this(null);
    }

    /** With an output, pictures and sound are decoded for real and written there. */
    public StandInDecoder(FrameOutput output) {
        this.output = output;
        answerThread = new Thread(this::answerLoop, "stand-in answers");
        outputThread = new Thread(output == null ? this::outputLoop : this::decodeLoop, "stand-in decoder output");
        audioThread = new Thread(this::audioLoop, "stand-in audio");
        answerThread.start();
        outputThread.start();
        audioThread.start();
    }

    public void shutdown() throws InterruptedException {
        synchronized (lock) {
            quit = true;
            lock.notifyAll();
        }
        answerThread.join();
        outputThread.join();
        audioThread.join();
    }

    public List<Integer> events() {
        synchronized (lock) {
            return new ArrayList<>(events);
        }
    }

    public int held() {
        synchronized (lock) {
            int n = 0;
            for (boolean h : held) n += h ? 1 : 0;
            return n;
        }
    }

    /** Waits, bounded, until at least n pictures were rendered. */
    public boolean waitRendered(long n, long timeoutMs) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMs;
        synchronized (lock) {
            while (rendered < n) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) return false;
                lock.wait(left);
            }
        }
        return true;
    }

    @Override
    public void onEvent(int msg, int ext1, int ext2) {
        synchronized (lock) {
            if (msg < 50) events.add(msg);
            if (msg == 50) {
                audioRunning = true;
                audioReopen = true;
                answers.add(1);
            }
            switch (msg) {
                case 50: break;
                case 51: audioRunning = false; audioQueue.clear(); audioBlocks.clear(); audioReopen = true;
                         answers.add(1); break;
                case 60: videoRunning = true; units.add(new Object[] {OPEN, -1L}); answers.add(0); break;
                case 61: videoRunning = false; decodeJobs.clear(); units.clear(); units.add(new Object[] {CLOSE, -1L});
                         answers.add(0); break;
                case 62: width = ext1; height = ext2; break;
                case 70:
                case 71:
                    if (ext1 < 1 || ext1 > POOL || !held[ext1]) {
                        badAnswers++;
                        break;
                    }
                    held[ext1] = false;
                    Picture p = slots[ext1];
                    slots[ext1] = null;
                    if (p != null) {
                        if (msg == 70)
                            output.shown(p.pts, p.width, p.height, p.damaged, p.md5, p.rgb, System.currentTimeMillis() - startMs);
                        else
                            output.released(p.pts);
                    }
                    if (msg == 71) {
                        released++;
                    } else {
                        rendered++;
                        if (rendered <= 3 || rendered % 50 == 0)
                            System.out.println("show picture " + ext1 + " ts " + ext2 + " (" + rendered + " shown)");
                    }
                    break;
                default: break;
            }
            lock.notifyAll();
        }
    }

    @Override
    public void onIntData(int msgType, int ext, int handle, int[] data) {
        synchronized (lock) {
            captionBlocks++;
        }
        if (output != null && msgType == 17) output.caption(ext, handle, data);
    }

    @Override
    public void onByteData(int msgType, int ext, byte[] data) {
        synchronized (lock) {
            byteBlocks++;
            if (msgType == 66 && data.length > 4) {
                nalUnits++;
                int type = data[4] & 0x1F;
                if (output != null) {
                    if (videoRunning) units.add(new Object[] {data, ext & 0xFFFFFFFFL});
                } else if (videoRunning && (type == 1 || type == 5)) {
                    decodeJobs.add(new long[] {ext & 0xFFFFFFFFL, System.currentTimeMillis() + 5});
                }
            } else if ((msgType == 64 || msgType == 65) && output != null) {
                units.add(new Object[] {data, -1L});
            } else if (msgType == 53) {
                audioConfig = data.clone();
            } else if (msgType == 54) {
                audioFrames++;
                if (audioRunning) {
                    audioQueue.add(ext & 0xFFFFFFFFL);
                    if (output != null) audioBlocks.add(new Object[] {ext & 0xFFFFFFFFL, data});
                }
            }
            lock.notifyAll();
        }
    }

    @Override
    public void onGeneric(int kind, int a, int b, int c) {}

    private void answerLoop() {
        for (;;) {
            int which;
            synchronized (lock) {
                while (!quit && answers.isEmpty()) waitQuietly(0);
                if (quit) return;
                which = answers.poll();
            }
            if (which == 0 && width > 0)
                PAVIXMediaPlayer.native_setVideoFormat(width, height, width, height, 21, width * height * 3 / 2);
            PAVIXMediaPlayer.native_notifyDecoderOperationDone(which);
        }
    }

    private void outputLoop() {
        for (;;) {
            int index = 0;
            long ts;
            synchronized (lock) {
                if (quit) return;
                for (int i = 1; i <= POOL && index == 0; i++)
                    if (!held[i]) index = i;
                if (decodeJobs.isEmpty() || index == 0) {
                    waitQuietly(20);
                    continue;
                }
                long due = decodeJobs.peek()[1];
                long now = System.currentTimeMillis();
                if (due > now) {
                    waitQuietly(due - now);
                    continue;
                }
                ts = decodeJobs.poll()[0];
                held[index] = true;
                pictures++;
            }
            VideoRender.native_supplyYUVData(index, width * height * 3 / 2, (int) ts);
        }
    }

    private void decodeLoop() {
        long codec = 0;
        int waiting = 0;
        long lastErrors = 0, lastPts = -1, interval = 0;
        long[] meta = new long[4];
        for (;;) {
            Object[] job = null;
            int index = 0;
            synchronized (lock) {
                if (quit) break;
                for (int i = 1; i <= POOL && index == 0; i++)
                    if (!held[i]) index = i;
                if (waiting > 0 && index != 0) {
                    held[index] = true;  // reserved until the picture is in its slot
                } else if (!units.isEmpty() && waiting < 8) {
                    job = units.poll();
                    index = 0;
                } else {
                    waitQuietly(20);
                    continue;
                }
            }
            if (job == null) {
                byte[] md5 = new byte[16];
                int[] rgb = HostCodec.videoTake(codec, meta, md5);
                waiting--;
                Picture p = new Picture();
                p.pts = meta[0];
                p.width = (int) meta[1];
                p.height = (int) meta[2];
                p.damaged = meta[3] != 0;
                // A picture that never came out of the decoder shows as a gap in the times.
                if (lastPts >= 0 && p.pts > lastPts) {
                    long step = p.pts - lastPts;
                    if (interval > 0 && step > interval * 3 / 2 && step < interval * 20)
                        output.lost("video pictures between " + lastPts + " and " + p.pts);
                    else if (interval == 0 || step < interval)
                        interval = step;
                }
                lastPts = p.pts;
                p.md5 = md5;
                p.rgb = rgb;
                synchronized (lock) {
                    if (rgb == null) {
                        held[index] = false;
                        continue;
                    }
                    slots[index] = p;
                    pictures++;
                }
                VideoRender.native_supplyYUVData(index, p.width * p.height * 3 / 2, (int) p.pts);
                continue;
            }
            if (job[0] == OPEN || job[0] == CLOSE) {
                if (codec != 0) HostCodec.videoClose(codec);
                codec = job[0] == OPEN ? HostCodec.videoOpen() : 0;
                waiting = 0;
                lastErrors = 0;
                lastPts = -1;
                interval = 0;
                continue;
            }
            if (codec == 0) continue;
            waiting = HostCodec.videoPush(codec, (byte[]) job[0], (Long) job[1]);
            long errors = HostCodec.videoErrors(codec);
            if (errors != lastErrors) {
                synchronized (lock) {
                    decodeErrors += errors - lastErrors;
                }
                output.lost("video units=" + (errors - lastErrors) + " ts=" + job[1]);
                lastErrors = errors;
            }
        }
        if (codec != 0) HostCodec.videoClose(codec);
    }

    private void audioLoop() {
        long anchorWall = 0, anchorTs = 0;
        boolean anchored = false;
        long codec = 0;
        boolean fresh = false;
        int[] info = new int[2];
        for (;;) {
            long ts;
            byte[] block = null, config = null;
            boolean reopen;
            synchronized (lock) {
                if (quit) {
                    if (codec != 0) HostCodec.audioClose(codec);
                    return;
                }
                if (audioQueue.isEmpty()) {
                    waitQuietly(20);
                    continue;
                }
                ts = audioQueue.peek();
                long now = System.currentTimeMillis();
                if (!anchored || ts < anchorTs || ts - anchorTs > 10000) {
                    anchored = true;
                    anchorWall = now;
                    anchorTs = ts;
                }
                long due = anchorWall + (ts - anchorTs);
                if (due > now) {
                    waitQuietly(Math.min(due - now, 20));
                    continue;
                }
                audioQueue.poll();
                Object[] b = audioBlocks.poll();
                if (b != null) block = (byte[]) b[1];
                reopen = audioReopen;
                audioReopen = false;
                config = audioConfig;
            }
            if (output != null) {
                if (reopen && codec != 0) {
                    HostCodec.audioClose(codec);
                    codec = 0;
                }
                if (codec == 0 && config != null) {
                    codec = HostCodec.audioOpen(config);
                    fresh = true;
                }
                short[] pcm = codec != 0 && block != null ? HostCodec.audioDecode(codec, block, info) : null;
                if (pcm != null && pcm.length > 0) {
                    output.played(ts, pcm, info[0], info[1], fresh);
                    fresh = false;
                } else if (block != null && block.length > 0) {
                    output.lost("audio ts=" + ts);
                }
            }
            PAVIXMediaPlayer.native_setCurrentAudioTimestamp(ts);
        }
    }

    private void waitQuietly(long ms) {
        try {
            lock.wait(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
