package com.kiv.mtv.ginga;

import java.util.ArrayList;
import java.util.List;

/**
 * The application class of the interactive-TV player. The instance on which NclInit is called
 * becomes the player's hook object: every drawing, playing, network and messaging request of the
 * player arrives here. This stand-in records each request as one canonical line (method name and
 * arguments, handles as #id) and can hand frames to a renderer.
 */
public class GingaNcl {
    public native int NclInit(String path);
    public native int Start(int width, int height, int orientation);
    public native int mouseEvent(int action, int x, int y);
    public native int keyEvent(int action, int keyCode);
    public native int NclTerminate();
    public native int tcpEventRsp(String type, String host, String port, String connection, String value,
                                  String error, String timeout);

    /** A Java object handed to the player as a surface, audio player or browser. */
    public static final class Handle {
        public final int id;
        public final String kind;
        public final String path;
        Handle(int id, String kind, String path) {
            this.id = id;
            this.kind = kind;
            this.path = path;
        }
        @Override public String toString() { return "#" + id; }
    }

    private final List<String> log = new ArrayList<>();
    private int nextHandle = 1;
    private int frames;
    private FrameRenderer renderer;

    // Answers a test can set.
    public volatile int[] measureTextAnswer = null;
    public volatile int bitmapWidthAnswer = 64;
    public volatile int bitmapHeightAnswer = 48;
    public volatile int tcpConnectAnswer = 1;

    public void setRenderer(FrameRenderer r) { renderer = r; }

    public synchronized List<String> logLines() { return new ArrayList<>(log); }
    public synchronized String dumpLog() { return String.join("\n", log); }
    public synchronized void clearLog() { log.clear(); }
    public synchronized int frameCount() { return frames; }

    /** Waits (bounded) until at least n frames have ended; true when they have. */
    public synchronized boolean awaitFrames(int n, long timeoutMillis) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMillis;
        while (frames < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return false;
            wait(left);
        }
        return true;
    }

    /** Waits (bounded) until a line starting with the prefix has been recorded. */
    public synchronized boolean awaitLine(String prefix, long timeoutMillis) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMillis;
        while (true) {
            for (String l : log) if (l.startsWith(prefix)) return true;
            long left = end - System.currentTimeMillis();
            if (left <= 0) return false;
            wait(left);
        }
    }

    static String quote(String s) {
        if (s == null) return "null";
        StringBuilder b = new StringBuilder("\"");
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c >= 0x20 && c < 0x7f) b.append(c);
            else b.append(String.format("\\u%04x", (int) c));
        }
        return b.append('"').toString();
    }

    private synchronized void record(String name, Object... args) {
        StringBuilder b = new StringBuilder(name);
        for (Object a : args) {
            b.append(' ');
            if (a == null) b.append("null");
            else if (a instanceof String) b.append(quote((String) a));
            else b.append(a);
        }
        log.add(b.toString());
        notifyAll();
    }

    private synchronized Handle handle(String kind, String path) { return new Handle(nextHandle++, kind, path); }

    // ---- Canvas surfaces ----
    public int getBitmapWidth(String path) { record("getBitmapWidth", path); return bitmapWidthAnswer; }
    public int getBitmapHeight(String path) { record("getBitmapHeight", path); return bitmapHeightAnswer; }
    public Object CreateSurfaceByPath(String path) {
        Handle h = handle("surface", path);
        record("CreateSurfaceByPath", path, "=", h);
        return h;
    }
    public Object CreateSurfaceBySize(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8) {
        Handle h = handle("surface", null);
        record("CreateSurfaceBySize", a0, a1, a2, a3, a4, a5, a6, a7, a8, "=", h);
        return h;
    }
    public int SetBackground(Object s, int r, int g, int b, int a) { record("SetBackground", s, r, g, b, a); return 0; }
    public int SetClip(Object s, int x, int y, int w, int h) { record("SetClip", s, x, y, w, h); return 0; }
    public int DrawLine(Object s, int x1, int y1, int x2, int y2) { record("DrawLine", s, x1, y1, x2, y2); return 0; }
    public int DrawRect(Object s, int mode, int x, int y, int w, int h) {
        record("DrawRect", s, mode, x, y, w, h);
        return 0;
    }
    public int DrawText(Object s, String text, int x, int y) { record("DrawText", s, text, x, y); return 0; }
    public void Flush(Object s) { record("Flush", s); }
    public int Clear(Object s, int x, int y, int w, int h) { record("Clear", s, x, y, w, h); return 0; }
    public int Compose_Crop(Object d, Object s, int a0, int a1, int a2, int a3, int a4, int a5) {
        record("Compose_Crop", d, s, a0, a1, a2, a3, a4, a5);
        return 0;
    }
    public int Compose(Object d, Object s, int x, int y) { record("Compose", d, s, x, y); return 0; }
    public int[] measureText(Object s, String text) { record("measureText", s, text); return measureTextAnswer; }
    public int freeSurface(Object s) { record("freeSurface", s); return 0; }
    public int setOpacity(Object s, int o) { record("setOpacity", s, o); return 0; }
    public int setColor(Object s, int r, int g, int b, int a) { record("setColor", s, r, g, b, a); return 0; }
    public int setFont(Object s, String face, int size, String style) { record("setFont", s, face, size, style); return 0; }
    public int setScale(Object s, double h, double v) { record("setScale", s, h, v); return 0; }
    public int setFlip(Object s, int h, int v) { record("setFlip", s, h, v); return 0; }
    public int setRotation(Object s, int d) { record("setRotation", s, d); return 0; }
    public void setRatioCallback(double a, double b) { record("setRatioCallback", a, b); }
    public void changeCanvasPosition(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
        record("changeCanvasPosition", a0, a1, a2, a3, a4, a5, a6, a7);
    }
    public void freeAllSurface() { record("freeAllSurface"); }
    public void setMediaPosition(Object s, int x, int y) { record("setMediaPosition", s, x, y); }

    // ---- Player notices ----
    public void nclPlayerTerminateCallback(int v) { record("nclPlayerTerminateCallback", v); }
    public void recommendOrientationCallback(int o) { record("recommendOrientationCallback", o); }

    // ---- Network and messaging ----
    public int tcpConnect(String type, String host, String port, String timeout) {
        record("tcpConnect", type, host, port, timeout);
        return tcpConnectAnswer;
    }
    public int tcpData(String type, String connection, String value, String timeout) {
        record("tcpData", type, connection, value, timeout);
        return 0;
    }
    public int tcpDisconnect(String type, String connection) { record("tcpDisconnect", type, connection); return 0; }
    public void sendSMS(String to, String value) { record("sendSMS", to, value); }

    // ---- NCL drawing ----
    public int setVideoRegion(int x, int y, int w, int h) {
        record("setVideoRegion", x, y, w, h);
        FrameRenderer r = renderer;
        if (r != null) r.video(x, y, w, h);
        return 0;
    }
    public int setRegionCallback(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
        record("setRegionCallback", a0, a1, a2, a3, a4, a5, a6, a7);
        return 0;
    }
    public void drawRectForNCL(int x, int y, int w, int h, int lineWidth, int fill, int alpha, int red, int green,
                               int blue, int z) {
        record("drawRectForNCL", x, y, w, h, lineWidth, fill, alpha, red, green, blue, z);
        FrameRenderer r = renderer;
        if (r != null) r.rect(x, y, w, h, lineWidth, fill, alpha, red, green, blue);
    }
    public void drawTextForNCL(int x, int y, int w, int h, String text, String xAlign, String background,
                               String fontColor, String fontFamily, String fontStyle, String fontSize,
                               String fontVariant, String fontWeight, int z) {
        record("drawTextForNCL", x, y, w, h, text, xAlign, background, fontColor, fontFamily, fontStyle, fontSize,
               fontVariant, fontWeight, z);
        FrameRenderer r = renderer;
        if (r != null) r.text(x, y, w, h, text, background, fontColor, fontFamily, fontSize);
    }
    private void image(String name, String path, int x, int y, int w, int h, int option, int z) {
        record(name, path, x, y, w, h, option, z);
        FrameRenderer r = renderer;
        if (r != null) r.image(path, x, y, w, h);
    }
    public void drawImagePNG(String p, int x, int y, int w, int h, int o, int z) { image("drawImagePNG", p, x, y, w, h, o, z); }
    public void drawImageGIF(String p, int x, int y, int w, int h, int o, int z) { image("drawImageGIF", p, x, y, w, h, o, z); }
    public void drawImageJPEG(String p, int x, int y, int w, int h, int o, int z) { image("drawImageJPEG", p, x, y, w, h, o, z); }

    // ---- Audio and HTML ----
    public Object createAudioPlayer(String path) {
        Handle h = handle("audio", path);
        record("createAudioPlayer", path, "=", h);
        return h;
    }
    public void playAudioPlayer(Object h) { record("playAudioPlayer", h); }
    public void pauseAudioPlayer(Object h) { record("pauseAudioPlayer", h); }
    public void resumeAudioPlayer(Object h) { record("resumeAudioPlayer", h); }
    public void stopAudioPlayer(Object h) { record("stopAudioPlayer", h); }
    public void destroyAudioPlayer(Object h) { record("destroyAudioPlayer", h); }
    public Object CreateHtmlBrowser(String path) {
        Handle h = handle("browser", path);
        record("CreateHtmlBrowser", path, "=", h);
        return h;
    }
    public void PlayHtmlBrowser(Object h, int x, int y, int w, int ht) {
        record("PlayHtmlBrowser", h, x, y, w, ht);
        FrameRenderer r = renderer;
        if (r != null) r.browser(h, x, y, w, ht);
    }
    public void ChangeHtmlBrowser(Object h, int x, int y, int w, int ht) { record("ChangeHtmlBrowser", h, x, y, w, ht); }
    public void StopHtmlBrowser(Object h) { record("StopHtmlBrowser", h); }
    public void DestroyHtmlBrowser(Object h) { record("DestroyHtmlBrowser", h); }

    // ---- Frames ----
    public void startDrawing() {
        record("startDrawing");
        FrameRenderer r = renderer;
        if (r != null) r.begin();
    }
    public void endDrawing() {
        record("endDrawing");
        FrameRenderer r = renderer;
        if (r != null) r.end();
        synchronized (this) {
            frames++;
            notifyAll();
        }
    }
}
