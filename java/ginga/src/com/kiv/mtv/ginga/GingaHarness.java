package com.kiv.mtv.ginga;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Runs one NCL document in the player and prints what the hook object was asked to do.
 *
 *   GingaHarness DOC [--size WxH] [--orient N] [--root DIR | --carousel BASE] [--png DIR] [--net]
 *                [--wait MS] [--script FILE] [COMMAND ...]
 *
 * Commands (from the script file, one a line, or from the arguments, separated by ";"):
 *   init | start | terminate          the natives NclInit (on DOC), Start (size, orientation), NclTerminate
 *   key ACTION CODE                   keyEvent (action 1 press, any other release)
 *   mouse ACTION X Y                  mouseEvent (0 down, 1 up, 2 move)
 *   tcp TYPE HOST PORT CONN VALUE ERROR TIMEOUT   tcpEventRsp ("null" for a null string)
 *   frames N                          wait (at most --wait MS, 10 s) until N frames have ended
 *   await LINE                        wait (at most --wait MS) until a hook line starting with LINE is recorded
 *   pause MS                          sleep, for a person watching
 *   log                               print the hook log recorded so far and clear it
 *   pixel N X Y                       print the colour at X, Y of PNG frame N (with --png; N "last":
 *                                     the latest frame written)
 * --root: the application's root (NclSetContentRoot before the first init); --carousel: the
 * directory a carousel was downloaded to, whose download holding DOC becomes the root.
 * --net: the hook's TCP requests use real sockets (see GingaNcl).
 * Without commands: init; start; frames 1; terminate, and a document the player refuses ends the
 * run with its reason. The hook log is printed at the end.
 */
public final class GingaHarness {
    static final String USAGE =
        "usage: ginga-harness DOC [--size WxH] [--orient N] [--root DIR | --carousel BASE] [--png DIR] [--net]\n"
        + "                     [--wait MS] [--script FILE] [COMMAND[; COMMAND ...]]\n"
        + "Runs the NCL document DOC in the player inside this JVM and prints what the player asked of its\n"
        + "hook object.\n"
        + "  --size WxH        screen size for Start (default 320x240)\n"
        + "  --orient N        screen orientation for Start: 0, 1 portrait, 2 landscape (default 2)\n"
        + "  --root DIR        the application's root: no media, import or script path may leave it\n"
        + "                    (default: the document's directory)\n"
        + "  --carousel BASE   the directory a carousel was downloaded to: the download holding DOC\n"
        + "                    (BASE/channel/AIT version/DII version) is the root\n"
        + "  --png DIR         render every frame to DIR/frame-NNN.png\n"
        + "  --net             TCP requests of scripts use real sockets\n"
        + "  --wait MS         longest wait of frames and await (default 10000)\n"
        + "  --script FILE     commands from FILE, one a line\n"
        + "Commands: init | start | terminate | key ACTION CODE | mouse ACTION X Y |\n"
        + "  tcp TYPE HOST PORT CONN VALUE ERROR TIMEOUT | frames N | await LINE | pause MS | log |\n"
        + "  pixel N|last X Y. Without commands: init; start; frames 1; terminate.\n";

    // Why DOC cannot be a document, or null.
    static String unusable(String doc) {
        File f = new File(doc);
        if (!f.exists()) return "cannot open " + doc + ": no such file";
        if (f.isDirectory()) return doc + " is a directory, not an NCL document";
        if (!f.canRead()) return "cannot open " + doc + ": not readable";
        if (f.length() == 0) return doc + " is empty, not an NCL document";
        return null;
    }

    public static void main(String[] args) throws Exception {
        for (String a : args)
            if (a.equals("--help") || a.equals("-h")) {
                System.out.print(USAGE);
                System.exit(0);
            }
        if (args.length < 1 || args[0].startsWith("--")) {
            System.err.print(USAGE);
            System.exit(2);
        }
        String doc = args[0];
        int width = 320, height = 240, orient = 2;
        File png = null;
        boolean net = false;
        long waitMs = 10000;
        String root = null, carousel = null;
        List<String> commands = new ArrayList<>();
        StringBuilder inline = new StringBuilder();
        try {
            for (int i = 1; i < args.length; i++) {
                switch (args[i]) {
                    case "--size": {
                        String[] wh = args[++i].toLowerCase().split("x");
                        width = Integer.parseInt(wh[0]);
                        height = Integer.parseInt(wh[1]);
                        break;
                    }
                    case "--orient": orient = Integer.parseInt(args[++i]); break;
                    case "--png": png = new File(args[++i]); break;
                    case "--net": net = true; break;
                    case "--wait": waitMs = Long.parseLong(args[++i]); break;
                    case "--root": root = args[++i]; break;
                    case "--carousel": carousel = args[++i]; break;
                    case "--script":
                        commands.addAll(Files.readAllLines(new File(args[++i]).toPath(), StandardCharsets.UTF_8));
                        break;
                    default: inline.append(args[i]).append(' ');
                }
            }
        } catch (ArrayIndexOutOfBoundsException | NumberFormatException e) {
            System.err.print(USAGE);
            System.exit(2);
        }
        for (String c : inline.toString().split(";")) commands.add(c);
        commands.removeIf(c -> c.trim().isEmpty() || c.trim().startsWith("#"));
        boolean byDefault = commands.isEmpty();
        if (byDefault) {
            String why = unusable(doc);
            if (why != null) {
                System.err.println("ginga-harness: " + why);
                System.exit(1);
            }
            commands.addAll(Arrays.asList("init", "start", "frames 1", "terminate"));
        }
        if (carousel != null) {
            root = GingaNcl.carouselRoot(carousel, doc);
            if (root == null) {
                System.err.println("ginga-harness: " + doc + " is not inside a carousel download below " + carousel);
                System.exit(1);
            }
        }

        System.loadLibrary("Wendrel");
        GingaNcl ncl = new GingaNcl();
        ncl.network = net;
        FrameRenderer renderer = png != null ? new FrameRenderer(width, height, png) : null;
        if (renderer != null) ncl.setRenderer(renderer);
        int status = 0;
        if (root != null) {
            int r = ncl.NclSetContentRoot(root);
            System.out.println("native NclSetContentRoot = " + r);
            if (r != 0) {
                System.err.println("ginga-harness: --root " + root + " is not a directory");
                System.exit(1);
            }
        }
        for (String line : commands) {
            String[] w = line.trim().split("\\s+");
            switch (w[0]) {
                case "init": {
                    int r = ncl.NclInit(doc);
                    System.out.println("native NclInit = " + r);
                    if (r != 0 && byDefault) {
                        System.out.println("native NclTerminate = " + ncl.NclTerminate());
                        System.out.flush();
                        System.err.println("ginga-harness: the player refused " + doc + " (NclInit = " + r
                                           + "); its log above says why");
                        System.exit(1);
                    }
                    break;
                }
                case "start": System.out.println("native Start = " + ncl.Start(width, height, orient)); break;
                case "terminate": System.out.println("native NclTerminate = " + ncl.NclTerminate()); break;
                case "key": {
                    int a = Integer.parseInt(w[1]), k = Integer.parseInt(w[2]);
                    System.out.println("native keyEvent " + a + " " + k + " = " + ncl.keyEvent(a, k));
                    break;
                }
                case "mouse": {
                    int a = Integer.parseInt(w[1]), x = Integer.parseInt(w[2]), y = Integer.parseInt(w[3]);
                    System.out.println("native mouseEvent " + a + " " + x + " " + y + " = " + ncl.mouseEvent(a, x, y));
                    break;
                }
                case "tcp": {
                    String[] s = new String[7];
                    for (int i = 0; i < 7; i++) s[i] = i + 1 < w.length && !w[i + 1].equals("null") ? w[i + 1] : null;
                    System.out.println("native tcpEventRsp = " + ncl.tcpEventRsp(s[0], s[1], s[2], s[3], s[4], s[5], s[6]));
                    break;
                }
                case "frames": {
                    int n = Integer.parseInt(w[1]);
                    boolean ok = ncl.awaitFrames(n, waitMs);
                    System.out.println(ok ? "frames " + ncl.frameCount() : "timeout waiting for " + n + " frames");
                    if (!ok) status = 1;
                    break;
                }
                case "await": {
                    String prefix = line.trim().substring(w[0].length()).trim();
                    boolean ok = ncl.awaitLine(prefix, waitMs);
                    System.out.println(ok ? "await " + prefix : "timeout waiting for " + prefix);
                    if (!ok) status = 1;
                    break;
                }
                case "pause": Thread.sleep(Long.parseLong(w[1])); break;
                case "pixel": {
                    if (png == null) { System.err.println("pixel needs --png"); status = 2; break; }
                    int n = w[1].equals("last") ? renderer.nextFrameIndex() - 1 : Integer.parseInt(w[1]);
                    File f = new File(png, String.format("frame-%03d.png", n));
                    int x = Integer.parseInt(w[2]), y = Integer.parseInt(w[3]);
                    java.awt.image.BufferedImage img = javax.imageio.ImageIO.read(f);
                    System.out.println(String.format("pixel %d %d = #%06x", x, y, img.getRGB(x, y) & 0xffffff));
                    break;
                }
                case "log":
                    for (String l : ncl.logLines()) System.out.println("hook " + l);
                    ncl.clearLog();
                    break;
                default:
                    System.err.println("unknown command: " + line);
                    status = 2;
            }
        }
        for (String l : ncl.logLines()) System.out.println("hook " + l);
        System.out.flush();
        System.exit(status);
    }
}
