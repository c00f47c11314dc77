// The text readers of TST_MSD and TST_CAMERA on random input (run under the sanitizers of the dev
// build): vold.fstab, the volume daemon's answers, the camera configuration file and the flash
// tool's output. Each must end, stay in its buffers and keep its own invariants.
#include <gtest/gtest.h>

#include <random>

#include "drivers/tc_tst_camera_drv.h"
#include "drivers/tc_tst_msd_drv.h"
#include "handler_test_util.h"

namespace {

std::string randomText(std::mt19937& rng, size_t maxLen, const std::string& alphabet) {
    std::uniform_int_distribution<size_t> len(0, maxLen), pick(0, alphabet.size() - 1);
    std::string s(len(rng), ' ');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
}

const std::string kFstabChars = std::string("abcdefghijklmnopqrstuvwxyz/:#. \t\n0123456789") + "auto sdcard /mnt/ /storage/ ";

class ReadersFuzz : public HandlerTest {};

TEST_F(ReadersFuzz, VoldFstab) {
    std::mt19937 rng(0xf57ab);
    for (int i = 0; i < 1000; ++i) {
        std::string content = randomText(rng, 600, kFstabChars);
        if (i % 3 == 0) content += "\ndev_mount sdcard /storage/sdcard1:auto auto /d\n";
        writeFile(TC_VOLD_FSTAB, content);
        char buf[16];
        memset(buf, 'x', sizeof buf);
        int r = TC_UTIL_VOLD_get_sdcard_mount_point(buf, sizeof buf);
        ASSERT_TRUE(r == 0 || r == 1);
        if (r == 1) {
            ASSERT_NE(nullptr, memchr(buf, 0, sizeof buf));
            ASSERT_EQ(nullptr, strchr(buf, ':'));
        }
    }
}

TEST_F(ReadersFuzz, VoldAnswers) {
    std::mt19937 rng(0x605);
    const std::string alphabet = std::string("0123456789 abc", 14) + std::string(1, '\0');
    for (int i = 0; i < 5000; ++i) {
        std::string pending = randomText(rng, 200, alphabet);
        int counted = 0, last = -1;
        size_t before = pending.size();
        int n = TC_UTIL_VOLD_parse_answers(&pending, &counted, &last);
        ASSERT_LE(n, TC_TST_MSD_VOLD_ANSWERS);
        ASSERT_LE(pending.size(), before);
        if (n > 0) {
            ASSERT_TRUE(last >= 0 && last <= 999 && last != TC_TST_MSD_VOLD_BROADCAST);
        }
        // What is left never holds a whole message unless two answers already came.
        if (n < TC_TST_MSD_VOLD_ANSWERS) {
            ASSERT_EQ(std::string::npos, pending.find('\0'));
        }
    }
}

TEST_F(ReadersFuzz, FlashOutput) {
    std::mt19937 rng(0xf1a5);
    const std::string alphabet = "R:0123456789abcdefXYZ \n";
    for (int i = 0; i < 10000; ++i) {
        std::string out = randomText(rng, 400, alphabet);
        int v = TC_TST_CAMERA_parse_flash_output(out.c_str());
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 0xff);
    }
}

TEST_F(ReadersFuzz, CameraConfig) {
    std::mt19937 rng(0xc0f);
    writeFile(TC_TST_CAMERA_DETECT_FILE, "1");
    const std::string cfg = std::string(TC_DEFAULT_PATH) + "rukd_camera.cfg";
    const char* keys[] = {"exposure_control=", "gain_control=", "iso_value=", "optical_black=", "[", "#"};
    std::uniform_int_distribution<int> k(0, 5);
    for (int i = 0; i < 300; ++i) {
        std::string content = "[test_pattern_1 \"0660\"]\n";
        for (int l = 0; l < 6; ++l) content += std::string(keys[k(rng)]) + randomText(rng, 30, "-0123456789 x\t\"]") + "\n";
        if (i % 20 == 0) content += std::string(700, '9') + "\n";  // longer than a line
        writeFile(cfg, content);
        TC_CMD_REQ_T* req = makeRequest(pair.daemon, 0x0061, {8, 0, 1, 0, 0});
        TC_TST_CAMERA_handler_main(req);
        TC_CMD_REQ_free(req);
        auto f = pair.next();
        ASSERT_EQ(0x87, f.result);  // every path ends at a driver or file failure here
    }
}

}  // namespace
