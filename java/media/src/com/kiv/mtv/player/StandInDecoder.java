package com.kiv.mtv.player;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;

/**
 * Decoder and renderer stand-in: answers every decoder set-up and stop once from its own thread,
 * turns each slice NAL unit into a decoded picture (an index out of a pool) that it holds until
 * the render (70) or release (71) for that index, and plays the audio frames at wall-clock pace,
 * reporting the position as the audio clock.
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

    public StandInDecoder() {
        answerThread = new Thread(this::answerLoop, "stand-in answers");
        outputThread = new Thread(this::outputLoop, "stand-in decoder output");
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
            switch (msg) {
                case 50: audioRunning = true; answers.add(1); break;
                case 51: audioRunning = false; audioQueue.clear(); answers.add(1); break;
                case 60: videoRunning = true; answers.add(0); break;
                case 61: videoRunning = false; decodeJobs.clear(); answers.add(0); break;
                case 62: width = ext1; height = ext2; break;
                case 70:
                case 71:
                    if (ext1 < 1 || ext1 > POOL || !held[ext1]) {
                        badAnswers++;
                        break;
                    }
                    held[ext1] = false;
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
    }

    @Override
    public void onByteData(int msgType, int ext, byte[] data) {
        synchronized (lock) {
            byteBlocks++;
            if (msgType == 66 && data.length > 4) {
                nalUnits++;
                int type = data[4] & 0x1F;
                if (videoRunning && (type == 1 || type == 5))
                    decodeJobs.add(new long[] {ext & 0xFFFFFFFFL, System.currentTimeMillis() + 5});
            } else if (msgType == 54) {
                audioFrames++;
                if (audioRunning) audioQueue.add(ext & 0xFFFFFFFFL);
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

    private void audioLoop() {
        long anchorWall = 0, anchorTs = 0;
        boolean anchored = false;
        for (;;) {
            long ts;
            synchronized (lock) {
                if (quit) return;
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
