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
    /**
     * The application's root for the documents NclInit parses from now on (null: each
     * document's own directory). For an application from the air it is its carousel download:
     * see {@link #carouselRoot}. 0, or -1 when root is not a directory.
     */
    public native int NclSetContentRoot(String root);

    /**
     * The root of one carousel download that holds the document the engine reported: the
     * engine writes a download to base/channel/AIT version/DII version/ (base being the
     * directory the carousel was started with), so it is base and the first three directories
     * of the document's path below it. Null when the document does not lie that deep below base.
     */
    public static String carouselRoot(String base, String document) {
        java.nio.file.Path b = java.nio.file.Paths.get(base).toAbsolutePath().normalize();
        java.nio.file.Path d = java.nio.file.Paths.get(document).toAbsolutePath().normalize();
        if (!d.startsWith(b)) return null;
        java.nio.file.Path rel = b.relativize(d);
        if (rel.getNameCount() < 4) return null;
        return b.resolve(rel.subpath(0, 3)).toString();
    }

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

    // Answers a test can set; a bitmap's size is read from its file unless one is set.
    public static final int READ_FROM_FILE = Integer.MIN_VALUE;
    public volatile int[] measureTextAnswer = null;
    public volatile int bitmapWidthAnswer = READ_FROM_FILE;
    public volatile int bitmapHeightAnswer = READ_FROM_FILE;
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

    // ---- Canvas surfaces (drawn by the renderer when one is set) ----
    /** Width and height from the image file's header (nothing is decoded), or null when unreadable. */
    static int[] imageSize(String path) {
        if (path == null) return null;
        try (javax.imageio.stream.ImageInputStream in = javax.imageio.ImageIO.createImageInputStream(new java.io.File(path))) {
            if (in == null) return null;
            java.util.Iterator<javax.imageio.ImageReader> readers = javax.imageio.ImageIO.getImageReaders(in);
            if (!readers.hasNext()) return null;
            javax.imageio.ImageReader reader = readers.next();
            try {
                reader.setInput(in, true, true);
                return new int[] {reader.getWidth(0), reader.getHeight(0)};
            } finally {
                reader.dispose();
            }
        } catch (java.io.IOException | RuntimeException e) {
            return null;
        }
    }

    private int bitmapDimension(String path, int answer, int index) {
        if (answer != READ_FROM_FILE) return answer;
        int[] size = imageSize(path);
        return size == null ? -1 : size[index];
    }

    public int getBitmapWidth(String path) {
        record("getBitmapWidth", path);
        return bitmapDimension(path, bitmapWidthAnswer, 0);
    }
    public int getBitmapHeight(String path) {
        record("getBitmapHeight", path);
        return bitmapDimension(path, bitmapHeightAnswer, 1);
    }
    public Object CreateSurfaceByPath(String path) {
        Handle h = handle("surface", path);
        record("CreateSurfaceByPath", path, "=", h);
        FrameRenderer r = renderer;
        if (r != null)
            r.surfaceByPath(h.id, path, bitmapDimension(path, bitmapWidthAnswer, 0), bitmapDimension(path, bitmapHeightAnswer, 1));
        return h;
    }
    public Object CreateSurfaceBySize(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8) {
        Handle h = handle("surface", null);
        record("CreateSurfaceBySize", a0, a1, a2, a3, a4, a5, a6, a7, a8, "=", h);
        FrameRenderer r = renderer;
        if (r != null) r.surfaceBySize(h.id, a0, a1, a2, a3, a4, a5, a6, a7);
        return h;
    }
    public int SetBackground(Object s, int r, int g, int b, int a) {
        record("SetBackground", s, r, g, b, a);
        FrameRenderer fr = renderer;
        if (fr != null) fr.background(s, r, g, b, a);
        return 0;
    }
    public int SetClip(Object s, int x, int y, int w, int h) {
        record("SetClip", s, x, y, w, h);
        FrameRenderer r = renderer;
        if (r != null) r.clip(s, x, y, w, h);
        return 0;
    }
    public int DrawLine(Object s, int x1, int y1, int x2, int y2) {
        record("DrawLine", s, x1, y1, x2, y2);
        FrameRenderer r = renderer;
        if (r != null) r.line(s, x1, y1, x2, y2);
        return 0;
    }
    public int DrawRect(Object s, int mode, int x, int y, int w, int h) {
        record("DrawRect", s, mode, x, y, w, h);
        FrameRenderer r = renderer;
        if (r != null) r.canvasRect(s, mode, x, y, w, h);
        return 0;
    }
    public int DrawText(Object s, String text, int x, int y) {
        record("DrawText", s, text, x, y);
        FrameRenderer r = renderer;
        if (r != null) r.canvasText(s, text, x, y);
        return 0;
    }
    public void Flush(Object s) {
        record("Flush", s);
        FrameRenderer r = renderer;
        if (r != null) r.flush(s);
    }
    public int Clear(Object s, int x, int y, int w, int h) {
        record("Clear", s, x, y, w, h);
        FrameRenderer r = renderer;
        if (r != null) r.clear(s, x, y, w, h);
        return 0;
    }
    public int Compose_Crop(Object d, Object s, int a0, int a1, int a2, int a3, int a4, int a5) {
        record("Compose_Crop", d, s, a0, a1, a2, a3, a4, a5);
        FrameRenderer r = renderer;
        if (r != null) r.compose(d, s, a0, a1, new int[] {a2, a3, a4, a5});
        return 0;
    }
    public int Compose(Object d, Object s, int x, int y) {
        record("Compose", d, s, x, y);
        FrameRenderer r = renderer;
        if (r != null) r.compose(d, s, x, y, null);
        return 0;
    }
    public int[] measureText(Object s, String text) {
        record("measureText", s, text);
        int[] answer = measureTextAnswer;
        FrameRenderer r = renderer;
        return answer == null && r != null ? r.measure(s, text) : answer;
    }
    public int freeSurface(Object s) {
        record("freeSurface", s);
        FrameRenderer r = renderer;
        if (r != null) r.free(s);
        return 0;
    }
    public int setOpacity(Object s, int o) {
        record("setOpacity", s, o);
        FrameRenderer r = renderer;
        if (r != null) r.opacity(s, o);
        return 0;
    }
    public int setColor(Object s, int r, int g, int b, int a) {
        record("setColor", s, r, g, b, a);
        FrameRenderer fr = renderer;
        if (fr != null) fr.color(s, r, g, b, a);
        return 0;
    }
    public int setFont(Object s, String face, int size, String style) {
        record("setFont", s, face, size, style);
        FrameRenderer r = renderer;
        if (r != null) r.font(s, face, size, style);
        return 0;
    }
    public int setScale(Object s, double h, double v) { record("setScale", s, h, v); return 0; }
    public int setFlip(Object s, int h, int v) { record("setFlip", s, h, v); return 0; }
    public int setRotation(Object s, int d) { record("setRotation", s, d); return 0; }
    public void setRatioCallback(double a, double b) { record("setRatioCallback", a, b); }
    public void changeCanvasPosition(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
        record("changeCanvasPosition", a0, a1, a2, a3, a4, a5, a6, a7);
        FrameRenderer r = renderer;
        if (r != null) r.position(a0, a1, a2, a3, a4, a6, a7);
    }
    public void freeAllSurface() {
        record("freeAllSurface");
        FrameRenderer r = renderer;
        if (r != null) r.freeAll();
    }
    public void setMediaPosition(Object s, int x, int y) { record("setMediaPosition", s, x, y); }

    // ---- Player notices ----
    public void nclPlayerTerminateCallback(int v) { record("nclPlayerTerminateCallback", v); }
    public void recommendOrientationCallback(int o) { record("recommendOrientationCallback", o); }

    // ---- Network and messaging ----
    // With network set, TCP requests use real sockets: a connect is made at once (a refusal
    // answers 0, so the player raises the script's failure event) and answered on a thread of
    // its own, since the script that asked still holds the player's Lua lock; whatever the peer
    // sends comes back as "data" responses.
    public volatile boolean network = false;
    private final java.util.Map<String, java.net.Socket> sockets = new java.util.concurrent.ConcurrentHashMap<>();
    private int nextConnection = 1;

    private static int millis(String timeout, int fallback) {
        try {
            return timeout == null ? fallback : Math.max(1, Integer.parseInt(timeout.trim()));
        } catch (NumberFormatException e) {
            return fallback;
        }
    }

    private void respond(String type, String host, String port, String connection, String value, String error,
                         String timeout) {
        Thread t = new Thread(() -> tcpEventRsp(type, host, port, connection, value, error, timeout), "ginga-tcp-rsp");
        t.setDaemon(true);
        t.start();
    }

    private void readLoop(String connection, java.net.Socket socket) {
        byte[] buf = new byte[4096];
        try {
            java.io.InputStream in = socket.getInputStream();
            for (int n; (n = in.read(buf)) > 0;) {
                String value = new String(buf, 0, n, java.nio.charset.StandardCharsets.UTF_8);
                record("tcpReceived", connection, value);
                tcpEventRsp("data", null, null, connection, value, null, null);
            }
        } catch (java.io.IOException e) {
            // closed by tcpDisconnect or by the peer
        }
    }

    public int tcpConnect(String type, String host, String port, String timeout) {
        record("tcpConnect", type, host, port, timeout);
        if (!network) return tcpConnectAnswer;
        java.net.Socket socket = new java.net.Socket();
        try {
            socket.connect(new java.net.InetSocketAddress(host, Integer.parseInt(port.trim())), millis(timeout, 3000));
        } catch (Exception e) {
            record("tcpConnectFailed", host, port, e.getClass().getSimpleName());
            try {
                socket.close();
            } catch (java.io.IOException ignored) {
                // nothing to release
            }
            return 0;
        }
        String connection;
        synchronized (this) {
            connection = Integer.toString(nextConnection++);
        }
        sockets.put(connection, socket);
        Thread reader = new Thread(() -> readLoop(connection, socket), "ginga-tcp-" + connection);
        reader.setDaemon(true);
        reader.start();
        respond("connect", host, port, connection, null, null, timeout);
        return 1;
    }
    public int tcpData(String type, String connection, String value, String timeout) {
        record("tcpData", type, connection, value, timeout);
        java.net.Socket socket = connection != null ? sockets.get(connection) : null;
        if (socket != null && value != null) {
            try {
                socket.getOutputStream().write(value.getBytes(java.nio.charset.StandardCharsets.UTF_8));
                socket.getOutputStream().flush();
            } catch (java.io.IOException e) {
                record("tcpDataFailed", connection, e.getClass().getSimpleName());
            }
        }
        return 0;
    }
    public int tcpDisconnect(String type, String connection) {
        record("tcpDisconnect", type, connection);
        java.net.Socket socket = connection != null ? sockets.remove(connection) : null;
        if (socket != null) {
            try {
                socket.close();
            } catch (java.io.IOException ignored) {
                // already closed
            }
        }
        return 0;
    }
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
