// Audio, video and subtitle tasks: hand the queued frames to the decoders behind the bridge.
#include <string.h>

#include "AVController/PAVIX_AVInternal.h"
#include "AVTasks/PAVIX_SpsReader.h"
#include "Caption/PAVIX_PG_Caption.h"

namespace {

// Feeds queued audio, video and subtitle frames to the platform decoders, with one message handler
// per task. Audio drives itself: a decode run handles the frame at the head of the queue and
// raises message 4 again, until a pause or lack of data ends the chain. Video and subtitle
// messages instead carry an index into a hand-off table, whose popped copy the handler supplies
// and frees. Stop messages pause the subscriber's stream. The last functions reorder decoder
// output by timestamp through a three-entry table.
AudioSyncDecider gAudioSync;
// The pending first I-frame timestamp whose audio start point was already found: found once,
// it is not searched again (a second search would drop a frame per call until the first report).
uint32_t gStartPointFoundFor = 0;
unsigned gAudioMsgs = 0, gVideoMsgs = 0, gSubtitleMsgs = 0, gVideoFrames = 0, gSubtitleFrames = 0;

void countMsg(unsigned* counter, int module, int type) {
    if (++*counter % 50 == 0) PAVIX_TRACE(module, PAVIX_SEV_NONE, "Receive msg %d", type);
}

AVSubscriber* payloadSubscriber(const void* payload, int length) {
    // The payload holds the pointer value itself, not the record. memcpy is used because a payload
    // buffer need not be aligned for a pointer, and a short or missing payload gives null.
    AVSubscriber* s = nullptr;
    if (payload && length >= (int)sizeof s) memcpy(&s, payload, sizeof s);
    return s;
}

void lackOfData(AVSubscriber* s, int pop, int peek) {
    AUDT_TRACE(PAVIX_SEV_IMPT, "Not enough audio data, pop result: %d peek result: %d", pop, peek);
    // With bufferingStarted cleared, later decode messages return at the top of
    // AudioTask_DecodeAudio, so no audio is taken until buffering has been started again.
    s->bufferingStarted = 0;
    s->audioPlaying = 0;
    PAVIX_PG_StopAudioDecoder(s);
    ReportLowBuffer(s, 0);
    // All three streams are paused together, so that video and subtitles do not run on while audio
    // is missing.
    s->audioPaused = 1;
    s->videoPaused = 1;
    s->subtitlePaused = 1;
}

void raiseDecode() { PAVIX_TaskLib_SetMsgFlag(&GetAVAgentData()->audioTask, 4); }

}  // namespace

extern "C" {

AudioSyncDecider* AudioTask_Decider(void) { return &gAudioSync; }

void AudioTask_DecodeAudio(AVSubscriber* s) {
    if (s == nullptr) {
        AUDT_TRACE(PAVIX_SEV_WARN, "subscriber == NULL");
        return;
    }
    if (!s->bufferingStarted) {
        AUDT_TRACE(PAVIX_SEV_WARN, "!subscriber->bufferingStart");
        return;
    }
    if (s->audioPaused) {
        AUDT_TRACE(PAVIX_SEV_WARN, "subscriber->audioPaused");
        // Time spent paused must not count as lateness, or the first frames after resuming could
        // seem more than 5000 ms behind and be dropped.
        if (s->options.audioSync) initAudioSyncDecider(&gAudioSync, s->options.audioLatency);
        return;
    }
    int popR = 1, peekR = 1;
    bool failed = false;
    if (!s->options.fastVideo && s->firstIFrameTimestamp != 0 && s->firstIFrameTimestamp != gStartPointFoundFor) {
        AUDT_TRACE(PAVIX_SEV_INFO, "Find audio frame which matches the first I video frame first TS: %d",
                   (int)s->firstIFrameTimestamp);
        double avg = 0;
        unsigned gaps = 0;
        for (;;) {
            MediaFrameHeader cur, next;
            popR = AVController_PopAudioFrame(s, &cur);
            if (popR) PAVIX_PG_Free(cur.data);
            peekR = popR ? AVController_PeekAudioFrame(s, &next) : 0;
            if (!popR || !peekR) {
                AUDT_TRACE(PAVIX_SEV_FATL, "Pop audio data is failed");
                failed = true;
                break;
            }
            gaps++;
            // Running mean of the gap between frames: gaps of 20 and 24 give (1 * 20 + 24) / 2 =
            // 22, so half is 11. The signed 32-bit difference stays small when the timestamp wraps
            // between two frames.
            avg = ((gaps - 1) * avg + (double)(int32_t)(next.timestamp - cur.timestamp)) / gaps;
            int half = (int)(avg / 2);
            int64_t lat = s->options.audioLatency;
            if ((int64_t)s->firstIFrameTimestamp <= (int64_t)next.timestamp + lat + half) {
                AUDT_TRACE(PAVIX_SEV_INFO, "AV start point is found");
                gStartPointFoundFor = s->firstIFrameTimestamp;
                break;
            }
            if ((int64_t)s->firstIFrameTimestamp + lat + half - (int64_t)next.timestamp <= 10000) {
                AUDT_TRACE(PAVIX_SEV_INFO, "audio frame is dropped TS: %d(next is %d First I Frame TS: %d frame size: %d frame buf: %x",
                           (int)cur.timestamp, (int)next.timestamp, (int)s->firstIFrameTimestamp, (int)cur.size, 0);
                continue;
            }
            AUDT_TRACE(PAVIX_SEV_INFO, "audio frame is not dropped any more Iframe TS : %d audio timestamp %d ",
                       (int)s->firstIFrameTimestamp, (int)next.timestamp);
            // With more than 10000 ms still to go, dropping stops and the target moves to the
            // audio instead: next at 20000, latency 0 and half 10 give 20010.
            s->firstIFrameTimestamp = FirstIFrameStamp((uint32_t)((int64_t)next.timestamp + lat + half));
            // Read back from the field, because the next run compares against the stored value to
            // skip the search.
            gStartPointFoundFor = s->firstIFrameTimestamp;
            break;
        }
    }
    if (!failed) {
        MediaFrameHeader f;
        // Peeking first lets the timing be judged while the frame is still queued, so a frame that
        // is too early never has to be put back.
        peekR = AVController_PeekAudioFrame(s, &f);
        if (!peekR) {
            failed = true;
        } else {
            MediaFrameHeader own;
            // The loss marker (one zero byte) is recognised from its size; the peek has no data.
            bool empty = f.size == 1;
            if (empty) {
                popR = AVController_PopAudioFrame(s, &own);
                // A real frame can also be one byte long, so the content is checked after the pop.
                // The marker is passed on as a null frame.
                if (popR && MediaFrame_IsEmptyAudioFrame(&own)) {
                    PAVIX_PG_Free(own.data);
                    PAVIX_PG_SupplyAudioData(s, nullptr);
                } else if (popR) {
                    PAVIX_PG_Frame pf = {(int32_t)own.size, (int32_t)own.timestamp, own.data};
                    // Result 2 is handled like running out of audio, and the copy is freed either
                    // way.
                    if (PAVIX_PG_SupplyAudioData(s, &pf) == 2) failed = true;
                    PAVIX_PG_Free(own.data);
                } else {
                    failed = true;
                }
            } else {
                s->audioPlaying = 1;
                int d = 0;
                if (s->options.audioSync) d = waitForAudioSync(&gAudioSync, f.timestamp);
                if (s->options.audioSync && d < -5000) {
                    if (AVController_PopAudioFrame(s, &own)) {
                        AUDT_TRACE(PAVIX_SEV_WARN, "audio frame dropped: %u", own.timestamp);
                        PAVIX_PG_Free(own.data);
                    } else {
                        AUDT_TRACE(PAVIX_SEV_WARN, "try to drop audio frame, but failed");
                    }
                } else if (s->options.audioSync && d > 200) {
                    AUDT_TRACE(PAVIX_SEV_NONE, "wait timing: %u", f.timestamp);
                    // The frame stays queued and is judged again on the next run. One that is 250
                    // ms ahead is about 150 ahead after this sleep and is then supplied.
                    PAVIX_PG_Sleep(100);
                } else {
                    popR = AVController_PopAudioFrame(s, &own);
                    if (!popR) {
                        AUDT_TRACE(PAVIX_SEV_WARN, "try to supply audio frame, but failed");
                        failed = true;
                    } else {
                        // Supplied from the task's own copy, outside the queue lock.
                        PAVIX_PG_Frame pf = {(int32_t)own.size, (int32_t)own.timestamp, own.data};
                        if (PAVIX_PG_SupplyAudioData(s, &pf) == 2) failed = true;
                        AUDT_TRACE(PAVIX_SEV_NONE, "Audio timestamp: %u", own.timestamp);
                        PAVIX_PG_Free(own.data);
                    }
                }
            }
        }
    }
    // Raised even after a failure: the run it causes finds bufferingStarted cleared by lackOfData
    // and returns without raising another.
    raiseDecode();
    if (failed) lackOfData(s, popR, peekR);
}

void AudioTask_OnMsg(int, int type, const void* payload, int length, void*) {
    AVAgentData* a = GetAVAgentData();
    countMsg(&gAudioMsgs, PAVIX_MOD_AUDIO_TASK, type);
    switch (type) {
        case 8: {
            AUDT_TRACE(PAVIX_SEV_INFO, "audio task get setup message");
            AVSubscriber* s = payloadSubscriber(payload, length);
            a->audioTaskSubscriber = s;
            if (s) initAudioSyncDecider(&gAudioSync, s->options.audioLatency);
            if (s && s->service) {
                AUDT_TRACE(PAVIX_SEV_INFO, "Setup audio decoder");
                PAVIX_AudioDecConfig cfg = {s->service->audio.codec, s->service->audio.sampleRate,
                                            s->service->audio.channels};
                PAVIX_PG_SetupAudioDecoder(s, &cfg);
                // Cleared once the decoder is set up and before the first decode is raised, since
                // a paused subscriber would end the chain at once.
                s->audioPaused = 0;
                MediaFrameHeader f;
                AVController_PeekAudioFrame(s, &f);
                raiseDecode();
            } else {
                AUDT_TRACE(PAVIX_SEV_FATL, "Can't setup audio decoder: no service");
            }
            AUDT_TRACE(PAVIX_SEV_INFO, "audio task setup done");
            break;
        }
        case 4:
            AudioTask_DecodeAudio(a->audioTaskSubscriber);
            break;
        case 1:
            AUDT_TRACE(PAVIX_SEV_INFO, "audio task get stop message");
            if (a->audioTaskSubscriber) {
                PAVIX_PG_StopAudioDecoder(a->audioTaskSubscriber);
                // The subscriber stays registered, and this flag tells AudioTask_OnExit that the
                // decoder has already been stopped.
                a->audioTaskSubscriber->audioPaused = 1;
            }
            AUDT_TRACE(PAVIX_SEV_INFO, "audio task stop done");
            break;
        default:
            break;
    }
}

void AudioTask_OnExit(int, void*) {
    AVAgentData* a = GetAVAgentData();
    AVSubscriber* s = a->audioTaskSubscriber;
    if (s) {
        if (!s->audioPaused) PAVIX_PG_StopAudioDecoder(s);
        s->audioPaused = 1;
    }
    a->audioTaskSubscriber = nullptr;
}

static void videoSetup(AVSubscriber* s) {
    AVService* svc = s->service;
    VIDT_TRACE(PAVIX_SEV_INFO, "video task get setup message");
    if (svc == nullptr || !svc->hasVideo) {
        VIDT_TRACE(PAVIX_SEV_INFO, "Can't setup video decoder (%d): no service or no video", s->playType);
        VIDT_TRACE(PAVIX_SEV_INFO, "video task setup done");
        return;
    }
    PAVIX_AVVideoStart* v = &svc->video;
    // Skips the start code and the one-byte NAL header, 3 + 1 = 4 bytes with a start code of 3, so
    // that the parser begins at the SPS content.
    int skip = s->options.startCodeLength + 1;
    if (v->sps && skip >= 0 && v->spsLength > skip) {
        PAVIX_PictureSize size;
        // The size read from the stream replaces the announced one only if it parsed and is
        // positive; otherwise the service's values stay.
        if (h264_parse_sps(v->sps + skip, v->spsLength - skip, &size) == 1 && size.width > 0 && size.height > 0) {
            v->height = size.height;
            v->width = size.width;
            v->codedWidth = size.codedWidth;
            v->codedHeight = size.codedHeight;
        }
    }
    PAVIX_VideoDecConfig cfg = {v->sps, v->spsLength, v->pps, v->ppsLength, v->height, v->width, v->codedWidth,
                                v->codedHeight};
    PAVIX_PG_SetupVideoDecoder(s, svc, &cfg);
    VIDT_TRACE(PAVIX_SEV_INFO, "video task setup done");
}

static void videoDecode(AVSubscriber* s, const void* payload, int length) {
    if (s->videoPaused) return;
    int32_t index = -1;
    if (payload && length >= 4) memcpy(&index, payload, 4);
    MediaFrameHeader f;
    // index is still -1 after a missing or short payload, and a table that was emptied meanwhile
    // no longer has the entry; both cases end here.
    if (index < 0 || !AVHandoff_Pop(s, &s->videoTable, (unsigned)index, &f)) {
        VIDT_TRACE(PAVIX_SEV_INFO, "NOT FOUND frame (%d)", (int)index);
        return;
    }
    if (f.data == nullptr) {
        VIDT_TRACE(PAVIX_SEV_INFO, "video frame is EMPTY");
        return;
    }
    PAVIX_PG_Frame pf = {(int32_t)f.size, (int32_t)f.timestamp, f.data};
    PAVIX_PG_SupplyVideoData(s, s->service, &pf);
    // The pop made this function the owner of the copy, and pf only points to it, so it is freed
    // after the supply call.
    PAVIX_PG_Free(f.data);
    if (++gVideoFrames % 50 == 0) VIDT_TRACE(PAVIX_SEV_NONE, "PAVIX_AV_TASK_DECODE_FRAME");
}

void VideoTask_OnMsg(int, int type, const void* payload, int length, void* user) {
    AVSubscriber* s = (AVSubscriber*)user;
    countMsg(&gVideoMsgs, PAVIX_MOD_VIDEO_TASK, type);
    switch (type) {
        case 8:
            videoSetup(s);
            break;
        case 2:
            if (s->videoPaused) break;
            VIDT_TRACE(PAVIX_SEV_INFO, "VideoTask: First I frame");
            videoDecode(s, payload, length);
            break;
        case 4:
            videoDecode(s, payload, length);
            break;
        case 1:
            VIDT_TRACE(PAVIX_SEV_INFO, "video task get stop message");
            // Held entries are delivered before the decoder stops, so a stop does not lose them.
            AVReordered_Flush(s, nullptr);
            PAVIX_PG_StopVideoDecoder(s);
            s->videoPaused = 1;
            PAVIX_PG_AcquireLock(s->videoQ.lock);
            AVMediaQueue_Clear(&s->videoQ);
            PAVIX_PG_ReleaseLock(s->videoQ.lock);
            AVHandoff_Reset(s, &s->videoTable);
            VIDT_TRACE(PAVIX_SEV_INFO, "video task stop done");
            break;
        default:
            break;
    }
}

void SubTitleTask_OnMsg(int, int type, const void* payload, int length, void* user) {
    AVSubscriber* s = (AVSubscriber*)user;
    countMsg(&gSubtitleMsgs, PAVIX_MOD_SUBTITLE_TASK, type);
    switch (type) {
        case 8:
            if (s->service == nullptr || s->service->handle == nullptr) {
                SUBT_TRACE(PAVIX_SEV_WARN, "Can't setup SubTitle decoder (%d): no service or no SubTitle", s->playType);
                break;
            }
            PAVIX_PG_SetupSubTitle(s->service->handle, s, (void*)payload);
            break;
        case 4: {
            int32_t index = -1;
            if (payload && length >= 4) memcpy(&index, payload, 4);
            MediaFrameHeader f;
            if (index < 0 || !AVHandoff_Pop(s, &s->subtitleTable, (unsigned)index, &f)) {
                SUBT_TRACE(PAVIX_SEV_INFO, "NOT FOUND frame (%d)", (int)index);
                break;
            }
            if (f.data == nullptr) {
                SUBT_TRACE(PAVIX_SEV_INFO, "SubTitle frame is EMPTY");
                break;
            }
            // Unlike video, the entry has already been popped at this point, so a subtitle that
            // arrives during a pause is freed unsupplied rather than kept.
            if (s->subtitlePaused) {
                SUBT_TRACE(PAVIX_SEV_INFO, "SubTitle stopped -> don't supply");
            } else {
                PAVIX_SubtitleFrame sf = {(int32_t)f.size, (int32_t)f.timestamp, f.data};
                PAVIX_PG_SupplySubTitleData(s, s->service ? s->service->handle : nullptr, &sf);
                if (++gSubtitleFrames % 50 == 0) SUBT_TRACE(PAVIX_SEV_INFO, "SubTitle task PAVIX_AV_TASK_DECODE_FRAME");
            }
            PAVIX_PG_Free(f.data);
            break;
        }
        case 1:
            PAVIX_PG_StopSubTitle(s, s->playType);
            s->subtitlePaused = 1;
            SUBT_TRACE(PAVIX_SEV_INFO, "before SubTitle task stop decoder");
            PAVIX_PG_AcquireLock(s->subtitleQ.lock);
            AVMediaQueue_Clear(&s->subtitleQ);
            PAVIX_PG_ReleaseLock(s->subtitleQ.lock);
            AVHandoff_Reset(s, &s->subtitleTable);
            SUBT_TRACE(PAVIX_SEV_INFO, "after subTitle task stop decoder");
            break;
        default:
            break;
    }
}

// Reordered frames: the smallest of three held timestamps goes out when a fourth arrives.
void PAVIX_DecodedFrame_PushData(unsigned playType, uint32_t timestamp, uint32_t value, int, void* extra) {
    AVAgentData* a = GetAVAgentData();
    AVSubscriber* s = GetAVSubscriber(playType);
    if (a->reorderedCallback == nullptr || s == nullptr) {
        AVC_TRACE(PAVIX_SEV_INFO, " ERROR   DecodedFrame_Callback is NULL ");
        return;
    }
    AVReorderedTable* t = &s->reordered;
    // A step back of more than 5000 flushes the held entries first, so that old and new timestamps
    // are not sorted together. With lastTimestamp 20000, 14999 resets and 15000 does not. The
    // 64-bit sum cannot overflow near the top of the range.
    if ((uint64_t)timestamp + 5000 < t->lastTimestamp) PAVIX_DecodedFrame_Reset(playType, extra);
    if (t->filled < 3) {
        t->entries[t->filled].timestamp = timestamp;
        t->entries[t->filled].value = value;
        t->entries[t->filled].word = 0;
        t->filled++;
    } else {
        // Arrivals 0, 120 and 40 only fill the table; 80 then sends out 0, and the next arrival
        // sends out 40. The newcomer is not part of the search, so even one smaller than all three
        // waits for a later call.
        int m = 0;
        for (int i = 1; i < 3; i++)
            if (t->entries[i].timestamp <= t->entries[m].timestamp) m = i;
        AVReorderedEntry out = t->entries[m];
        a->reorderedCallback(1, s->playType, out.timestamp, out.value, out.word, extra);
        t->entries[m].timestamp = timestamp;
        t->entries[m].value = value;
        t->entries[m].word = 0;
    }
    // This is the latest arrival, not the largest timestamp, so the next step back is measured
    // from it.
    t->lastTimestamp = timestamp;
}

void PAVIX_DecodedFrame_Reset(unsigned playType, void* extra) {
    AVAgentData* a = GetAVAgentData();
    AVSubscriber* s = GetAVSubscriber(playType);
    if (a->reorderedCallback == nullptr || s == nullptr) {
        AVC_TRACE(PAVIX_SEV_INFO, " callback(%x) or subscriber is null(%x)", (unsigned)(uintptr_t)a->reorderedCallback,
                  (unsigned)(uintptr_t)s);
        return;
    }
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX_DecodedFrame_Reset  (%d)", (int)playType);
    AVReordered_Flush(s, extra);
}

void AVReordered_Flush(AVSubscriber* s, void* extra) {
    AVAgentData* a = GetAVAgentData();
    AVReorderedTable* t = &s->reordered;
    // Entries go out in slot order; without a callback they are discarded. The table ends up empty
    // either way, so when the render and video stop handlers both call this, the second finds
    // nothing to send.
    if (a->reorderedCallback)
        for (int i = 0; i < t->filled; i++)
            a->reorderedCallback(1, s->playType, t->entries[i].timestamp, t->entries[i].value, t->entries[i].word, extra);
    t->filled = 0;
}

}  // extern "C"
