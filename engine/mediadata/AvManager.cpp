/*
 * Builds and tears down the audio and video processors of one AvManager. Set-up creates a
 * processor, registers its callbacks with the demultiplexer under the stream's PID and keeps the
 * returned key in filterKey; from then on PES data reaches the processor without passing through
 * here. Tear-down removes the PID before destroying the processor, since the demultiplexer was
 * given a pointer to it.
 */
#include "mediadata/AudioControl.h"
#include "mediadata/EsProcessor.h"
#include "mediadata/VideoControl.h"
#include "os/DebugPolicy.h"

namespace {

#define AV_TRACE(...) DebugPolicy_Trace(QE_MEDIADATA, __FILE__, __LINE__, __VA_ARGS__)

const Mpeg2BufferOption kVideoPesOption = {20000, 1};
const Mpeg2BufferOption kAudioPesOption = {4096, 1};

Mpeg2System* demux() { return TansyBase_GetMpeg2SystemManager(); }

void destroy(EsProcessor* p) {
    if (p && p->destroy) p->destroy(p);
}

// Key 0 means that no filter is registered, which counts as success. Clearing the key makes a
// second call do nothing.
int removePid(EsProcessor* p) {
    if (!p || p->filterKey == 0) return 1;
    int ok = Mpeg2System_RemovePid(demux(), p->filterKey);
    p->filterKey = 0;
    return ok;
}

void dropVideo(AvManager* av) {
    removePid(av->video);
    destroy(av->video);
    av->video = nullptr;
}

// The audio half of the set-up; `prefix` is "[AV]" or "[A]". 1 ok (or nothing to do), 0 failed.
int createAudio(AvManager* av, uint32_t contextWordA, const EsStreamDescription* audio, const char* prefix) {
    EsProcessor* p = nullptr;
    const char* name;
    Mpeg2DataCallback data;
    Mpeg2AdaptationFieldCallback field;
    // Types 3 and 5 are accepted quietly and unknown ones with a trace; both return 1 without
    // setting av->audio, so unsupported audio doesn't fail the set-up.
    switch (audio->type) {
        case 2:
        case 4:
            name = "ADTS";
            p = ISDBT_AudioControl_CreateAudioInfo(contextWordA, audio->context, audio->pid, audio->type);
            data = ISDBT_AudioControl_DataCallbackProcessor;
            field = ISDBT_AudioControl_AdaptaionFieldCallback;
            break;
        case ES_MEDIA_AAC_LATM:
            name = "LATM";
            p = ISDBT_AudioControl_CreateAudioInfo_Latm(contextWordA, audio->context, audio->pid, audio->type);
            data = ISDBT_AudioControl_DataCallbackProcessor_Latm;
            field = ISDBT_AudioControl_AdaptaionFieldCallback_Latm;
            break;
        case 3:
        case 5:
            return 1;
        default:
            AV_TRACE("%s Not supported audio format\n", prefix);
            return 1;
    }
    if (!p) {
        AV_TRACE("%s Creating Audio(%s) Info Failed\n", prefix, name);
        return 0;
    }
    p->filterKey = Mpeg2System_AddPid(demux(), audio->pid, MPEG2_KIND_PES, &kAudioPesOption, data, field, p);
    if (p->filterKey == 0) {
        AV_TRACE("%s Adding Audio(%s) Pid Failed\n", prefix, name);
        // av->audio is set on full success alone, so the new processor has to be released here.
        destroy(p);
        return 0;
    }
    av->audio = p;
    return 1;
}

}  // namespace

uint16_t AVManager_GetFilterKey(const EsProcessor* processor) { return processor ? processor->filterKey : 0; }

int AVManager_Initialize(AvManager* avManager, uint32_t contextWordA, const EsStreamDescription* video,
                         const EsStreamDescription* audio) {
    if (!avManager) {
        AV_TRACE("[AV] Parameter Missed\n");
        return 0;
    }
    // Old pointers are overwritten without being released, so a manager in use has to go through
    // AVManager_Teminate first.
    avManager->video = nullptr;
    avManager->audio = nullptr;
    if (video) {
        if (video->type == ES_MEDIA_H264) {
            EsProcessor* p = ISDBT_VideoControl_CreateVideoInfo(contextWordA, video->context, video->pid);
            if (!p) {
                AV_TRACE("[AV] Creating Video Info Failed\n");
                return 0;
            }
            p->filterKey = Mpeg2System_AddPid(demux(), video->pid, MPEG2_KIND_PES, &kVideoPesOption,
                                              ISDBT_VideoControl_DataCallbackProcessor,
                                              ISDBT_VideoControl_AdaptaionFieldCallback, p);
            if (p->filterKey == 0) {
                AV_TRACE("[AV] Adding Video Pid Failed\n");
                destroy(p);
                return 0;
            }
            avManager->video = p;
        } else {
            AV_TRACE("[AV] Not supported video format\n");
        }
    }
    if (audio && !createAudio(avManager, contextWordA, audio, "[AV]")) {
        // A failure in audio takes back the video registered above, so that 0 leaves nothing
        // running.
        dropVideo(avManager);
        return 0;
    }
    // Also 0 when neither stream was given or neither type was supported.
    return (avManager->video || avManager->audio) ? 1 : 0;
}

int AVManager_Teminate(AvManager* avManager) {
    if (!avManager) return 0;
    int ok = 1;
    if (avManager->video) {
        // &= keeps an earlier failure while the tear-down goes on, so audio is released even if
        // the video PID couldn't be removed.
        ok &= removePid(avManager->video);
        destroy(avManager->video);
        avManager->video = nullptr;
    }
    if (avManager->audio) {
        ok &= removePid(avManager->audio);
        destroy(avManager->audio);
        avManager->audio = nullptr;
    }
    return ok;
}

int AVManager_AudioInitialize(AvManager* avManager, uint32_t contextWordA, const EsStreamDescription* audio) {
    if (!avManager || !audio) return 0;
    avManager->audio = nullptr;
    createAudio(avManager, contextWordA, audio, "[A]");
    // The pointer decides instead of createAudio's result, which is 1 for unsupported types too.
    return avManager->audio ? 1 : 0;
}

int AVManager_AudioTeminate(AvManager* avManager) {
    if (!avManager) return 0;
    // No audio to stop counts as success.
    if (!avManager->audio) return 1;
    int ok = removePid(avManager->audio);
    destroy(avManager->audio);
    avManager->audio = nullptr;
    return ok;
}
