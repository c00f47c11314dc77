#pragma once
// Register interface of the sensor hub firmware, shared by the daemon and the simulated hub.
// The hub's GPIO controller takes writes of its output blocks (0x7B, 0x7D, 0x7E, 0x7F) only
// after this byte was written to its register 0x00.
#define SENSOR_HUB_GPIO_UNLOCK 0xA7

#include <stdint.h>
#include <sys/ioctl.h>

// Register transfer frame of the SPI hub device "/dev/stml0xx": the register, the length and up
// to 63 data bytes (to write, or filled by a read).
#define STML0XX_MAX_DATA 63
struct stml0xx_frame {
    uint8_t cmd;
    uint8_t reg;
    uint8_t pad;
    uint8_t len;
    uint8_t data[STML0XX_MAX_DATA];
};
#define STML0XX_IOCTL_WRITE_REG _IOW('s', 0x41, struct stml0xx_frame)
#define STML0XX_IOCTL_READ_REG _IOWR('s', 0x42, struct stml0xx_frame)
