package com.kiv.mtv.ginga;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.awt.AlphaComposite;
import java.awt.FontMetrics;
import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.imageio.ImageIO;

/**
 * Renders each frame the player draws (startDrawing .. endDrawing) into a PNG file, so that a
 * person can look at what a document shows: rectangles, text, images scaled to their boxes, and a
 * placeholder where the broadcast video and HTML browsers go. Headless Java2D.
 *
 * NCLua canvases are images of their own: the script draws on them, a flush of a script's main
 * surface shows it in its region on top of the last NCL frame (and writes that picture as the next
 * frame), and every later NCL frame shows it too until the surfaces are freed.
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
    private BufferedImage lastNcl;
    private final Map<Integer, Surface> surfaces = new HashMap<>();
    private final List<Surface> shown = new ArrayList<>();

    /** One canvas surface and the drawing state the script set on it. */
    static final class Surface {
        BufferedImage image;
        Color color = Color.BLACK;
        Color background;
        Font font = new Font(Font.SANS_SERIF, Font.PLAIN, 12);
        int[] clip;
        boolean main;
        int x, y, z, width, height, opacity = 255;

        Graphics2D graphics() {
            Graphics2D c = image.createGraphics();
            c.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_OFF);
            if (clip != null) c.clipRect(clip[0], clip[1], clip[2], clip[3]);
            c.setColor(color);
            c.setFont(font);
            return c;
        }
    }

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
        lastNcl = copy(frame);
        composeShown(g);
        write(frame);
        g.dispose();
        g = null;
        frame = null;
    }

    private static BufferedImage copy(BufferedImage src) {
        BufferedImage c = new BufferedImage(src.getWidth(), src.getHeight(), BufferedImage.TYPE_INT_RGB);
        Graphics2D cg = c.createGraphics();
        cg.drawImage(src, 0, 0, null);
        cg.dispose();
        return c;
    }

    private void write(BufferedImage image) {
        File out = new File(dir, String.format("frame-%03d.png", index++));
        try {
            ImageIO.write(image, "png", out);
        } catch (IOException e) {
            System.err.println("cannot write " + out + ": " + e.getMessage());
        }
    }

    private void composeShown(Graphics2D target) {
        shown.sort((a, b) -> Integer.compare(a.z, b.z));
        for (Surface s : shown) {
            Graphics2D c = (Graphics2D) target.create();
            c.setComposite(AlphaComposite.getInstance(AlphaComposite.SRC_OVER, (s.opacity & 255) / 255f));
            c.drawImage(s.image, s.x, s.y, s.width > 0 ? s.width : s.image.getWidth(),
                        s.height > 0 ? s.height : s.image.getHeight(), null);
            c.dispose();
        }
    }

    /** The index the next written frame gets. */
    public synchronized int nextFrameIndex() { return index; }

    // ---- NCLua canvases ----

    public synchronized void surfaceBySize(int id, int a0, int a1, int main, int x, int y, int z, int w, int h) {
        Surface s = new Surface();
        s.image = new BufferedImage(Math.max(1, a0), Math.max(1, a1), BufferedImage.TYPE_INT_ARGB);
        s.main = main == 1;
        s.x = x;
        s.y = y;
        s.z = z;
        s.width = w;
        s.height = h;
        surfaces.put(id, s);
    }

    public synchronized void surfaceByPath(int id, String path, int fallbackWidth, int fallbackHeight) {
        Surface s = new Surface();
        try {
            BufferedImage img = path != null ? ImageIO.read(new File(path)) : null;
            if (img != null) {
                s.image = new BufferedImage(img.getWidth(), img.getHeight(), BufferedImage.TYPE_INT_ARGB);
                Graphics2D c = s.image.createGraphics();
                c.drawImage(img, 0, 0, null);
                c.dispose();
            }
        } catch (IOException e) {
            s.image = null;
        }
        if (s.image == null)
            s.image = new BufferedImage(Math.max(1, fallbackWidth), Math.max(1, fallbackHeight), BufferedImage.TYPE_INT_ARGB);
        surfaces.put(id, s);
    }

    private Surface surface(Object handle) {
        return handle instanceof GingaNcl.Handle ? surfaces.get(((GingaNcl.Handle) handle).id) : null;
    }

    public synchronized void background(Object h, int r, int g2, int b, int a) {
        Surface s = surface(h);
        if (s == null) return;
        s.background = new Color(r & 255, g2 & 255, b & 255, a & 255);
        Graphics2D c = s.image.createGraphics();
        c.setColor(s.background);
        c.fillRect(0, 0, s.image.getWidth(), s.image.getHeight());
        c.dispose();
    }

    public synchronized void color(Object h, int r, int g2, int b, int a) {
        Surface s = surface(h);
        if (s != null) s.color = new Color(r & 255, g2 & 255, b & 255, a & 255);
    }

    public synchronized void font(Object h, String face, int size, String style) {
        Surface s = surface(h);
        if (s == null) return;
        int st = Font.PLAIN;
        if (style != null && style.toLowerCase().contains("bold")) st |= Font.BOLD;
        if (style != null && style.toLowerCase().contains("italic")) st |= Font.ITALIC;
        s.font = new Font(face != null ? face : Font.SANS_SERIF, st, Math.max(1, size));
    }

    public synchronized void clip(Object h, int x, int y, int w, int ht) {
        Surface s = surface(h);
        if (s != null) s.clip = new int[] {x, y, w, ht};
    }

    public synchronized void opacity(Object h, int o) {
        Surface s = surface(h);
        if (s != null) s.opacity = Math.max(0, Math.min(255, o));
    }

    public synchronized void line(Object h, int x1, int y1, int x2, int y2) {
        Surface s = surface(h);
        if (s == null) return;
        Graphics2D c = s.graphics();
        c.drawLine(x1, y1, x2, y2);
        c.dispose();
    }

    public synchronized void canvasRect(Object h, int mode, int x, int y, int w, int ht) {
        Surface s = surface(h);
        if (s == null) return;
        Graphics2D c = s.graphics();
        if (mode == 1) c.fillRect(x, y, w, ht);
        else c.drawRect(x, y, Math.max(0, w - 1), Math.max(0, ht - 1));
        c.dispose();
    }

    public synchronized void canvasText(Object h, String text, int x, int y) {
        Surface s = surface(h);
        if (s == null || text == null) return;
        Graphics2D c = s.graphics();
        c.drawString(text, x, y + c.getFontMetrics().getAscent());
        c.dispose();
    }

    public synchronized int[] measure(Object h, String text) {
        Surface s = surface(h);
        if (s == null || text == null) return null;
        Graphics2D c = s.graphics();
        FontMetrics m = c.getFontMetrics();
        int[] r = {Math.max(1, m.stringWidth(text)), Math.max(1, m.getHeight())};
        c.dispose();
        return r;
    }

    public synchronized void clear(Object h, int x, int y, int w, int ht) {
        Surface s = surface(h);
        if (s == null) return;
        Graphics2D c = s.image.createGraphics();
        if (w <= 0 || ht <= 0) {
            x = 0;
            y = 0;
            w = s.image.getWidth();
            ht = s.image.getHeight();
        }
        c.setComposite(AlphaComposite.Src);
        c.setColor(s.background != null ? s.background : new Color(0, 0, 0, 0));
        c.fillRect(x, y, w, ht);
        c.dispose();
    }

    public synchronized void compose(Object d, Object src, int x, int y, int[] crop) {
        Surface to = surface(d), from = surface(src);
        if (to == null || from == null) return;
        Graphics2D c = to.graphics();
        if (crop == null) c.drawImage(from.image, x, y, null);
        else c.drawImage(from.image, x, y, x + crop[2], y + crop[3], crop[0], crop[1], crop[0] + crop[2],
                         crop[1] + crop[3], null);
        c.dispose();
    }

    public synchronized void position(int left, int top, int cw, int ch, int z, int w, int h) {
        for (Surface s : surfaces.values())
            if (s.main) {
                s.x = left;
                s.y = top;
                s.z = z;
                s.width = w;
                s.height = h;
            }
    }

    /** A flush of a main surface shows it: the last NCL frame with the shown canvases on top. */
    public synchronized void flush(Object h) {
        Surface s = surface(h);
        if (s == null || !s.main) return;
        if (!shown.contains(s)) shown.add(s);
        BufferedImage picture = lastNcl != null ? copy(lastNcl) : new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        Graphics2D c = picture.createGraphics();
        composeShown(c);
        c.dispose();
        write(picture);
    }

    public synchronized void free(Object h) {
        Surface s = surface(h);
        if (s == null) return;
        shown.remove(s);
        surfaces.remove(((GingaNcl.Handle) h).id);
    }

    public synchronized void freeAll() {
        shown.clear();
        surfaces.clear();
    }
}
