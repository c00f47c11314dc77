package com.kiv.mtv.isdbt.bench;

/**
 * The zap bench's first-picture rule on the order of events a zap meets: pictures of the old
 * channel the decoder still holds are shown after the zap began and before the new channel's
 * first data; only a picture whose coded picture came after the zap began is its first.
 */
public class ZapPicturesCheck {
    static boolean ok = true;

    static void check(boolean c, String what) {
        if (!c) {
            System.out.println("FAILED: " + what);
            ok = false;
        }
    }

    public static void main(String[] args) throws Exception {
        ZapPictures z = new ZapPictures();
        z.unit(4000);  // the old channel, before the zap
        z.arm();
        check(!z.shown(4000, 11), "a held picture of the old channel is not the first");
        check(!z.shown(4033, 12), "nor one whose unit never came after the zap");
        z.unit(1000);
        z.unit(1033);
        check(z.shown(1000, 250), "the first picture of the new channel");
        check(!z.shown(1033, 280), "one first picture per zap");
        check(z.awaitFirst(0) == 250, "its time");
        check(z.stale() == 2, "the old channel's pictures are counted apart");
        z.arm();
        check(z.awaitFirst(10) == 0, "a zap without a picture has no first");
        check(z.stale() == 0, "a new zap starts its own count");
        z.unit(2000);
        check(z.shown(2000, 90), "the next zap's first picture");
        System.out.println(ok ? "ZAP PICTURES OK" : "ZAP PICTURES FAILED");
        System.exit(ok ? 0 : 1);
    }
}
