#pragma once
// TI DRV2605 haptic driver on the simulated I2C bus: 8-bit register addresses, auto-increment.
// Writing bit 0 of 0x1E starts the calibration; after cal_ms it reads back with bit 2 (done and
// stored) set and bit 0 clear, or never with cal=never. MODE (0x01) bit 6 is standby; GO (0x0C)
// bit 0 plays the sequence in 0x04 while not in standby, and the chip counts each start.
// Device-file kind "drv2605"; options cal=ok|never, cal_ms=N.
#include <memory>

#include <sim/sensor_chips.h>

namespace i2csim {

class Drv2605 : public SensorChip {
public:
    Drv2605();
    bool option(const std::string& key, const std::string& value) override;
    int plays();
    int calibrations();

protected:
    void decode(uint8_t raw, uint8_t* reg, bool* inc) override { *reg = raw, *inc = true; }
    void onWrite(uint8_t reg, uint8_t v) override;
    uint8_t onRead(uint8_t reg) override;

private:
    bool mCalNever = false;
    int mCalMs = 150;
    uint64_t mCalStarted = 0;
    int mPlays = 0, mCalibrations = 0;
};

std::shared_ptr<SensorChip> makeDrv2605();

}  // namespace i2csim
