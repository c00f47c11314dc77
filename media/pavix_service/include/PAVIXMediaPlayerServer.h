#pragma once
// Supply entry points through which the broadcast engine hands elementary-stream units to the
// media framework in the same process. The class has no state; the object argument is unused.

class __attribute__((visibility("default"))) PAVIXMediaPlayerServer {
public:
    void supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps, int ppsLen);
    void supplyVideoData(const unsigned char* nal, int length, unsigned timestamp, int discontinuity);
    void supplyAudioInfo(int channels, int sampleRate);
    void supplyAudioData(const unsigned char* frame, int length, unsigned timestamp, int flag);
    void supplyCaptionData(const unsigned char* blob, int length, unsigned timestamp, int flag);
    int isLikelyOverflow();
    int getLatestRenderedAudioTS();
    int getCurrentBufferUsage(int isAudio);
};
