#pragma once
// Simulated frame buffer "/dev/graphics/fb0": every open hands over a descriptor of one shared
// backing file, so the caller's mmap is real; the screen-information, pan and blank ioctls come
// here. The panel state (geometry, pixel format, last pan, blanking) is kept in a description
// file beside the backing file, from which readPanel() decodes what the panel shows.
#include <devio/devio.h>
#include <linux/fb.h>

#include <mutex>
#include <string>
#include <vector>

namespace rukdsim {

struct FbProfile {
    uint32_t xres = 480, yres = 320;
    uint32_t bpp = 32;            // 32, 24 or 16
    uint32_t padBytes = 64;       // bytes after each line
    uint32_t pageOffset = 0x340;  // smem_start & 0xFFF
};

class FbSim : public devio::SimDevice {
public:
    enum Fault { NONE, IOCTL_ERROR, SMALL_SMEM, MMAP_REFUSED };
    // Backing and description files at these host paths, made (zeroed) here.
    FbSim(const std::string& backing, const std::string& description, const FbProfile& p = FbProfile());
    int open(int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    std::vector<ArgSize> argSizes() const override;
    void setFault(Fault f);
    fb_var_screeninfo var();
    fb_fix_screeninfo fix();
    int pans();

private:
    void saveDescription();
    std::mutex mLock;
    std::string mBacking, mDescription;
    fb_var_screeninfo mVar{};
    fb_fix_screeninfo mFix{};
    uint32_t mPageOffset;
    Fault mFault = NONE;
    bool mBlanked = false;
    int mPans = 0;
};

// The picture the panel shows: RGB rows, black while blanked or when the backlight file
// (if given and present) reads 0. False, with the reason in *why when given, when the files
// cannot be read or do not describe a panel the simulator makes.
bool readPanel(const std::string& backing, const std::string& description, const std::string& backlight,
               uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgb, std::string* why = nullptr);

}  // namespace rukdsim
