#pragma once
// The platform operations table that the tuner service installs: "/dev/isdbt" ioctls for
// power, reset and interrupts, bus transfers as read/write on its descriptor, memory,
// semaphores, time and logging.
#include "kvt/kivkvt.h"

extern const KivOemOps __oem;

// ioctl requests of the tuner device, issued without an argument.
#define ISDBT_IOC_POWER_ON 0x7400
#define ISDBT_IOC_POWER_OFF 0x7401
#define ISDBT_IOC_RESET_LOW 0x7402
#define ISDBT_IOC_RESET_HIGH 0x7403
#define ISDBT_IOC_INTR_INIT 0x7404
#define ISDBT_IOC_INTR_DEINIT 0x7405
#define ISDBT_IOC_INTR_ENABLE 0x7406
#define ISDBT_IOC_INTR_DISABLE 0x7407
#define ISDBT_IOC_INTR_DONE 0x7408

// The bus descriptor of the layer (-1 when the bus is not initialised).
int oem_bus_handle(void);
