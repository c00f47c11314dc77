package com.kiv.mtv.ginga;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import javax.imageio.ImageIO;

/**
 * Renders each frame the player draws (startDrawing .. endDrawing) into a PNG file, so that a
 * person can look at what a document shows: rectangles, text, images scaled to their boxes, and a
 * placeholder where the broadcast video and HTML browsers go. Headless Java2D.
 */
public final class FrameRenderer {
    public static final Color BACKGROUND = new Color(0, 0, 0);
    public static final Color VIDEO = new Color(0x20, 0x40, 0x80);
    public static final Color MISSING_IMAGE = new Color(0x80, 0x80, 0x80);
    public static final Color BROWSER = new Color(0xe0, 0xe0, 0xe0);

    private final int width, height;
    private final File dir;
    private BufferedImage frame;
    private Graphics2D g;
    private int index;

    public FrameRenderer(int width, int height, File dir) {
        this.width = width;
        this.height = height;
        this.dir = dir;
        dir.mkdirs();
    }

    public synchronized void begin() {
        if (g != null) g.dispose();
        frame = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        g = frame.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_OFF);
        g.setColor(BACKGROUND);
        g.fillRect(0, 0, width, height);
    }

    private Graphics2D ensure() {
        if (g == null) begin();
        return g;
    }

    public synchronized void rect(int x, int y, int w, int h, int lineWidth, int fill, int alpha, int red, int green,
                                  int blue) {
        Graphics2D c = ensure();
        c.setColor(new Color(red & 255, green & 255, blue & 255, alpha & 255));
        if (fill != 0) {
            c.fillRect(x, y, w, h);
        } else {
            int lw = Math.max(1, lineWidth);
            c.setStroke(new BasicStroke(lw));
            c.drawRect(x + lw / 2, y + lw / 2, Math.max(0, w - lw), Math.max(0, h - lw));
        }
    }

    static Color parseColor(String s, Color fallback) {
        if (s == null) return fallback;
        switch (s.trim().toLowerCase()) {
            case "white": return Color.WHITE;
            case "black": return Color.BLACK;
            case "red": return Color.RED;
            case "green": return Color.GREEN;
            case "blue": return Color.BLUE;
            case "yellow": return Color.YELLOW;
            case "gray": case "grey": return Color.GRAY;
            case "silver": return Color.LIGHT_GRAY;
            case "transparent": return null;
            default:
                try {
                    String t = s.trim();
                    if (t.startsWith("#")) return new Color(Integer.parseInt(t.substring(1), 16));
                } catch (NumberFormatException e) {
                    // an unknown colour keeps the fallback
                }
                return fallback;
        }
    }

    public synchronized void text(int x, int y, int w, int h, String text, String background, String fontColor,
                                  String fontFamily, String fontSize) {
        Graphics2D c = ensure();
        Color bg = parseColor(background, null);
        if (bg != null) {
            c.setColor(bg);
            c.fillRect(x, y, w, h);
        }
        int size = 14;
        try {
            if (fontSize != null) size = Math.max(6, Integer.parseInt(fontSize.replaceAll("[^0-9]", "")));
        } catch (NumberFormatException e) {
            size = 14;
        }
        c.setFont(new Font(fontFamily != null ? fontFamily : Font.SANS_SERIF, Font.PLAIN, size));
        c.setColor(parseColor(fontColor, Color.WHITE));
        java.awt.Shape clip = c.getClip();
        c.clipRect(x, y, w, h);
        int line = c.getFontMetrics().getHeight();
        int ty = y + c.getFontMetrics().getAscent();
        for (String part : (text == null ? "" : text).split("\n")) {
            c.drawString(part, x, ty);
            ty += line;
        }
        c.setClip(clip);
    }

    public synchronized void image(String path, int x, int y, int w, int h) {
        Graphics2D c = ensure();
        BufferedImage img = null;
        try {
            if (path != null) img = ImageIO.read(new File(path));
        } catch (IOException e) {
            img = null;
        }
        if (img != null) {
            c.drawImage(img, x, y, w, h, null);
        } else {
            c.setColor(MISSING_IMAGE);
            c.fillRect(x, y, w, h);
            c.setColor(Color.WHITE);
            c.drawLine(x, y, x + w - 1, y + h - 1);
            c.drawLine(x, y + h - 1, x + w - 1, y);
        }
    }

    public synchronized void video(int x, int y, int w, int h) {
        Graphics2D c = ensure();
        c.setColor(VIDEO);
        c.fillRect(x, y, w, h);
        c.setColor(Color.WHITE);
        c.drawString("video", x + 4, y + 14);
    }

    public synchronized void browser(Object handle, int x, int y, int w, int h) {
        Graphics2D c = ensure();
        c.setColor(BROWSER);
        c.fillRect(x, y, w, h);
        c.setColor(Color.BLACK);
        c.drawString("html " + handle, x + 4, y + 14);
    }

    public synchronized void end() {
        if (frame == null) return;
        File out = new File(dir, String.format("frame-%03d.png", index++));
        try {
            ImageIO.write(frame, "png", out);
        } catch (IOException e) {
            System.err.println("cannot write " + out + ": " + e.getMessage());
        }
        g.dispose();
        g = null;
        frame = null;
    }
}
