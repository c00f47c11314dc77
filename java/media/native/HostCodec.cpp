// Host-only JNI library: real H.264 and AAC decoding (FFmpeg's libraries) behind the stand-in
// decoder, so that what the media framework hands over can be looked at and checked bit for bit.
// The framework hands video over one NAL unit at a time; access units are put together here so the
// decoder sees whole pictures with the timestamp of their first slice.
#include <jni.h>
#include <stdint.h>

#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

struct Picture {
    int64_t pts;
    int width, height;
    bool damaged;  // concealed by the decoder, or decoded from a picture whose references are missing
    uint8_t md5[16];
    std::vector<int32_t> rgb;
};

struct Video {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    std::vector<uint8_t> au;  // access unit being assembled
    bool auHasSlice = false;
    int64_t auPts = AV_NOPTS_VALUE;
    std::deque<Picture> out;
    int64_t errors = 0;
};

struct Audio {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    int64_t errors = 0;
};

void receivePictures(Video* v) {
    while (avcodec_receive_frame(v->ctx, v->frame) == 0) {
        AVFrame* f = v->frame;
        Picture p;
        p.pts = f->pts;
        p.width = f->width;
        p.height = f->height;
        p.damaged = (f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || f->decode_error_flags != 0;
        // The planes packed without padding, as ffmpeg's framemd5 hashes a rawvideo frame.
        int size = av_image_get_buffer_size((AVPixelFormat)f->format, f->width, f->height, 1);
        if (size > 0) {
            std::vector<uint8_t> packed((size_t)size);
            av_image_copy_to_buffer(packed.data(), size, f->data, f->linesize, (AVPixelFormat)f->format, f->width,
                                    f->height, 1);
            av_md5_sum(p.md5, packed.data(), (size_t)size);
        }
        v->sws = sws_getCachedContext(v->sws, f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
                                      AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (v->sws != nullptr) {
            p.rgb.resize((size_t)f->width * f->height);
            uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(p.rgb.data()), nullptr, nullptr, nullptr};
            int dstStride[4] = {f->width * 4, 0, 0, 0};
            sws_scale(v->sws, f->data, f->linesize, 0, f->height, dst, dstStride);
        }
        v->out.push_back(std::move(p));
        av_frame_unref(f);
    }
}

void submitAccessUnit(Video* v) {
    if (!v->auHasSlice) return;
    if (av_new_packet(v->pkt, (int)v->au.size()) == 0) {
        memcpy(v->pkt->data, v->au.data(), v->au.size());
        v->pkt->pts = v->pkt->dts = v->auPts;
        if (avcodec_send_packet(v->ctx, v->pkt) < 0) v->errors++;
        av_packet_unref(v->pkt);
        receivePictures(v);
    }
    v->au.clear();
    v->auHasSlice = false;
    v->auPts = AV_NOPTS_VALUE;
}

// One unit with its start code (any length of zeros before the 1).
void pushNal(Video* v, const uint8_t* d, size_t n, int64_t pts) {
    size_t i = 0;
    while (i < n && d[i] == 0) i++;
    if (i < 2 || i >= n || d[i] != 1 || i + 1 >= n) {
        v->errors++;
        return;
    }
    const uint8_t* nal = d + i + 1;
    size_t len = n - i - 1;
    int type = nal[0] & 0x1F;
    bool slice = type == 1 || type == 5;
    // A picture ends before a parameter set, delimiter or SEI, or before a slice whose
    // first_mb_in_slice is 0 (ue(v) 0 is a single 1 bit).
    bool startsNew = slice ? (len > 1 && (nal[1] & 0x80) != 0) : (type == 6 || type == 7 || type == 8 || type == 9);
    if (startsNew && v->auHasSlice) submitAccessUnit(v);
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    v->au.insert(v->au.end(), kStart, kStart + 4);
    v->au.insert(v->au.end(), nal, nal + len);
    if (slice) {
        if (!v->auHasSlice) v->auPts = pts;
        v->auHasSlice = true;
    }
}

template <typename T>
T* handle(jlong h) {
    return reinterpret_cast<T*>(static_cast<intptr_t>(h));
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_kiv_mtv_player_HostCodec_videoOpen(JNIEnv*, jclass) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return 0;
    Video* v = new Video;
    v->ctx = avcodec_alloc_context3(codec);
    v->pkt = av_packet_alloc();
    v->frame = av_frame_alloc();
    if (v->ctx == nullptr || v->pkt == nullptr || v->frame == nullptr) {
        avcodec_free_context(&v->ctx);
        av_packet_free(&v->pkt);
        av_frame_free(&v->frame);
        delete v;
        return 0;
    }
    v->ctx->thread_count = 1;  // decode on the caller's thread: the decoder's own
    if (avcodec_open2(v->ctx, codec, nullptr) < 0) {
        avcodec_free_context(&v->ctx);
        av_packet_free(&v->pkt);
        av_frame_free(&v->frame);
        delete v;
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(v));
}

JNIEXPORT void JNICALL Java_com_kiv_mtv_player_HostCodec_videoClose(JNIEnv*, jclass, jlong h) {
    Video* v = handle<Video>(h);
    if (v == nullptr) return;
    avcodec_free_context(&v->ctx);
    av_packet_free(&v->pkt);
    av_frame_free(&v->frame);
    sws_freeContext(v->sws);
    delete v;
}

// data: a message 64, 65 or 66 payload (a 0 byte, then the unit with its 3-byte start code).
// Returns how many decoded pictures wait to be taken.
JNIEXPORT jint JNICALL Java_com_kiv_mtv_player_HostCodec_videoPush(JNIEnv* env, jclass, jlong h, jbyteArray data,
                                                                   jlong pts) {
    Video* v = handle<Video>(h);
    if (v == nullptr || data == nullptr) return 0;
    jsize n = env->GetArrayLength(data);
    std::vector<uint8_t> bytes((size_t)n);
    env->GetByteArrayRegion(data, 0, n, reinterpret_cast<jbyte*>(bytes.data()));
    pushNal(v, bytes.data(), bytes.size(), pts < 0 ? AV_NOPTS_VALUE : pts);
    return (jint)v->out.size();
}

// Ends the picture being assembled (no later unit will close it) and drains the decoder.
JNIEXPORT jint JNICALL Java_com_kiv_mtv_player_HostCodec_videoFlush(JNIEnv*, jclass, jlong h) {
    Video* v = handle<Video>(h);
    if (v == nullptr) return 0;
    submitAccessUnit(v);
    avcodec_send_packet(v->ctx, nullptr);
    receivePictures(v);
    avcodec_flush_buffers(v->ctx);
    return (jint)v->out.size();
}

// Takes the oldest decoded picture: meta = {pts, width, height, damaged}, md5 = 16 bytes; returns its
// pixels as 0xRRGGBB ints, or null when none waits.
JNIEXPORT jintArray JNICALL Java_com_kiv_mtv_player_HostCodec_videoTake(JNIEnv* env, jclass, jlong h,
                                                                        jlongArray meta, jbyteArray md5) {
    Video* v = handle<Video>(h);
    if (v == nullptr || v->out.empty()) return nullptr;
    Picture p = std::move(v->out.front());
    v->out.pop_front();
    jlong m[4] = {p.pts == AV_NOPTS_VALUE ? -1 : (jlong)p.pts, p.width, p.height, p.damaged ? 1 : 0};
    if (meta != nullptr && env->GetArrayLength(meta) >= 4) env->SetLongArrayRegion(meta, 0, 4, m);
    if (md5 != nullptr && env->GetArrayLength(md5) >= 16)
        env->SetByteArrayRegion(md5, 0, 16, reinterpret_cast<const jbyte*>(p.md5));
    jintArray px = env->NewIntArray((jsize)p.rgb.size());
    if (px != nullptr) env->SetIntArrayRegion(px, 0, (jsize)p.rgb.size(), p.rgb.data());
    return px;
}

JNIEXPORT jlong JNICALL Java_com_kiv_mtv_player_HostCodec_videoErrors(JNIEnv*, jclass, jlong h) {
    Video* v = handle<Video>(h);
    return v == nullptr ? 0 : v->errors;
}

// asc: the AudioSpecificConfig of message 53.
JNIEXPORT jlong JNICALL Java_com_kiv_mtv_player_HostCodec_audioOpen(JNIEnv* env, jclass, jbyteArray asc) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr || asc == nullptr) return 0;
    jsize n = env->GetArrayLength(asc);
    Audio* a = new Audio;
    a->ctx = avcodec_alloc_context3(codec);
    a->pkt = av_packet_alloc();
    a->frame = av_frame_alloc();
    bool ok = a->ctx != nullptr && a->pkt != nullptr && a->frame != nullptr;
    if (ok) {
        a->ctx->extradata = static_cast<uint8_t*>(av_mallocz((size_t)n + AV_INPUT_BUFFER_PADDING_SIZE));
        ok = a->ctx->extradata != nullptr;
        if (ok) {
            env->GetByteArrayRegion(asc, 0, n, reinterpret_cast<jbyte*>(a->ctx->extradata));
            a->ctx->extradata_size = n;
            ok = avcodec_open2(a->ctx, codec, nullptr) == 0;
        }
    }
    if (!ok) {
        avcodec_free_context(&a->ctx);
        av_packet_free(&a->pkt);
        av_frame_free(&a->frame);
        delete a;
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(a));
}

JNIEXPORT void JNICALL Java_com_kiv_mtv_player_HostCodec_audioClose(JNIEnv*, jclass, jlong h) {
    Audio* a = handle<Audio>(h);
    if (a == nullptr) return;
    avcodec_free_context(&a->ctx);
    av_packet_free(&a->pkt);
    av_frame_free(&a->frame);
    swr_free(&a->swr);
    delete a;
}

// One raw AAC block (message 54). Returns its samples as interleaved signed 16-bit PCM, converted
// as ffmpeg's s16le output converts them; info = {sample rate, channels}. Null on a decode error.
JNIEXPORT jshortArray JNICALL Java_com_kiv_mtv_player_HostCodec_audioDecode(JNIEnv* env, jclass, jlong h,
                                                                            jbyteArray data, jintArray info) {
    Audio* a = handle<Audio>(h);
    if (a == nullptr || data == nullptr) return nullptr;
    jsize n = env->GetArrayLength(data);
    if (n <= 0 || av_new_packet(a->pkt, n) != 0) {
        if (n > 0) a->errors++;
        return nullptr;
    }
    env->GetByteArrayRegion(data, 0, n, reinterpret_cast<jbyte*>(a->pkt->data));
    int r = avcodec_send_packet(a->ctx, a->pkt);
    av_packet_unref(a->pkt);
    if (r < 0) {
        a->errors++;
        return nullptr;
    }
    std::vector<int16_t> pcm;
    int rate = 0, channels = 0;
    while (avcodec_receive_frame(a->ctx, a->frame) == 0) {
        AVFrame* f = a->frame;
        rate = f->sample_rate;
        channels = f->ch_layout.nb_channels;
        if (a->swr == nullptr) {
            if (swr_alloc_set_opts2(&a->swr, &f->ch_layout, AV_SAMPLE_FMT_S16, f->sample_rate, &f->ch_layout,
                                    (AVSampleFormat)f->format, f->sample_rate, 0, nullptr) < 0 ||
                swr_init(a->swr) < 0) {
                swr_free(&a->swr);
                a->errors++;
                av_frame_unref(f);
                return nullptr;
            }
        }
        size_t at = pcm.size();
        pcm.resize(at + (size_t)f->nb_samples * channels);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data() + at)};
        int got = swr_convert(a->swr, out, f->nb_samples, const_cast<const uint8_t**>(f->extended_data),
                              f->nb_samples);
        pcm.resize(at + (size_t)(got > 0 ? got : 0) * channels);
        av_frame_unref(f);
    }
    if (info != nullptr && env->GetArrayLength(info) >= 2) {
        jint i[2] = {rate, channels};
        env->SetIntArrayRegion(info, 0, 2, i);
    }
    jshortArray out = env->NewShortArray((jsize)pcm.size());
    if (out != nullptr) env->SetShortArrayRegion(out, 0, (jsize)pcm.size(), pcm.data());
    return out;
}

JNIEXPORT jlong JNICALL Java_com_kiv_mtv_player_HostCodec_audioErrors(JNIEnv*, jclass, jlong h) {
    Audio* a = handle<Audio>(h);
    return a == nullptr ? 0 : a->errors;
}

}  // extern "C"
