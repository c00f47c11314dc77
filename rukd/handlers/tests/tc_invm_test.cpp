// INVM master clear: the helper's clear, the modem-only clear, the recovery wipe line and the SD
// erase beneath the card's mount point.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "drivers/tc_invm_drv.h"
#include "drivers/tc_tst_msd_drv.h"
#include "help_table.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test sends a one-byte action to the handler, then looks at three traces: messages the
// helper simulator received, files below root, and recorded power events. The restart is recorded
// instead of carried out, and it comes after the answer, so tests wait for it.
class Invm : public HandlerTest {
protected:
    void SetUp() override {
        // The base class goes first because root and the helper simulator used below come from it.
        HandlerTest::SetUp();
        rukdsim::HelpTable t;
        rukdsim::addDeviceControlRules(t, root);
        t.install(help());
        // Restarts are compared as accumulated text, so one left from an earlier test would
        // satisfy a wait too soon.
        clearPowerEvents();
    }
    // Describes an inserted card: its fstab line and the sysfs files read for detection. sysfs
    // counts size in 512-byte sectors, so 15523840 is about 7.9 GB.
    void card(const std::string& fstabLine) {
        writeFile("/system/etc/vold.fstab", "# vold\n" + fstabLine + "\n");
        writeFile("/sys/block/mmcblk1/device/serial", "0x1234abcd\n");
        writeFile("/sys/block/mmcblk1/size", "15523840\n");
        writeFile("/sys/block/mmcblk1/device/type", "SD\n");
    }
    bool exists(const std::string& rel) {
        struct stat st;
        // lstat looks at the link itself. With stat, a link whose target is missing would count as
        // gone although it is still there.
        return lstat((root + rel).c_str(), &st) == 0;
    }
};

TEST_F(Invm, ActionsAnswerThenRestart) {
    rukdstation::Frame f = run(TC_INVM_handler_main, 0x0012, {0});
    EXPECT_EQ(0x87, f.result);
    // The C string comparison stops at the zero that ends the error text, so the expected text
    // needs no extra byte.
    EXPECT_STREQ("Generic Driver Failure: 0x0003; Master reset is not supported", text(f.data).c_str());
    EXPECT_EQ(0x85, run(TC_INVM_handler_main, 0x0012, {2}).result);
    EXPECT_EQ(0x80, run(TC_INVM_handler_main, 0x0012, {1, 0}).result);

    // Master clear without the SD step: the helper clears, the answer leaves, then the restart.
    f = run(TC_INVM_handler_main, 0x0012, {1});
    EXPECT_EQ(6, f.result);
    // At this point the answer has arrived but no restart is recorded yet; the station would lose
    // the answer if the order were reversed.
    EXPECT_EQ("", powerEvents());
    auto m = help().received().back();
    EXPECT_EQ(38u, m.msgId);
    // Command 21 of message 38 is the full clear. The modem-only clear below uses message 4
    // instead.
    EXPECT_EQ(21, m.data[0]);
    EXPECT_TRUE(waitPowerEvent("sys.powerctl=reboot\n"));

    // The next wait expects the same text, so the first restart must be removed or it would be
    // taken for the second.
    clearPowerEvents();
    EXPECT_EQ(6, run(TC_INVM_handler_main, 0x0012, {3}).result);
    EXPECT_EQ(4u, help().received().back().msgId);
    EXPECT_TRUE(waitPowerEvent("sys.powerctl=reboot\n"));

    // A scripted reply takes the place of the rule for the next message; 01 is the helper's
    // failure result.
    script("reply hex=01");
    f = run(TC_INVM_handler_main, 0x0012, {3});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Generic Driver Failure: 0x0003; INVM MC BP Only - failure result"));
    script("reply hex=01");
    f = run(TC_INVM_handler_main, 0x0012, {1});
    // The same helper failure has another prefix and code here than for action 3, so a caller can
    // tell which clear failed.
    EXPECT_STREQ("INVM Driver Failure: 0x0006; script failed - failure result", text(f.data).c_str());
}

TEST_F(Invm, WipeLineWithPrivateModes) {
    // Just /cache exists beforehand, so the recovery directory and its mode come from the handler.
    mkdirs("/cache");
    EXPECT_EQ(6, run(TC_INVM_handler_main, 0x0012, {4}).result);
    EXPECT_EQ("--wipe_data_cache_only\n", readFile("/cache/recovery/command"));
    struct stat st;
    ASSERT_EQ(0, stat((root + "/cache/recovery").c_str(), &st));
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(0770u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((root + "/cache/recovery/command").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(waitPowerEvent("reboot(recovery)\n"));
    // The line is appended to what is queued already.
    EXPECT_EQ(6, run(TC_INVM_handler_main, 0x0012, {4}).result);
    EXPECT_EQ("--wipe_data_cache_only\n--wipe_data_cache_only\n", readFile("/cache/recovery/command"));
    // Events were not cleared in between, so the first restart is still in the text ahead of the
    // second.
    EXPECT_TRUE(waitPowerEvent("reboot(recovery)\nreboot(recovery)\n"));
}

TEST_F(Invm, EraseStaysBeneathTheMountPoint) {
    // The erase needs an absolute path below the root directory: empty, relative and slash-only
    // paths are refused.
    for (const char* bad : {"", "relative/card", "/", "//"}) EXPECT_FALSE(TC_CMN_DRV_INVM_erase_sdcard(bad)) << bad;

    // The tree has a hidden file at both depths. DCIM/100/.thumb goes with its directory, while
    // .android_secure at the top of the card stays.
    writeFile("/storage/sdcard1/DCIM/100/a.jpg", "a");
    writeFile("/storage/sdcard1/DCIM/100/.thumb", "t");
    writeFile("/storage/sdcard1/music/b.mp3", "b");
    writeFile("/storage/sdcard1/.android_secure", "keep");
    writeFile("/outside/precious", "p");
    // Links to a directory and to a file outside the card: the erase must remove the links
    // themselves and leave their targets.
    ASSERT_EQ(0, symlink((root + "/outside").c_str(), (root + "/storage/sdcard1/link").c_str()));
    ASSERT_EQ(0, symlink((root + "/outside/precious").c_str(), (root + "/storage/sdcard1/DCIM/file-link").c_str()));
    EXPECT_TRUE(TC_CMN_DRV_INVM_erase_sdcard("/storage/sdcard1"));
    for (const char* gone : {"/storage/sdcard1/DCIM", "/storage/sdcard1/music", "/storage/sdcard1/link"}) {
        EXPECT_FALSE(exists(gone)) << gone;
    }
    EXPECT_EQ("keep", readFile("/storage/sdcard1/.android_secure"));
    EXPECT_EQ("p", readFile("/outside/precious"));
    // An empty card counts as erased.
    EXPECT_TRUE(TC_CMN_DRV_INVM_erase_sdcard("/storage/sdcard1"));
    // A mount point that is a link is not followed.
    ASSERT_EQ(0, symlink((root + "/outside").c_str(), (root + "/storage/linked").c_str()));
    EXPECT_FALSE(TC_CMN_DRV_INVM_erase_sdcard("/storage/linked"));
    EXPECT_EQ("p", readFile("/outside/precious"));
}

}  // namespace

// "ro.hlv.mc.erasesdcard" is set once per store: a suite of its own.
class InvmSdErase : public Invm {};

TEST_F(InvmSdErase, MasterClearErasesTheCardFirst) {
    // With this property set, action 1 erases the card before it messages the helper.
    ASSERT_EQ(0, property_set("ro.hlv.mc.erasesdcard", "true"));
    // No card: the erase is skipped and the clear goes on.
    writeFile("/system/etc/vold.fstab", "dev_mount sdcard /storage/sdcard1:auto auto /devices/mmc1\n");
    EXPECT_EQ(6, run(TC_INVM_handler_main, 0x0012, {1}).result);
    // Waiting for this restart before the events are cleared keeps it from turning up in the next
    // step.
    EXPECT_TRUE(waitPowerEvent("sys.powerctl=reboot\n"));

    clearPowerEvents();
    card("dev_mount sdcard /storage/sdcard1:auto auto /devices/mmc1");
    writeFile("/storage/sdcard1/a/b/c.txt", "c");
    writeFile("/storage/sdcard1/.keep", "k");
    // The rise of exactly one below shows that the helper gets the clear alone; erasing the card
    // sends it nothing.
    size_t before = help().received().size();
    EXPECT_EQ(6, run(TC_INVM_handler_main, 0x0012, {1}).result);
    EXPECT_FALSE(exists("/storage/sdcard1/a"));
    EXPECT_TRUE(exists("/storage/sdcard1/.keep"));
    EXPECT_EQ(before + 1, help().received().size());
    EXPECT_TRUE(waitPowerEvent("sys.powerctl=reboot\n"));

    // A mount point of "/" is refused: no helper clear, no restart.
    clearPowerEvents();
    // This call supplies the sysfs files that make the card count as present. Its fstab line is
    // replaced by the next write.
    card("dev_mount sdcard /mnt/:auto auto /devices/mmc1");
    writeFile("/system/etc/vold.fstab", "dev_mount sdcard /:auto auto /storage/x/..\n");
    before = help().received().size();
    rukdstation::Frame f = run(TC_INVM_handler_main, 0x0012, {1});
    EXPECT_EQ(0x87, f.result);
    // Nothing follows the prefix, since the helper was not asked and left no text.
    EXPECT_STREQ("INVM Driver Failure: 0x0006; ", text(f.data).c_str());
    EXPECT_EQ(before, help().received().size());
    // With a mount point of "/" the erase would have run over the whole tree; the fstab file still
    // being there shows it did not start.
    EXPECT_TRUE(exists("/system/etc/vold.fstab"));
    // A card whose type file cannot be read fails the detection.
    card("dev_mount sdcard /storage/sdcard1:auto auto /devices/mmc1");
    // Unlike a missing card, which is skipped, a card that is present but cannot be identified
    // stops the clear.
    unlink((root + "/sys/block/mmcblk1/device/type").c_str());
    EXPECT_EQ(0x87, run(TC_INVM_handler_main, 0x0012, {1}).result);
}

// The mount point ends at a colon or a space. Commented lines and other labels are passed over,
// and the line with 1 in place of auto gives no result.
TEST(VoldFstab, MountPointOfTheSdcardLine) {
    struct Case {
        const char* fstab;
        const char* mount;
    };
    const Case cases[] = {
        {"dev_mount sdcard /storage/sdcard1:auto auto /devices/platform/msm_sdcc.3/mmc_host\n", "/storage/sdcard1"},
        {"#dev_mount sdcard /storage/x auto\ndev_mount sdcard /mnt/sdcard auto /dev\n", "/mnt/sdcard"},
        {"dev_mount usb /storage/usb auto /dev\n", nullptr},
        {"dev_mount sdcard /storage/sdcard1 1 /dev\n", nullptr},
    };
    char tmpl[] = "/tmp/rukd-vold-XXXXXX";
    std::string root = mkdtemp(tmpl);
    devio_set_root(root.c_str());
    ASSERT_EQ(0, system(("mkdir -p " + root + "/system/etc").c_str()));
    for (const Case& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the parser opens the file. Each row overwrites the last.
        std::ofstream(root + "/system/etc/vold.fstab") << c.fstab;
        char buf[256] = {0};
        int r = TC_UTIL_VOLD_get_sdcard_mount_point(buf, sizeof buf);
        // The return value is 1 when a mount point was found and 0 when not; the buffer is
        // compared in the first case alone.
        EXPECT_EQ(c.mount ? 1 : 0, r) << c.fstab;
        if (c.mount) {
            EXPECT_STREQ(c.mount, buf);
        }
    }
    // The root is process-wide, so it is reset before the directory it names is removed.
    devio_set_root(nullptr);
    if (system(("rm -rf " + root).c_str()) != 0) {
    }
}
