// The Brazilian AIT reception and object carousel are not built yet: the manager's Brazilian
// branches reach these, which take nothing. Deleted when the Brazilian carousel lands.
#include "dsmcc/DSMCCManager.h"

int DSMCC_AitCB_BrzilVersionCheck(uint16_t, uint8_t*, uint32_t, void*, void*, uint32_t, uint32_t, uint32_t)
{
    return 0;
}

int DSMCC_Teminate_Brazil(QZDSMCCManager*, uint32_t)
{
    return 1;
}
