#pragma once
// The scan and play session of tansy_engine_tap: band scan with progress, service start with its
// slot calls, captions, audio switch, parental watch; the services and the guide tree at the end.
#include <stdint.h>

#include <string>

#include "base/TansyBase.h"

struct TapServiceOptions {
    bool scan = false;
    bool play = false;
    uint8_t channel = 0;
    uint32_t serviceId = 0;
    uint32_t originalNetworkId = 0;
    bool caption = false;
    int audio = -1;  // audio index to switch to, -1 none
    bool rating = false;
    uint8_t ratingChannel = 0;
    uint16_t ratingServiceId = 0;
    unsigned long seconds = 3;
    unsigned long scanTimeoutSeconds = 15;
    unsigned long startTimeoutSeconds = 30;  // how long --play waits for the channel-started call
};

// "CH:SID[:ONID]" with numbers in any base strtoul reads.
bool TapServices_ParseService(const char* text, uint8_t* channel, uint32_t* serviceId, uint32_t* onid);
// Output records that print every slot call as a line.
ChannelInterface TapServices_ChannelInterface(void);
EpgInterface TapServices_EpgInterface(void);
// Prints each caption statement's text as the transcoder reports it.
MediaDataInterface TapServices_MediaInterface(void);
// Runs the session on an initialised engine whose link is registered and initialised; 0 when all
// asked for was done.
int TapServices_Run(const TapServiceOptions& options);
