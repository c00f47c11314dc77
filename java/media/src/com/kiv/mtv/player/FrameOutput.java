package com.kiv.mtv.player;

import java.awt.Color;
import java.awt.Font;
import java.awt.FontMetrics;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.io.RandomAccessFile;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import javax.imageio.ImageIO;

/**
 * What the stand-in renderer shows and plays, kept where a person can look at it: every Nth
 * shown picture and the last one as PNG, a contact sheet of the run, the played audio as a WAV
 * file, and a frame log (presentation time, render time, MD5 of the decoded planes per picture;
 * time and MD5 per played audio block). Caption text is drawn onto the pictures it belongs to.
 * Files are written by a thread of its own, so the render and audio paths keep their pace.
 */
public final class FrameOutput {
    private final File dir;
    private final int every, sheetMax;
    private final boolean brazil;
    private final LinkedBlockingQueue<Runnable> work = new LinkedBlockingQueue<>();
    private final Thread writer;
    private final PrintWriter log;
    private final List<BufferedImage> thumbs = new ArrayList<>();
    private final List<Long> thumbTimes = new ArrayList<>();
    private int thumbStride = 1;
    private long shownCount, releasedCount, audioBlocks, audioSamples, lost, damagedCount;
    private String[] shownCaption = new String[0];
    private BufferedImage last;
    private long lastPts = -1;
    private RandomAccessFile wav;
    private int wavRate, wavChannels;
    private final List<String> captionLines = new ArrayList<>();  // being built
    private volatile String[] caption = new String[0];           // on screen
    private final Font font;
    private volatile boolean closed;

    public FrameOutput(File dir, int every, boolean brazil) throws IOException {
        this(dir, every, brazil, 48);
    }

    /** sheetMax: most thumbnails on the contact sheet (at least half as many are kept, spread over the run). */
    public FrameOutput(File dir, int every, boolean brazil, int sheetMax) throws IOException {
        this.dir = dir;
        this.every = Math.max(1, every);
        this.sheetMax = Math.max(2, sheetMax);
        this.brazil = brazil;
        if (!dir.isDirectory() && !dir.mkdirs()) throw new IOException("cannot make " + dir);
        log = new PrintWriter(new File(dir, "frames.log"), "UTF-8");
        // A font family that fontconfig resolves to one with Japanese and Latin glyphs where installed.
        font = new Font(Font.SANS_SERIF, Font.BOLD, 14);
        writer = new Thread(this::writeLoop, "stand-in frame writer");
        writer.start();
    }

    public File dir() { return dir; }

    /** A picture the framework told the renderer to show (message 70). */
    public void shown(long pts, int width, int height, boolean damaged, byte[] md5, int[] rgb, long renderMs) {
        final String[] text = caption;
        final String sum = hex(md5);
        work.add(() -> {
            shownCount++;
            if (damaged) damagedCount++;
            log.printf("video pts=%d render=%d md5=%s%s%n", pts, renderMs, sum, damaged ? " damaged" : "");
            if (text != shownCaption) {
                shownCaption = text;
                if (text.length == 0)
                    log.printf("caption pts=%d cleared%n", pts);
                else
                    log.printf("caption pts=%d text=%s%n", pts, String.join(" / ", text));
            }
            BufferedImage img = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
            img.setRGB(0, 0, width, height, rgb, 0, width);
            drawCaption(img, text);
            last = img;
            lastPts = pts;
            if ((shownCount - 1) % every == 0) writePng(img, String.format("frame-%06d.png", shownCount));
            addThumb(img, pts);
        });
    }

    /** A picture the framework released without showing it (message 71). */
    public void released(long pts) {
        work.add(() -> {
            releasedCount++;
            log.printf("released pts=%d%n", pts);
        });
    }

    /** Something the decoder could not use: a unit it refused, a block it failed to decode. */
    public void lost(String what) {
        work.add(() -> {
            lost++;
            log.printf("lost %s%n", what);
        });
    }

    /** An audio block the renderer played, as interleaved 16-bit PCM; afterOpen for the first after a set-up. */
    public void played(long ts, short[] pcm, int rate, int channels, boolean afterOpen) {
        work.add(() -> {
            audioBlocks++;
            audioSamples += pcm.length / Math.max(1, channels);
            // The first block after a decoder set-up lacks the overlap of the block before it.
            log.printf("audio ts=%d samples=%d md5=%s%s%n", ts, pcm.length / Math.max(1, channels), hex(md5(pcm)),
                    afterOpen ? " first" : "");
            writeWav(pcm, rate, channels);
        });
    }

    /** One caption callback block (message 17): words, with the transcoder's two integers. */
    public synchronized void caption(int a, int b, int[] words) {
        int count = words == null ? 0 : words.length;
        if (brazil) {
            // Three text cells per statement, numbered 0..2; no end call.
            if (count == 0) return;
            if (a == 0) captionLines.clear();
            while (captionLines.size() <= a) captionLines.add("");
            captionLines.set(a, text(words));
            caption = captionLines.toArray(new String[0]);
            return;
        }
        if (count > 0 && b == 0 && a == 0) {
            if (captionLines.isEmpty()) captionLines.add("");
            int at = captionLines.size() - 1;
            captionLines.set(at, captionLines.get(at) + text(words));
        } else if (count == 0 && a == 1) {
            captionLines.clear();  // the screen clears with the statement, at its end call
        } else if (count == 0 && a == 3) {
            captionLines.add("");
        } else if (count == 0 && a == 0 && b == 0) {
            List<String> shown = new ArrayList<>();
            for (String s : captionLines)
                if (!s.isEmpty()) shown.add(s);
            caption = shown.toArray(new String[0]);
            captionLines.clear();
        }
    }

    /** Finishes the files; returns a line saying what was written. */
    public String close() throws InterruptedException {
        final String[] summary = new String[1];
        work.add(() -> {
            File sheet = new File(dir, "contact-sheet.png");
            writeSheet(sheet);
            if (last != null) writePng(last, "last-frame.png");
            closeWav();
            log.printf("summary shown=%d released=%d damaged=%d audio_blocks=%d lost=%d%n", shownCount, releasedCount,
                    damagedCount, audioBlocks, lost);
            log.close();
            summary[0] = "wrote " + shownCount + " frames, contact sheet " + sheet.getPath() + ", last frame "
                    + new File(dir, "last-frame.png").getPath() + ", audio " + new File(dir, "audio.wav").getPath()
                    + " (" + audioSamples + " samples), log " + new File(dir, "frames.log").getPath();
            closed = true;
        });
        writer.join();
        return summary[0];
    }

    private void writeLoop() {
        for (;;) {
            Runnable r;
            try {
                r = work.take();
            } catch (InterruptedException e) {
                return;
            }
            r.run();
            if (closed) return;
        }
    }

    private void drawCaption(BufferedImage img, String[] lines) {
        if (lines.length == 0) return;
        Graphics2D g = img.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_ON);
        g.setFont(font);
        FontMetrics fm = g.getFontMetrics();
        int lineH = fm.getHeight();
        int y = img.getHeight() - 6 - lineH * lines.length;
        for (String s : lines) {
            int w = fm.stringWidth(s);
            int x = Math.max(2, (img.getWidth() - w) / 2);
            g.setColor(new Color(0, 0, 0, 170));
            g.fillRect(x - 3, y, w + 6, lineH);
            g.setColor(Color.WHITE);
            g.drawString(s, x, y + fm.getAscent());
            y += lineH;
        }
        g.dispose();
    }

    private void addThumb(BufferedImage img, long pts) {
        if ((shownCount - 1) % thumbStride != 0) return;
        int w = Math.max(1, img.getWidth() / 2), h = Math.max(1, img.getHeight() / 2);
        BufferedImage t = new BufferedImage(w, h, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = t.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_INTERPOLATION, RenderingHints.VALUE_INTERPOLATION_BILINEAR);
        g.drawImage(img, 0, 0, w, h, null);
        g.dispose();
        thumbs.add(t);
        thumbTimes.add(pts);
        if (thumbs.size() >= sheetMax) {
            // Keep an even spread over the whole run: drop every other thumbnail, take half as many.
            for (int i = thumbs.size() - 1; i >= 0; i--)
                if (i % 2 == 1) {
                    thumbs.remove(i);
                    thumbTimes.remove(i);
                }
            thumbStride *= 2;
        }
    }

    private void writeSheet(File file) {
        int n = thumbs.size();
        if (n == 0) {
            writePngTo(new BufferedImage(160, 40, BufferedImage.TYPE_INT_RGB), file);
            return;
        }
        int cols = Math.min(6, n), rows = (n + cols - 1) / cols;
        int tw = thumbs.get(0).getWidth(), th = thumbs.get(0).getHeight(), label = 16, gap = 4;
        BufferedImage sheet = new BufferedImage(cols * (tw + gap) + gap, rows * (th + label + gap) + gap,
                BufferedImage.TYPE_INT_RGB);
        Graphics2D g = sheet.createGraphics();
        g.setColor(new Color(0x20, 0x20, 0x20));
        g.fillRect(0, 0, sheet.getWidth(), sheet.getHeight());
        for (int i = 0; i < n; i++) {
            int x = gap + (i % cols) * (tw + gap), y = gap + (i / cols) * (th + label + gap);
            g.drawImage(thumbs.get(i), x, y, null);
        }
        g.dispose();
        for (int i = 0; i < n; i++) {
            int x = gap + (i % cols) * (tw + gap), y = gap + (i / cols) * (th + label + gap);
            pixelText(sheet, "pts " + thumbTimes.get(i) + " ms", x + 2, y + th + 5, 0xC0C0C0);
        }
        writePngTo(sheet, file);
    }

    // Labels in a built-in 5x7 pixel font: the sheet needs only digits and a few letters, and
    // JDK 17's own font scaler trips the JNI checks the tests run under.
    private static final String GLYPHS = "0123456789ptsm ";
    private static final int[][] FONT = {
        {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
        {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
        {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
        {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
        {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
        {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}, {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},
        {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}, {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},
        {0, 0, 0, 0, 0, 0, 0},
    };

    private static void pixelText(BufferedImage img, String text, int x, int y, int rgb) {
        for (int c = 0; c < text.length(); c++) {
            int gi = GLYPHS.indexOf(text.charAt(c));
            if (gi < 0) gi = GLYPHS.length() - 1;
            for (int row = 0; row < 7; row++)
                for (int col = 0; col < 5; col++)
                    if ((FONT[gi][row] >> (4 - col) & 1) != 0) {
                        int px = x + c * 6 + col, py = y + row;
                        if (px >= 0 && py >= 0 && px < img.getWidth() && py < img.getHeight()) img.setRGB(px, py, rgb);
                    }
        }
    }

    private void writePng(BufferedImage img, String name) { writePngTo(img, new File(dir, name)); }

    private void writePngTo(BufferedImage img, File f) {
        try {
            ImageIO.write(img, "png", f);
        } catch (IOException e) {
            log.printf("error writing %s: %s%n", f, e.getMessage());
        }
    }

    private void writeWav(short[] pcm, int rate, int channels) {
        try {
            if (wav == null) {
                wav = new RandomAccessFile(new File(dir, "audio.wav"), "rw");
                wav.setLength(0);
                wavRate = rate;
                wavChannels = channels;
                wav.write(new byte[44]);  // header written at close, once the size is known
            } else if (rate != wavRate || channels != wavChannels) {
                log.printf("audio format changed to %d Hz %d ch: not written%n", rate, channels);
                return;
            }
            byte[] b = new byte[pcm.length * 2];
            for (int i = 0; i < pcm.length; i++) {
                b[2 * i] = (byte) pcm[i];
                b[2 * i + 1] = (byte) (pcm[i] >> 8);
            }
            wav.write(b);
        } catch (IOException e) {
            log.printf("error writing audio: %s%n", e.getMessage());
        }
    }

    private void closeWav() {
        if (wav == null) return;
        try {
            long data = wav.length() - 44;
            wav.seek(0);
            wav.write(new byte[] {'R', 'I', 'F', 'F'});
            wav.write(le32(36 + data));
            wav.write(new byte[] {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
            wav.write(le32(16));
            wav.write(new byte[] {1, 0, (byte) wavChannels, 0});
            wav.write(le32(wavRate));
            wav.write(le32((long) wavRate * wavChannels * 2));
            wav.write(new byte[] {(byte) (wavChannels * 2), 0, 16, 0, 'd', 'a', 't', 'a'});
            wav.write(le32(data));
            wav.close();
        } catch (IOException e) {
            log.printf("error finishing audio: %s%n", e.getMessage());
        }
        wav = null;
    }

    private static byte[] le32(long v) {
        return new byte[] {(byte) v, (byte) (v >> 8), (byte) (v >> 16), (byte) (v >> 24)};
    }

    private static String text(int[] words) {
        StringBuilder sb = new StringBuilder();
        for (int w : words) {
            if (w == 0) break;
            sb.append((char) w);
        }
        return sb.toString();
    }

    static byte[] md5(short[] pcm) {
        byte[] b = new byte[pcm.length * 2];
        for (int i = 0; i < pcm.length; i++) {
            b[2 * i] = (byte) pcm[i];
            b[2 * i + 1] = (byte) (pcm[i] >> 8);
        }
        return md5(b);
    }

    static byte[] md5(byte[] b) {
        try {
            return java.security.MessageDigest.getInstance("MD5").digest(b);
        } catch (java.security.NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(String.format("%02x", x & 0xFF));
        return sb.toString();
    }
}
