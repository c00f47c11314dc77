/*
 * Connects a caption manager to the demultiplexer: initialising registers its PID for PES data
 * with the manager itself as callback context, and terminating removes that PID. The manager
 * therefore has to stay at the same address while registered. PID and isRegistered carry the state
 * between the two calls.
 */
#include "base/TansyBase.h"
#include "caption/Caption.h"
#include "demux/Mpeg2System.h"
#include "os/DebugPolicy.h"

#define CAPTION_TRACE(...) DebugPolicy_Trace(QE_CAPTION, __FILE__, __LINE__, __VA_ARGS__)

int CaptionManager_Initialize(CaptionManager* captionManager, uint16_t pid)
{
    if (captionManager == nullptr) return 0;
    captionManager->PID = pid;
    // PID is stored before this test, so a manager initialised with 0 is also turned away by
    // CaptionManager_Teminate without reaching the demultiplexer.
    if (pid == 0) return 0;
    uint16_t key = Mpeg2System_AddPid(TansyBase_GetMpeg2SystemManager(), pid, MPEG2_KIND_PES, nullptr,
                                      Caption_DataReceivedCallback, nullptr, captionManager);
    if (key == 0) {
        captionManager->isRegistered = 0;
        CAPTION_TRACE("CaptionManager_Initialize / Mpeg2System_AddPid(0x%x) Fail Error\n", pid);
        return 0;
    }
    captionManager->isRegistered = 1;
    return 1;
}

int CaptionManager_Teminate(CaptionManager* captionManager)
{
    if (captionManager == nullptr || captionManager->PID == 0) return 0;
    if (!Mpeg2System_RemovePid(TansyBase_GetMpeg2SystemManager(), captionManager->PID)) {
        CAPTION_TRACE("CaptionManager_Teminate / RemovePid(0x%x) Fail Error\n", captionManager->PID);
        return 0;
    }
    captionManager->isRegistered = 0;
    return 1;
}

void CaptionManager_SetCaptionStatus(CaptionManager* captionManager, uint8_t status)
{
    if (captionManager) captionManager->captionStatus = status;
}

uint8_t CaptionManager_GetCaptionStatus(CaptionManager* captionManager)
{
    return captionManager ? captionManager->captionStatus : 0;
}
