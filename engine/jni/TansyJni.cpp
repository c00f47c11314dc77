// The engine's JNI natives (class com.kiv.mtv.isdbt.Tansy, bound by their exported names) and
// the relays that call the Java object back. Natives run on the calling Java thread; the relays
// run on the engine thread (or on the thread that terminates the engine).
#include <fcntl.h>
#include <jni.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <binder/IServiceManager.h>
#include <utils/String16.h>

#include "ITansyService.h"
#include "IsdbtSignalInfo.h"
#include "TansyService.h"
#include "Tansy/Tansy.h"
#include "Tansy/TansyModuleWiring.h"
#include "base/TansyModules.h"
#include "caption/AribText.h"
#include "datalink/DataLink.h"
#include "datalink/DataLinkDevice.h"
#include "datalink/TansyServiceClient.h"
#include "datalink/TunerClient.h"
#include "dsmcc/DSMCCJapan.h"
#include "dsmcc/DSMCCManager.h"
#include "event/EventThread.h"
#include "mediabridge/MediaBridge.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"
#include "scan/Discovery.h"

// C linkage keeps the Java_ names unmangled, and default visibility keeps them exported, so the VM
// can find the natives by name.
#define JNI_API extern "C" __attribute__((visibility("default")))
#define EXPORT __attribute__((visibility("default")))

using android::sp;
using android::ITansyService;

// ---- process state ----
jobject gClassObj = nullptr;
// Set by init and kept after term. Env returns null until then, so an early callback is dropped.
JavaVM* gJvm = nullptr;
extern "C" {
// Exactly 1 selects the Latin decoder in lowData2Unicode, while any nonzero value selects the
// higher end frequency in StartServiceDiscovery.
EXPORT int g_nRegionSetting = 0;
}
// 1 selects the simulated data link and the file thread, 0 the device and its poll thread. Both
// init and term choose by it, so it has to keep its value between them.
int gIsFileMode = 0;
// The engine gets these tables by address, so they live at file scope and outlast the call that
// fills them.
TansyInitInfo g_tansyInitInfo;
MediaDataInterface g_mediaDataInterface;
ChannelInterface g_channelInterface;
EpgInterface g_epgInterface;
InteractiveInterface g_interactiveInterface;
uint32_t g_signalQualityOption[3];
DiscoveryOptions g_serviceDiscoveryOption;
sp<android::TansyServiceClient> ipcListener;

namespace {

const char* kTunerServiceName = "com.zor.TansyService";
// The version last reported by PG_DsmccVersionChangedCallback. The completion relay receives no
// version of its own and sends this one, which is 0 until a change has been reported.
int changedVersion = 0;
// Scratch space for the two texts of a BML event message. It is shared, so
// DsmccBMLEventMessageCallback must not run on two threads at once.
uint16_t unicodeArray1[ROW2UNICODE_MAX_UNITS];
uint16_t unicodeArray2[ROW2UNICODE_MAX_UNITS];

// One Java callback: its name and signature, the text traced when the lookup fails, and the ID,
// which stays null until getFieldIDs finds it.
struct Method {
    const char* name;
    const char* sig;
    const char* missing;
    jmethodID id;
};
// Indexed by the M_ constants below, so both lists must keep the same order. M_TOT, for example,
// is 14 and must select onTotReceivedCallback. An entry added in the middle of only one list would
// call a method with another's arguments.
Method gMethods[] = {
    {"channelStartedCallback", "(II)V", "failed to find field channelStartedCallback", nullptr},
    {"scanProgressCallback", "(II)V", "failed to find field scanProgressCallback", nullptr},
    {"updateServiceListCallback", "(IIII)V", "failed to find field updateServiceListCallback", nullptr},
    {"streamChangedCallback", "()V", "failed to find field streamChangedCallback", nullptr},
    {"availableAudioLanguageCountCallback", "(I)V", "failed to find field availableAudioLanguageCountCallback",
     nullptr},
    {"epgUpdateCallback", "(I)V", "failed to find field epgUpdateCallback", nullptr},
    {"parentalRatingCallback", "(I)V", "failed to find field parentalRatingCallback", nullptr},
    {"onDsmccCallback", "(ILjava/lang/String;)V", "failed to find field dsmccCompleteCallback", nullptr},
    {"onDsmccProgressCallback", "(I)V", "failed to find field dsmccProgressCallback", nullptr},
    {"dsmccFileCompleteCallback", "(ILjava/lang/String;)V", "failed to find field dsmccFileCompleteCallback", nullptr},
    {"dsmccBMLEventMessageCallback", "(IIIILjava/lang/String;Ljava/lang/String;)V",
     "failed to find field dsmccBMLEventMessageCallback", nullptr},
    {"dsmccDataEventChangedCallback", "(III)V", "failed to find field dsmccDataEventChangedCallback", nullptr},
    {"dsmccAffiliationIDCallback", "(I[I)V", "failed to find field dsmccAffiliationIDCallback", nullptr},
    {"dsmccFilesInfoCallback", "(II[I)V", "failed to find field dsmccFilesInfoCallback", nullptr},
    {"onTotReceivedCallback", "(IIIIII)V", "failed to find field onTotReceivedCallback", nullptr},
    {"onEwsReceivedCallback", "(I[II)V", "failed to find field ewsReceivedCallback", nullptr},
    {"onFrameBufferReceived", "([BI)V", "failed to find field onFrameBufferReceived", nullptr},
    {"dsmccAuxiliaryInfoFuncCallback", "(ILjava/lang/String;III)V",
     "failed to find field dsmccAuxiliaryInfoFuncCallback", nullptr},
    {"deviceInitCallback", "(I)V", "failed to find field deviceInitCallback", nullptr},
};
enum {
    M_CHANNEL_STARTED, M_SCAN_PROGRESS, M_UPDATE_SERVICE_LIST, M_STREAM_CHANGED, M_AUDIO_COUNT, M_EPG_UPDATE,
    M_PARENTAL_RATING, M_DSMCC, M_DSMCC_PROGRESS, M_DSMCC_FILE_COMPLETE, M_DSMCC_BML_EVENT, M_DSMCC_DATA_EVENT,
    M_DSMCC_AFFILIATION, M_DSMCC_FILES_INFO, M_TOT, M_EWS, M_FRAME_BUFFER, M_DSMCC_AUXILIARY, M_DEVICE_INIT,
};

// The environment of the calling thread, attached when it is not; null without a VM.
JNIEnv* Env()
{
    if (gJvm == nullptr) return nullptr;
    JNIEnv* env = nullptr;
    if (gJvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
    // A thread attached here stays attached until DetachCurrentThread runs on it. InitializeTansy
    // hands that function to the engine for its own thread.
    if (gJvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
    return env;
}

// Calls a void method of gClassObj; skipped (traced) without an object or a method ID, and any
// exception the method raised is described and cleared so the engine thread goes on.
template <typename... A>
void CallJava(int which, A... args)
{
    Method& m = gMethods[which];
    JNIEnv* env = Env();
    if (env == nullptr || gClassObj == nullptr || m.id == nullptr) {
        Debug_Trace(1, "%s skipped: no Java object or method", m.name);
        return;
    }
    // The arguments pass through C varargs, where nothing checks them against the signature in the
    // table. Callers therefore cast each one to its JNI type, including a null string.
    env->CallVoidMethod(gClassObj, m.id, args...);
    if (env->ExceptionCheck()) {
        Debug_Trace(4, "%s raised an exception", m.name);
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
}

// Copies the values into a new Java array. A negative count gives an empty array, and a failed
// allocation gives null. The caller owns the local reference.
jintArray IntArray(JNIEnv* env, const jint* values, int count)
{
    if (count < 0) count = 0;
    jintArray a = env->NewIntArray(count);
    if (a != nullptr && count > 0) env->SetIntArrayRegion(a, 0, count, values);
    return a;
}

// Copies the Java string so that callers have nothing to release on any return path. A null string
// comes back empty and cannot be told from an empty one.
std::string CopyString(JNIEnv* env, jstring s)
{
    if (s == nullptr) return std::string();
    const char* c = env->GetStringUTFChars(s, nullptr);
    std::string r = c ? c : "";
    if (c) env->ReleaseStringUTFChars(s, c);
    return r;
}

sp<ITansyService> CheckTunerService()
{
    // checkService answers at once with null when the service is not registered, whereas
    // getService would wait for it.
    sp<android::IBinder> b = android::defaultServiceManager()->checkService(android::String16(kTunerServiceName));
    return b != nullptr ? android::interface_cast<ITansyService>(b) : nullptr;
}

}  // namespace

// ---- text conversion ----

extern "C" EXPORT int lowData2Unicode(const uint8_t* source, uint32_t length, uint16_t* out)
{
    // Decodes broadcast text into out and returns the number of units, at most 256. No terminating
    // zero is written, so callers must use the count, and out needs room for 256 units.
    if (source == nullptr || out == nullptr) return 0;
    uint16_t buffer[ROW2UNICODE_MAX_UNITS] = {0};
    if (g_nRegionSetting == 1) {
        // Latin text needs its terminator; at most what the buffer can take.
        uint8_t src[ROW2UNICODE_MAX_UNITS] = {0};
        // The source buffer holds bytes, so sizeof is its capacity, and one byte is held back for
        // the terminator. Longer text is cut, not refused.
        uint32_t n = length < sizeof src - 1 ? length : (uint32_t)sizeof src - 1;
        memcpy(src, source, n);
        RowData2Unicode_ForBrazil(src, buffer);
    } else {
        // This decoder takes the length, so the source needs neither a copy nor a terminator.
        Row2Unicode(source, length, buffer);
    }
    int count = 0;
    while (count < 256 && buffer[count] != 0) count++;
    memcpy(out, buffer, (size_t)count * sizeof(uint16_t));
    return count;
}

jstring Unicode2String(JNIEnv* env, const uint16_t* units, int count)
{
    // Builds a string from UTF-16 units by way of an int array. A count of 0 gives an empty
    // string, while null units or a failed constructor give null. An exception from the
    // constructor is cleared here, so it does not stay pending for the caller.
    if (env == nullptr || units == nullptr || count < 0) return nullptr;
    // java.lang.String(int[], int, int), looked up once: a list of events builds two per event.
    struct Ctor {
        jclass cls = nullptr;
        jmethodID init = nullptr;
    };
    // A static initializer runs once even when several threads arrive together. The class is kept
    // as a global reference, because a local one would die when the native that first got here
    // returns. A failed lookup is kept too, and every later call then returns null.
    static const Ctor ctor = [env] {
        Ctor c;
        jclass local = env->FindClass("java/lang/String");
        if (local != nullptr) {
            c.init = env->GetMethodID(local, "<init>", "([III)V");
            c.cls = static_cast<jclass>(env->NewGlobalRef(local));
            env->DeleteLocalRef(local);
        }
        if (env->ExceptionCheck()) env->ExceptionClear();
        return c;
    }();
    if (ctor.cls == nullptr || ctor.init == nullptr) return nullptr;
    jintArray a = env->NewIntArray(count);
    if (a == nullptr) return nullptr;
    // The units are unsigned, so widening cannot make them negative: 0xFFFF becomes 65535.
    std::vector<jint> ints((size_t)count);
    for (int i = 0; i < count; ++i) ints[(size_t)i] = units[i];
    if (count) env->SetIntArrayRegion(a, 0, count, ints.data());
    jstring s = static_cast<jstring>(env->NewObject(ctor.cls, ctor.init, a, 0, count));
    env->DeleteLocalRef(a);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    return s;
}

// Maps each byte to the character of the same number, so it suits single-byte text. A two-byte
// UTF-8 letter such as C3 A9 comes out as two characters. Unlike NewStringUTF, it does not need
// valid modified UTF-8.
jstring ascii2String(JNIEnv* env, const uint8_t* bytes, int count)
{
    if (bytes == nullptr || count < 0) return nullptr;
    std::vector<uint16_t> units((size_t)count);
    for (int i = 0; i < count; ++i) units[(size_t)i] = bytes[i];
    return Unicode2String(env, units.data(), count);
}

// ---- Java-calling functions ----

extern "C" {

// Clears every ID before looking any up, so none is left over from an earlier object. The search
// stops at the first method that is missing: the entries before it work, while it and those after
// it stay null and CallJava skips them.
EXPORT int getFieldIDs(JNIEnv* env)
{
    for (Method& m : gMethods) m.id = nullptr;
    if (env == nullptr || gClassObj == nullptr) return 0;
    jclass cls = env->GetObjectClass(gClassObj);
    for (Method& m : gMethods) {
        m.id = env->GetMethodID(cls, m.name, m.sig);
        if (m.id == nullptr) {
            // A failed lookup leaves an exception pending, and it has to be cleared before further
            // JNI calls are made.
            env->ExceptionClear();
            Debug_Trace(4, "%s", m.missing);
            env->DeleteLocalRef(cls);
            return 0;
        }
    }
    env->DeleteLocalRef(cls);
    return 1;
}

EXPORT void ChannelStartedCallback(int channel, int result) { CallJava(M_CHANNEL_STARTED, (jint)channel, (jint)result); }
EXPORT void ScanProgressCallback(int frequency, int found) { CallJava(M_SCAN_PROGRESS, (jint)frequency, (jint)found); }
EXPORT void UpdateServiceListCallback(int channel, int networkId, int transportStreamId, int serviceId)
{
    CallJava(M_UPDATE_SERVICE_LIST, (jint)channel, (jint)networkId, (jint)transportStreamId, (jint)serviceId);
}
EXPORT void StreamChangedCallback(void) { CallJava(M_STREAM_CHANGED); }
EXPORT void AvailableAudioLanguageCountCallback(int count) { CallJava(M_AUDIO_COUNT, (jint)count); }
EXPORT void EpgCallback(int state) { CallJava(M_EPG_UPDATE, (jint)state); }
EXPORT void ParentalRatingCallback(int value) { CallJava(M_PARENTAL_RATING, (jint)value); }
EXPORT void TotReceivedCallback(int year, int month, int day, int hour, int minute, int second)
{
    CallJava(M_TOT, (jint)year, (jint)month, (jint)day, (jint)hour, (jint)minute, (jint)second);
}
EXPORT void DeviceInitCallback(int result) { CallJava(M_DEVICE_INIT, (jint)result); }

// Sends the area codes as a Java array along with their count. Without a JNI environment the
// message is dropped, since no array could be built.
EXPORT void EwsReceivedCallback(int kind, const int* codes, int count)
{
    JNIEnv* env = Env();
    if (env == nullptr) return;
    jintArray a = IntArray(env, codes, count);
    CallJava(M_EWS, (jint)kind, a, (jint)count);
    // An attached native thread does not return to Java after each callback, so its local
    // references are not freed by themselves. Without this they would pile up until the thread is
    // detached.
    if (a) env->DeleteLocalRef(a);
}

// Shares onDsmccCallback with the completion report below. The null path is what tells Java that
// this is only a version change.
EXPORT void DsmccVersionChangedCallback(int aitVersion) { CallJava(M_DSMCC, (jint)aitVersion, (jstring) nullptr); }

// Reports a finished carousel as (version, path). The middle argument is ignored, and a null path
// would look to Java like a version change.
EXPORT void DsmccCompletedCallback(const char* path, int, int version)
{
    JNIEnv* env = Env();
    if (env == nullptr) return;
    jstring s = path ? ascii2String(env, reinterpret_cast<const uint8_t*>(path), (int)strlen(path)) : nullptr;
    CallJava(M_DSMCC, (jint)version, s);
    if (s) env->DeleteLocalRef(s);
}

EXPORT void DsmccProgressCallback(int percent) { CallJava(M_DSMCC_PROGRESS, (jint)percent); }

EXPORT void DsmccFileCompleteCallback(const char* path, int value)
{
    JNIEnv* env = Env();
    if (env == nullptr) return;
    jstring s = path ? ascii2String(env, reinterpret_cast<const uint8_t*>(path), (int)strlen(path)) : nullptr;
    CallJava(M_DSMCC_FILE_COMPLETE, (jint)value, s);
    if (s) env->DeleteLocalRef(s);
}

EXPORT void DsmccDataEventChangedCallback(int a, int b, int c) { CallJava(M_DSMCC_DATA_EVENT, (jint)a, (jint)b, (jint)c); }

EXPORT void DsmccAffiliationIDCallback(const int* ids, int count)
{
    JNIEnv* env = Env();
    if (env == nullptr) return;
    jintArray a = IntArray(env, ids, count);
    CallJava(M_DSMCC_AFFILIATION, (jint)count, a);
    if (a) env->DeleteLocalRef(a);
}

EXPORT void DsmccFilesInfoCallback(int tag, int count, const int* ids)
{
    JNIEnv* env = Env();
    if (env == nullptr) return;
    jintArray a = IntArray(env, ids, count);
    CallJava(M_DSMCC_FILES_INFO, (jint)tag, (jint)count, a);
    if (a) env->DeleteLocalRef(a);
}

EXPORT void DsmccAuxiliaryInfoFuncCallback(int command, const uint16_t* text, int a, int b, int c)
{
    JNIEnv* env = Env();
    if (env == nullptr) return;
    jstring s = nullptr;
    if (text != nullptr) {
        // The text ends at the first zero or after 60 units, which is the most that
        // PG_DsmccAuxiliaryInfoFuncCallback supplies.
        int n = 0;
        while (n < 60 && text[n] != 0) n++;
        s = Unicode2String(env, text, n);
    }
    CallJava(M_DSMCC_AUXILIARY, (jint)command, s, (jint)a, (jint)b, (jint)c);
    if (s) env->DeleteLocalRef(s);
}

EXPORT void DsmccBMLEventMessageCallback(int a, int b, int c, int d, const char* text1, int length1, const char* text2,
                                         int length2)
{
    JNIEnv* env = Env();
    if (env == nullptr) return;
    // Turns one Shift-JIS text of given length into a Java string, using the caller's scratch
    // buffer. A null or empty text gives a null string.
    auto convert = [&](const char* text, int length, uint16_t* units) -> jstring {
        if (text == nullptr || length < 1) return nullptr;
        memset(units, 0, sizeof(uint16_t) * ROW2UNICODE_MAX_UNITS);
        // SJIS2Unicode writes strlen + 1 units: the copy is cut to what the buffer holds.
        std::vector<uint8_t> sjis(text, text + length);
        if (sjis.size() > ROW2UNICODE_MAX_UNITS - 1) sjis.resize(ROW2UNICODE_MAX_UNITS - 1);
        sjis.push_back(0);
        SJIS2Unicode(sjis.data(), units);
        int n = 0;
        while (n < 256 && units[n] != 0) n++;
        // Finding no terminator in 256 units makes the text empty instead of cutting it: 255 units
        // pass whole, 256 become an empty string. lowData2Unicode differs here and keeps the first
        // 256.
        if (n == 256) n = 0;
        return Unicode2String(env, units, n);
    };
    // Both strings are live until the call below has been made, and each is converted in its own
    // scratch buffer.
    jstring s1 = convert(text1, length1, unicodeArray1);
    jstring s2 = convert(text2, length2, unicodeArray2);
    CallJava(M_DSMCC_BML_EVENT, (jint)a, (jint)b, (jint)c, (jint)d, s1, s2);
    if (s1) env->DeleteLocalRef(s1);
    if (s2) env->DeleteLocalRef(s2);
}

// Detaching also frees the thread's local references. It belongs on a thread that Env attached,
// because a thread with Java frames on its stack must not be detached.
EXPORT void DetachCurrentThread(void)
{
    if (gJvm != nullptr) gJvm->DetachCurrentThread();
}

// ---- relays ----

EXPORT void PG_StartChannelCallback(uint32_t result, uint32_t channel, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint32_t)
{
    // The engine gives the result first and the channel second, and Java expects them the other
    // way round. The remaining arguments are dropped.
    Debug_Trace(1, "StartChannelCallback ch = %d,  StartServiceResult = %d ", (int)channel, (int)result);
    ChannelStartedCallback((int)channel, (int)result);
}

// Only traced: Java has no method for it. The same goes for PG_PmtChangedCallback.
EXPORT void PG_StopChannelCallback(void) { Debug_Trace(1, "StopChannelCallback / Call\n"); }

EXPORT void PG_StreamChangedCallback(void)
{
    Debug_Trace(1, "StreamChangedCallback / Call\n");
    StreamChangedCallback();
}

EXPORT void PG_DeviceInitCallback(uint32_t result)
{
    Debug_Trace(1, "PG_DeviceInitCallback / Call\n");
    DeviceInitCallback((int)result);
}

EXPORT void PG_AvailableAudioLanguageCountCallback(uint32_t count)
{
    Debug_Trace(1, "AvailableAudioLanguageCallback : _availableAudioLanguage count = %d", (int)count);
    AvailableAudioLanguageCountCallback((int)count);
}

EXPORT void PG_PmtChangedCallback(void) { Debug_Trace(1, "PG_PmtChangedCallback / Call\n"); }

EXPORT void PG_TotReceivedCallback(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                                   uint32_t second)
{
    TotReceivedCallback((int)year, (int)month, (int)day, (int)hour, (int)minute, (int)second);
}

// Java receives only the first of the three values.
EXPORT void PG_ParentalRatingCallback(uint32_t first, uint32_t, uint32_t) { ParentalRatingCallback((int)first); }

// Slot 3 carries (state, value): the watched rating for state 0, the monitor's state otherwise.
EXPORT void PG_ParentalRatingStateCallback(uint32_t state, uint32_t value)
{
    // With state 0 and value 12 Java receives 12, while with state 2 it receives 2 and the value
    // is dropped. Both arrive through the same Java method, as a single number.
    ParentalRatingCallback(state == 0 ? (int)value : (int)state);
}

EXPORT void PG_getParentalRatingCallback(uint32_t state, uint32_t value)
{
    // Any state other than 0 carries no rating for Java and is dropped.
    if (state == 0) ParentalRatingCallback((int)value);
}

EXPORT void PG_EpgStateCallback(uint32_t state, uint32_t) { EpgCallback((int)state); }

EXPORT void PG_UpdateServiceListCallback(uint32_t channel, uint32_t networkId, uint32_t transportStreamId,
                                         uint32_t serviceId)
{
    UpdateServiceListCallback((int)channel, (int)networkId, (int)transportStreamId, (int)serviceId);
}

EXPORT void PG_DsmccCompletedCallback(const char* path, uint32_t) { DsmccCompletedCallback(path, 0, changedVersion); }

EXPORT void PG_DsmccVersionChangedCallback(uint32_t aitVersion, uint32_t diiVersion)
{
    Debug_Trace(1, "DsmccVersionChangedCallback called _changedAitVersion = %d, _changedDiiVersion = %d",
                (int)aitVersion, (int)diiVersion);
    // Stored before Java is told, so a completion that follows is sent with the new version.
    changedVersion = (int)aitVersion;
    DsmccVersionChangedCallback((int)aitVersion);
}

EXPORT void PG_DsmccProgressCallback(uint32_t percent)
{
    Debug_Trace(1, "PG_DsmccProgressCallback called percent  = %d", (int)percent);
    DsmccProgressCallback((int)percent);
}

// Turns engine commands into those Java expects. Command 3 becomes 0 with no data. Command 1 is
// sent as 1 with the mark and, if it carries text, once more as 2 with the text at the same
// location. Other commands are ignored.
EXPORT void PG_DsmccAuxiliaryInfoFuncCallback(const DsmccAuxiliaryInfo* info)
{
    if (info == nullptr) return;
    if (info->command == 3) {
        DsmccAuxiliaryInfoFuncCallback(0, nullptr, 0, 0, 0);
    } else if (info->command == 1) {
        DsmccAuxiliaryInfoFuncCallback(1, nullptr, info->markNumber, (int)info->location1, (int)info->location2);
        if (info->textFlag == 2) {
            // Two bytes more than can be copied, so the text ends in zeros even when it is cut. A
            // length of 80 copies 60 bytes and leaves bytes 60 and 61 zero, which also ends a
            // two-byte character that was split.
            uint8_t sjis[62] = {0};
            uint32_t n = info->textLength < 60 ? info->textLength : 60;
            memcpy(sjis, info->text, n);
            uint16_t units[62] = {0};  // at most 60 units and the terminating zero
            SJIS2Unicode(sjis, units);
            DsmccAuxiliaryInfoFuncCallback(2, units, info->textNumber, (int)info->location1, (int)info->location2);
        }
    }
}

EXPORT void PG_DsmccEventMessageCallback(uint16_t group, uint8_t idHigh, uint8_t idLow, uint8_t dataEventId,
                                         const uint8_t* data1, uint32_t length1, const char* data2, uint32_t length2)
{
    // The data comes with a length and not with a promised terminator, so both parts are copied
    // before c_str is used. The copies last until the Java call has returned.
    std::string c1 = length1 && data1 ? std::string(reinterpret_cast<const char*>(data1), length1) : std::string();
    std::string c2 = length2 && data2 ? std::string(data2, length2) : std::string();
    // A zero length is passed on as a null pointer, so Java receives null for that part and not an
    // empty string.
    DsmccBMLEventMessageCallback(group, idHigh, idLow, dataEventId, length1 ? c1.c_str() : nullptr, (int)length1,
                                 length2 ? c2.c_str() : nullptr, (int)length2);
}

EXPORT void PG_DsmccFilesInfoCallback(const DsmccFilesInfo* info)
{
    if (info == nullptr) return;
    // The IDs are widened to int for the Java array. With no modules the vector is empty, and so
    // is the array.
    std::vector<int> ids(info->moduleCount);
    for (uint32_t i = 0; i < info->moduleCount; ++i) ids[i] = info->moduleId[i];
    DsmccFilesInfoCallback(info->componentTag, (int)info->moduleCount, ids.data());
}

EXPORT void PG_DsmccFileCompleteCallback(const char* path, uint32_t length)
{
    DsmccFileCompleteCallback(path, (int)length);
}

EXPORT void PG_DsmccAffiliationIDCallback(const uint8_t* bytes, uint32_t count)
{
    int table[100] = {0};
    // Java gets the reduced count, so the count and the array length agree: 130 bytes are reported
    // as 100 entries. Null bytes are reported as zeros.
    uint32_t n = count < 100 ? count : 100;  // the table's bound
    for (uint32_t i = 0; i < n && bytes; ++i) table[i] = bytes[i];
    DsmccAffiliationIDCallback(table, (int)n);
}

EXPORT void PG_DsmccDataEventChangedCallback(uint8_t a, uint16_t b, uint8_t c) { DsmccDataEventChangedCallback(a, b, c); }

// One entry in a warning's list of areas. The list ends at a null next and is only read here.
struct EwsAreaCode {
    EwsAreaCode* next;
    uint32_t code;
};
// One warning with its own list of areas. Records are chained as well, and PG_EwsReceived makes
// one Java call for each.
struct EwsRecord {
    EwsRecord* next;
    EwsAreaCode* areaCodes;
    uint32_t broadcastFlag;
    uint32_t kind;
};

EXPORT void PG_EwsReceived(const EwsRecord* records)
{
    for (const EwsRecord* r = records; r; r = r->next) {
        // Declared inside the loop, so each record starts from a cleared table and no codes carry
        // over from the one before.
        int table[255] = {0};
        Debug_Trace(1, "%s", r->kind ? "QE_EWS_TIDALWAVE" : "QE_EWS_EARTHQUAKE");
        int n = 0;
        for (const EwsAreaCode* c = r->areaCodes; c && n < 255; c = c->next) {  // the table's bound
            // An unknown code is only traced. It still goes into the table and reaches Java.
            if (c->code > 52) Debug_Trace(1, "localCode : QE_EWS_UNKNOWN");
            table[n++] = (int)c->code;
        }
        // Whether the warning is real or a test is only traced. Java receives the kind, the codes
        // and their count, but not this flag.
        Debug_Trace(1, "%s", r->broadcastFlag ? "QE_EWS_REAL_BROADCASTING" : "QE_EWS_TEST_BROADCASTING");
        EwsReceivedCallback((int)r->kind, table, n);
    }
}

// Receives the scan's reports from the engine. Kind 0 ends the scan and reaches Java as frequency
// 0, found 0. Kind 1 reports one frequency. Other kinds are ignored.
EXPORT void ServiceDiscoveryProgressCallback(uint32_t kind, uint32_t frequency, uint32_t found, uintptr_t)
{
    if (kind == 0) {
        // Cancelled before Java hears of the end, so the watchdog cannot force a next frequency on
        // a scan that is complete.
        ScanWatchdog_Cancel();
        Debug_Trace(1, "@@QE_SERVICE_DISCOVERY_COMPLETE\n");
        ScanProgressCallback(0, 0);
    } else if (kind == 1) {
        // Each report starts the period afresh, so the watchdog fires only when the scan has been
        // silent for the whole period, not because the scan as a whole takes long.
        ScanWatchdog_Arm(SCAN_WATCHDOG_SECONDS);
        Debug_Trace(1, "@@QE_SERVICE_DISCOVERY_PROGRESS / Freq %d, Lock %d\n", (int)frequency, (int)found);
        ScanProgressCallback((int)frequency, (int)found);
    }
}

}  // extern "C"

// ---- host wrappers ----

namespace {

int InitializeDevice()
{
    g_signalQualityOption[0] = 0;
    g_signalQualityOption[1] = 0;
    g_signalQualityOption[2] = 1000;
    if (Tansy_InitializeDevice(g_signalQualityOption)) return 1;
    Debug_Trace(4, "Tansy_InitializeDevice Fail !!!!!\n");
    return 0;
}

// Tries to close the device and, if that fails, stops captions, the carousel and the service
// before one more try. The results of the stops are ignored, since any of them may not have been
// running, and only the second try decides the answer.
int TerminateDevice()
{
    if (Tansy_TerminateDevice()) return 1;
    Debug_Trace(4, "TerminateDevice Fail!!!   Try to stop the all services of Tansy and retry Tansy_TerminateDevice().\n");
    Tansy_StopCaption();
    Tansy_StopDsmcc();
    Tansy_StopService();
    if (Tansy_TerminateDevice()) return 1;
    Debug_Trace(4, "TerminateDevice Fail!!!\n");
    return 0;
}

int StartServiceDiscovery(uint32_t start)
{
    // Clears what an earlier scan left, so fields not set below are zero.
    memset(&g_serviceDiscoveryOption, 0, sizeof g_serviceDiscoveryOption);
    g_serviceDiscoveryOption.startFrequency = start;
    // From a start of 473143, the two ends are 55 and 49 steps of 6000 away: 330000 / 6000 for a
    // nonzero region and 294000 / 6000 for region 0.
    g_serviceDiscoveryOption.endFrequency = g_nRegionSetting ? 803143 : 767143;
    g_serviceDiscoveryOption.step = 6000;
    g_serviceDiscoveryOption.listSelector = 0;
    g_serviceDiscoveryOption.mode = 1;
    g_serviceDiscoveryOption.progress = ServiceDiscoveryProgressCallback;
    g_serviceDiscoveryOption.user = 0;
    if (!Tansy_StartServiceDiscovery(&g_serviceDiscoveryOption)) {
        Debug_Trace(4, "Tansy StartServiceDiscovery Fail !!!!!\n");
        return 0;
    }
    // Where the phone arms alarm(15): a watchdog thread, since a JVM keeps no SIGALRM handler.
    ScanWatchdog_Arm(SCAN_WATCHDOG_SECONDS);
    return 1;
}

int StopServiceDiscovery()
{
    // The watchdog is silenced first, so that it cannot force a next frequency while the scan is
    // being stopped. The answer is 0 when the engine stopped the scan and 1 when it did not, and
    // stopScan hands it to Java unchanged.
    ScanWatchdog_Cancel();
    if (Tansy_ForceStopServiceDiscovery()) return 0;
    Debug_Trace(1, "Tansy_ForceStopServiceDiscovery Fail !!!!!\n");
    return 1;
}

// Reduces an engine result to the 1 or 0 that Java expects and traces the text on failure.
int Wrap(int r, int level, const char* text)
{
    if (r) return 1;
    Debug_Trace(level, "%s", text);
    return 0;
}

int StartService(jint channel, jint serviceId, jint originalNetworkId)
{
    if (Tansy_StartService((uint8_t)(channel & 0xFF), (uint32_t)serviceId, (uint32_t)originalNetworkId)) return 1;
    // A failed start may leave parts of the service running, so the service is stopped before the
    // failure is reported. The channel is cut to its low byte: 0x10D starts channel 13.
    Tansy_StopService();
    Debug_Trace(1, "Tansy_StartService Fail !!!!!\n");
    return 0;
}

int StopService() { return Wrap(Tansy_StopService(), 1, "Tansy_StopService Fail\n"); }

int StopCaption() { return Wrap(Tansy_StopCaption(), 4, "Tansy_StopCaption Fail\n"); }

// The tuner service's answer; none without the service.
int GetFrameBuffer(char* buffer, int32_t size)
{
    sp<ITansyService> service = CheckTunerService();
    return service != nullptr ? service->getFrameBuffer(buffer, size) : 0;
}

// No native uses it.
[[maybe_unused]] char* GetProgramId(uint32_t kind) { return Tansy_GetProgramId(kind & 0xFF); }

// Fills the engine's tables, installs the host's module slots and only then initializes the
// engine, so that the callbacks are in place from its first step. Returns 0 with a trace when the
// engine refuses.
int InitializeTansy(int region)
{
    Debug_Trace(1, "%s", Tansy_GetVersion(0));
    Debug_Trace(1, "%s", Tansy_GetVersion(1));
    memset(&g_tansyInitInfo, 0, sizeof g_tansyInitInfo);
    // The data link is settled here for the whole run, so a later change of file mode waits for
    // the next init.
    if (gIsFileMode == 1)
        DataLink_Simulator_Regist(&g_tansyInitInfo.dataLink);
    else
        DataLink_Device_Regist(&g_tansyInitInfo.dataLink);
    OsDriver_Local_Regist(&g_tansyInitInfo.osDriver);

    // Cleared first, so that a slot without a handler here is null and not left over from an
    // earlier run. The other tables are cleared for the same reason.
    memset(&g_mediaDataInterface, 0, sizeof g_mediaDataInterface);
    g_mediaDataInterface.VideoInit = VideoInitCallback;
    g_mediaDataInterface.AudioInit = AudioInitCallback;
    g_mediaDataInterface.VideoFrame = VideoFrameReceivedCallback;
    g_mediaDataInterface.AudioFrame = AudioFrameReceivedCallback;
    g_mediaDataInterface.CaptionFrame = CaptionFrameReceivedCallback;
    memset(&g_channelInterface, 0, sizeof g_channelInterface);
    g_channelInterface.ChannelStarted = PG_StartChannelCallback;
    g_channelInterface.ChannelStopped = PG_StopChannelCallback;
    g_channelInterface.StreamChanged = PG_StreamChangedCallback;
    g_channelInterface.DeviceInit = PG_DeviceInitCallback;
    memset(&g_epgInterface, 0, sizeof g_epgInterface);
    g_epgInterface.TotReceived = PG_TotReceivedCallback;
    g_epgInterface.ParentalRating = PG_ParentalRatingCallback;
    g_epgInterface.ParentalRatingState = PG_ParentalRatingStateCallback;
    g_epgInterface.EpgState = PG_EpgStateCallback;
    g_epgInterface.ServiceListUpdate = PG_UpdateServiceListCallback;
    memset(&g_interactiveInterface, 0, sizeof g_interactiveInterface);
    g_interactiveInterface.CarouselCompleted = PG_DsmccCompletedCallback;
    g_interactiveInterface.CarouselVersionChanged = PG_DsmccVersionChangedCallback;
    g_interactiveInterface.Progress = PG_DsmccProgressCallback;

    // The engine's host slots: the data callback, the engine thread's detach and the watchdog's
    // forced next frequency.
    TansyModules modules;
    // Fills the table with the engine's own modules. The three host slots have to be set after it,
    // or they could be overwritten.
    TansyModules_Regist(&modules);
    modules.DataReceivedCallback = Tansy_DataReceivedCallback;
    modules.DetachCurrentThread = DetachCurrentThread;
    // This is what the watchdog calls when a scan has been silent for too long, and it makes the
    // scan move on.
    modules.ForceNextFrequency = Tansy_ForceNextFrequency;
    TansyBase_SetModules(&modules);

    if (!Tansy_InitializeTansy(&g_tansyInitInfo, &g_mediaDataInterface, &g_channelInterface, &g_epgInterface,
                               &g_interactiveInterface)) {
        Debug_Trace(4, "Tansy_InitializeTansy Fail !!!!!\n");
        return 0;
    }
    // Done only after the engine has started. The region is narrowed to a byte here, while
    // g_nRegionSetting keeps the full value.
    Tansy_SetRegion((uint8_t)region);
    Tansy_SwitchOnModuleTrace(2, 1);
    return 1;
}

int TerminateTansy()
{
    if (Tansy_TerminateTansy()) return 1;
    Debug_Trace(1, "Tansy_TerminateTansy Fail !!!!!\\n");
    return 0;
}

// Undoes a failed start, so that a retry starts again rather than answering "Already Initialize.".
void UndoStart(JNIEnv* env)
{
    if (gClassObj != nullptr) env->DeleteGlobalRef(gClassObj);
    // Must go back to null, because init takes a set object as proof that the engine is already
    // running.
    gClassObj = nullptr;
}

// The field IDs of a list's class, looked up for its first element only: the list natives set
// the same fields in the same order on every element, and a lookup per field and element costs
// more than reading the whole list from the engine.
class Fields {
public:
    // Keeps the environment and the class reference without owning them, so an instance must stay
    // on its thread and go out of use before the class reference is deleted.
    Fields(JNIEnv* env, jclass cls) : mEnv(env), mCls(cls) {}
    // Goes back to the first cached field. Without this call the second element would look up
    // every name again and add it to the list a second time.
    void nextElement() { mAt = 0; }
    jfieldID id(const char* name, const char* sig)
    {
        // A hit needs the same name at the same position. A different order only costs a new
        // lookup, which replaces the entry. The signature is not compared, so a field must be
        // asked for with the same type each time.
        if (mAt < mIds.size() && strcmp(mIds[mAt].name, name) == 0) return mIds[mAt++].id;
        jfieldID f = mEnv->GetFieldID(mCls, name, sig);
        if (f == nullptr) {
            // Clears the pending exception of the failed lookup, so that the caller can go on to
            // release its references.
            mEnv->ExceptionClear();
            Debug_Trace(4, "%s is NULL", name);
            return nullptr;
        }
        if (mAt < mIds.size()) mIds[mAt] = {name, f};
        else mIds.push_back({name, f});
        mAt++;
        return f;
    }

private:
    struct Entry {
        // Only the pointer is kept, so names must outlive the object, as the string literals
        // passed here do.
        const char* name;
        jfieldID id;
    };
    JNIEnv* mEnv;
    jclass mCls;
    std::vector<Entry> mIds;
    size_t mAt = 0;
};

// Sets an int field through the cached IDs. False means that the class has no such field, which
// lets callers chain the setters with && and stop at the first one missing.
template <typename T>
bool SetInt(JNIEnv* env, jobject o, Fields& fields, const char* name, T value)
{
    jfieldID f = fields.id(name, "I");
    if (f == nullptr) return false;
    env->SetIntField(o, f, (jint)value);
    return true;
}

// A null value is valid and sets the field to null, as happens for a name that is missing or
// empty.
bool SetString(JNIEnv* env, jobject o, Fields& fields, const char* name, jstring value)
{
    jfieldID f = fields.id(name, "Ljava/lang/String;");
    if (f == nullptr) return false;
    env->SetObjectField(o, f, value);
    return true;
}

// The uncached variant, for an object that is built once per call. It looks the field up every
// time, so lists should use the one with Fields.
template <typename T>
bool SetInt(JNIEnv* env, jobject o, jclass cls, const char* name, T value)
{
    jfieldID f = env->GetFieldID(cls, name, "I");
    if (f == nullptr) {
        env->ExceptionClear();
        Debug_Trace(4, "%s is NULL", name);
        return false;
    }
    env->SetIntField(o, f, (jint)value);
    return true;
}

bool SetDouble(JNIEnv* env, jobject o, jclass cls, const char* name, double value)
{
    jfieldID f = env->GetFieldID(cls, name, "D");
    if (f == nullptr) {
        env->ExceptionClear();
        Debug_Trace(4, "%s is NULL", name);
        return false;
    }
    env->SetDoubleField(o, f, value);
    return true;
}

// Decodes a name or description into a Java string. Missing text and text that decodes to nothing
// both give null, so Java never sees an empty string from here.
jstring BroadcastText(JNIEnv* env, const char* text, uint32_t length)
{
    if (text == nullptr) return nullptr;
    // Has to hold the 256 units that lowData2Unicode may write.
    uint16_t units[256];
    int n = lowData2Unicode(reinterpret_cast<const uint8_t*>(text), length, units);
    return n > 0 ? Unicode2String(env, units, n) : nullptr;
}

}  // namespace

// ---- natives ----

#define NATIVE(ret, name, ...) JNI_API JNICALL ret Java_com_kiv_mtv_isdbt_Tansy_native_1##name(JNIEnv* env, jobject thiz, ##__VA_ARGS__)

// Starts the engine, then the event thread, then the data source, so that data finds a consumer
// when it arrives. A failure in one of these steps undoes the earlier ones in reverse order. While
// an object is held, a further call answers 1 without starting anything, even for another Java
// object. In the exported name, _1 is the JNI escape for the underscore in native_init.
NATIVE(jint, init, jint region)
{
    Debug_Trace(1, "init Call");
    if (gClassObj != nullptr) {
        Debug_Trace(1, "Already Initialize.");
        return 1;
    }
    // thiz is valid only during this call and on this thread, while the relays need the object
    // later and from other threads.
    gClassObj = env->NewGlobalRef(thiz);
    env->GetJavaVM(&gJvm);
    g_nRegionSetting = region;
    if (!InitializeTansy(region)) {
        Debug_Trace(1, "InitializeTansy failed.");
        UndoStart(env);
        return 0;
    }
    int result = InitializeEventThread();
    if (!result) {
        Debug_Trace(1, "InitializeEventThread failed.");
        TerminateTansy();
        UndoStart(env);
        return 0;
    }
    if (gIsFileMode == 1) {
        if (!InitializeTsFileDataThread()) {
            Debug_Trace(1, "InitializeTsDataThread FAIL");
            // The event thread is stopped before the engine whose queue it works on.
            TerminateEventThread();
            TerminateTansy();
            UndoStart(env);
            return 0;
        }
    } else {
        result = DataLink_TS_POLL_Initialize();
        if (!result) {
            Debug_Trace(1, "Initialize TS Poll Thread failed.");
            TerminateEventThread();
            TerminateTansy();
            UndoStart(env);
            return 0;
        }
    }
    // The threads already run at this point. A callback that arrives before its ID is known is
    // skipped by CallJava. The result is ignored, so a class that lacks a method does not fail the
    // start.
    getFieldIDs(env);
    // As on the phone, the start waits for the tuner service.
    sp<ITansyService> service = android::TansyService::getTansyService();
    if (service == nullptr) {
        Debug_Trace(1, "TansyService is null.");
        return 0;
    }
    // The global strong reference keeps the listener alive after this call returns.
    ipcListener = new android::TansyServiceClient;
    service->setListener(ipcListener);
    return result;
}

// Stops in the order that data flows: first the source, so nothing new arrives, then the thread
// that runs the events, then the engine. An answer of 0 means only that the tuner service was not
// found; the engine has been stopped by then all the same.
NATIVE(jint, term)
{
    Debug_Trace(1, "term Call");
    if (gIsFileMode == 1)
        TerminateTsFileDataThread();
    else
        DataLink_TS_POLL_terminate();
    TerminateEventThread();
    TerminateTansy();
    ScanWatchdog_Cancel();
    // Released only after the engine is down, because terminating it can still run relays on this
    // thread, and they need the object.
    if (gClassObj != nullptr) env->DeleteGlobalRef(gClassObj);
    gClassObj = nullptr;
    // A lookup that does not wait: a tuner host that is gone must not hang the stop.
    sp<ITansyService> service = CheckTunerService();
    if (service == nullptr) {
        Debug_Trace(1, "TansyService is null.");
        return 0;
    }
    // Takes the listener registered by init back, so the service stops calling into this process.
    service->setListener(nullptr);
    return 1;
}

NATIVE(jint, setFileMode, jint flag)
{
    Debug_Trace(1, "setFileMode %s", flag ? "enabled" : "disabled");
    // Reduced to 0 or 1 because the checks elsewhere compare with exactly 1. A flag of 2 is stored
    // as 1.
    gIsFileMode = flag ? 1 : 0;
    return 1;
}

NATIVE(jint, initializeDevice)
{
    Debug_Trace(1, "initializeDevice Call");
    int r = InitializeDevice();
    if (!r) Debug_Trace(1, "InitializeDevice failed.");
    return r;
}

NATIVE(jint, terminateDevice)
{
    Debug_Trace(1, "terminateDevice Call");
    return TerminateDevice();
}

NATIVE(jint, startScan, jint start)
{
    Debug_Trace(1, "startScan Call");
    int r = StartServiceDiscovery((uint32_t)start);
    if (!r) Debug_Trace(1, "ScanStart FAIL !!!!");
    return r;
}

NATIVE(jint, stopScan)
{
    Debug_Trace(1, "stopScan Call");
    return StopServiceDiscovery();
}

// Copies the engine's service list into an array of ChannelList objects. If either argument is 0,
// both are replaced: channel 0 with service 1024 asks for 255 and 0xFFFF. The answer is a complete
// array or null, never a partly filled one.
NATIVE(jobjectArray, getServiceList, jint channel, jint serviceId)
{
    Debug_Trace(1, "getServiceList Call.");
    QZServiceList* list = channel == 0 || serviceId == 0
                              ? Tansy_GetServiceList_ChNum(255, 0xFFFF)
                              : Tansy_GetServiceList_ChNum((uint8_t)(channel & 0xFF), (uint16_t)serviceId);
    if (list == nullptr) {
        Debug_Trace(3, "Tansy_GetServiceList is NULL");
        return nullptr;
    }
    int count = 0;
    // Counted in a pass of its own, because a Java array has its size fixed when it is created.
    for (QZServiceList* n = list; n; n = n->next) count++;
    jobjectArray result = nullptr;
    jclass cls = env->FindClass("com/kiv/mtv/isdbt/ChannelList");
    if (cls == nullptr) {
        env->ExceptionClear();
        Debug_Trace(4, "cls is NULL");
    } else if ((result = env->NewObjectArray(count, cls, nullptr)) == nullptr) {
        Debug_Trace(4, "NewObjectArray is NULL");
    } else {
        Fields fields(env, cls);
        int i = 0;
        for (QZServiceList* n = list; n && result; n = n->next, ++i) {
            fields.nextElement();
            // AllocObject runs no constructor, so fields not set below hold Java's default values
            // whatever the class declares.
            jobject o = env->AllocObject(cls);
            if (o == nullptr) {
                result = nullptr;
                break;
            }
            jstring name = BroadcastText(env, n->serviceName.string, n->serviceName.length);
            bool ok = SetString(env, o, fields, "serviceName", name) && SetInt(env, o, fields, "networkID", n->networkId) &&
                      SetInt(env, o, fields, "transportStreamID", n->transport_stream_id) &&
                      SetInt(env, o, fields, "serviceID", n->service_id) &&
                      SetInt(env, o, fields, "channelNumber", n->channel) &&
                      SetInt(env, o, fields, "remoteControlKeyId", n->remote_control_key_id) &&
                      SetInt(env, o, fields, "atvStandard", -1);
            // An element is stored only when all its fields were set. A single missing field drops
            // the whole result, which also ends the loop.
            if (ok) env->SetObjectArrayElement(result, i, o);
            if (name) env->DeleteLocalRef(name);
            env->DeleteLocalRef(o);  // per element: a long list must not outgrow the local frame
            if (!ok) result = nullptr;
        }
    }
    if (cls) env->DeleteLocalRef(cls);
    Tansy_ClearServiceList(list);  // freed on every path
    return result;
}

// Works like getServiceList, but passes channel and service on without special treatment of 0.
// They are cut to 8 and 16 bits.
NATIVE(jobjectArray, getEventList, jint channel, jint serviceId)
{
    Debug_Trace(1, "getEventList Call");
    QZEventList* list = Tansy_GetEventList_ChNum((uint8_t)(channel & 0xFF), (uint16_t)serviceId);
    if (list == nullptr) {
        Debug_Trace(1, "Tansy_GetEventList is NULL");
        return nullptr;
    }
    int count = 0;
    for (QZEventList* n = list; n; n = n->next) count++;
    jobjectArray result = nullptr;
    jclass cls = env->FindClass("com/kiv/mtv/isdbt/ProgramList");
    if (cls == nullptr) {
        env->ExceptionClear();
    } else if ((result = env->NewObjectArray(count, cls, nullptr)) == nullptr) {
        Debug_Trace(4, "NewObjectArray is NULL");
    } else {
        Fields fields(env, cls);
        int i = 0;
        for (QZEventList* n = list; n && result; n = n->next, ++i) {
            fields.nextElement();
            jobject o = env->AllocObject(cls);
            if (o == nullptr) {
                result = nullptr;
                break;
            }
            jstring name = BroadcastText(env, n->eventName.string, n->eventName.length);
            jstring text = BroadcastText(env, n->eventDescription.string, n->eventDescription.length);
            // A programme without rating information is reported as 0, so Java cannot tell it from
            // one rated 0.
            int rating = n->parentalRatingInfo ? n->parentalRatingInfo->rating : 0;
            bool ok = SetInt(env, o, fields, "parentalRating", rating) && SetString(env, o, fields, "eventName", name) &&
                      SetString(env, o, fields, "eventDescription", text) &&
                      SetInt(env, o, fields, "networkID", n->networkId) &&
                      SetInt(env, o, fields, "transportStreamID", n->transport_stream_id) &&
                      SetInt(env, o, fields, "serviceID", n->service_id) && SetInt(env, o, fields, "eventID", n->event_id) &&
                      SetInt(env, o, fields, "channelNumber", n->channel) &&
                      SetInt(env, o, fields, "startTimeYear", n->startTime.year) &&
                      SetInt(env, o, fields, "startTimeMonth", n->startTime.month) &&
                      SetInt(env, o, fields, "startTimeDay", n->startTime.day) &&
                      SetInt(env, o, fields, "startTimeHour", n->startTime.hour) &&
                      SetInt(env, o, fields, "startTimeMinute", n->startTime.minute) &&
                      SetInt(env, o, fields, "startTimeSecond", n->startTime.second) &&
                      SetInt(env, o, fields, "durationYear", n->duration.year) &&
                      SetInt(env, o, fields, "durationMonth", n->duration.month) &&
                      SetInt(env, o, fields, "durationDay", n->duration.day) &&
                      SetInt(env, o, fields, "durationHour", n->duration.hour) &&
                      SetInt(env, o, fields, "durationMinute", n->duration.minute) &&
                      SetInt(env, o, fields, "durationSecond", n->duration.second);
            if (ok) env->SetObjectArrayElement(result, i, o);
            // Up to three local references per programme are released here, since a long list
            // would otherwise fill the table of local references before the native returns.
            if (name) env->DeleteLocalRef(name);
            if (text) env->DeleteLocalRef(text);
            env->DeleteLocalRef(o);
            if (!ok) result = nullptr;
        }
    }
    if (cls) env->DeleteLocalRef(cls);
    // The texts were copied into Java strings above, so nothing in the result refers to the list
    // when it is freed.
    Tansy_ClearEventList(list);
    return result;
}

// Answers 1 even when the engine refuses, and a refusal is only traced. The rating itself does not
// come from this call but through parentalRatingCallback. The service ID is cut to 16 bits, so
// 0x12345 asks for 0x2345.
NATIVE(jint, startGetParentalRating, jint channel, jint serviceId)
{
    Debug_Trace(1, "startGetParentalRating Call");
    Wrap(Tansy_StartGetParentRating((uint8_t)(channel & 0xFF), (uint32_t)serviceId & 0xFFFF), 1,
         "Tansy_StartGetParentRating Fail !!!!!\n");
    return 1;
}

NATIVE(jint, stopGetParentalRating)
{
    Debug_Trace(1, "stopGetParentalRating Call");
    Wrap(Tansy_StopGetParentRating(), 1, "Tansy_StopGetParentRating Fail !!!!!\n");
    return 1;
}

NATIVE(jint, startService, jint channel, jint serviceId, jint originalNetworkId)
{
    Debug_Trace(1, "startService Call");
    return StartService(channel, serviceId, originalNetworkId);
}

NATIVE(jint, stopService)
{
    Debug_Trace(1, "stopService Call");
    return StopService();
}

// Only the low byte of the index is used, so 0x101 selects 1. changeAudioLanguage does the same.
NATIVE(jint, startCaption, jint index)
{
    Debug_Trace(1, "startCaption Call");
    return Wrap(Tansy_StartCaption((uint32_t)index & 0xFF), 4, "Tansy_StartCaption Fail\n");
}

NATIVE(jint, stopCaption)
{
    Debug_Trace(1, "stopCaption Call");
    return StopCaption();
}

NATIVE(jint, changeAudioLanguage, jint index)
{
    Debug_Trace(1, "changeAudioLanguage Call");
    return Wrap(Tansy_ChangeAudioLanguage((uint32_t)index & 0xFF), 4, "Tansy_ChangeAudioLanguage Fail\n");
}

NATIVE(jint, getSignalQuality)
{
    Debug_Trace(1, "getSignalQuality Call");
    int signal = gIsFileMode == 1 ? DataLink_Simulator_GetSignalQuality() : DataLink_Device_GetSignalQuality();
    Debug_Trace(1, "getSignalQuality signal = %d\n", signal);
    return signal;
}

// In file mode this gives the same value as getSignalQuality, because the simulator has one source
// for both. Only the device has a separate reading.
NATIVE(jint, getSignalQualityISR)
{
    Debug_Trace(1, "getSignalQuality_ISR Call");
    int signal = gIsFileMode == 1 ? DataLink_Simulator_GetSignalQuality() : DataLink_Device_GetSignalQuality_ISR();
    Debug_Trace(1, "getSignalQuality_ISR signal = %d\n", signal);
    return signal;
}

NATIVE(jobject, getDetailSignalQuality)
{
    // The device fills raw bytes that are then read as an IsdbtSignalInfo, so that structure must
    // fit into 512 bytes. Zeroing makes fields the device leaves out read as 0.
    uint8_t record[512] = {0};
    if (DataLink_Device_GetDetailSignalQuality(record) != 1) return nullptr;
    const IsdbtSignalInfo* info = reinterpret_cast<const IsdbtSignalInfo*>(record);
    jclass cls = env->FindClass("com/kiv/mtv/isdbt/SignalInfo");
    if (cls == nullptr) {
        env->ExceptionClear();
        Debug_Trace(4, "cls is NULL");
        return nullptr;
    }
    jobject o = env->AllocObject(cls);
    // The && chain stops at the first failure, and the object is then released and null returned,
    // so Java does not see half-filled values.
    bool ok = o != nullptr && SetInt(env, o, cls, "lock", info->master.lock) &&
              SetDouble(env, o, cls, "dsnr", info->master.dsnr) &&
              SetDouble(env, o, cls, "dberinst", info->master.dberinst) &&
              SetDouble(env, o, cls, "dperinst", info->master.dperinst) &&
              SetInt(env, o, cls, "dagc", info->master.dagc) && SetDouble(env, o, cls, "rssi", info->master.rssi);
    env->DeleteLocalRef(cls);
    if (!ok) {
        if (o) env->DeleteLocalRef(o);
        return nullptr;
    }
    return o;
}

NATIVE(jint, startDsmcc, jstring directory)
{
    Debug_Trace(1, "startDsmcc Call");
    std::string copy = CopyString(env, directory);
    // The length is in bytes without the terminator, so "/data/carousel" is passed with 14. The
    // copy lives only until this call returns.
    return Wrap(Tansy_StartDsmcc(copy.c_str(), (uint32_t)copy.size()), 4, "Tansy_StartDSMCC Fail!!!!!\n");
}

NATIVE(jint, stopDsmcc)
{
    Debug_Trace(1, "stopDsmcc Call");
    return Wrap(Tansy_StopDsmcc(), 1, "Tansy_StopDsmcc Fail!!!!!\n");
}

NATIVE(jint, detectComponent, jstring tag)
{
    Debug_Trace(1, "detectComponent Call");
    std::string copy = CopyString(env, tag);
    // Only an answer of exactly 1 counts as detected. Any other value is reported as 0.
    return Tansy_DetectComponent(copy.c_str()) == 1 ? 1 : 0;
}

NATIVE(jint, startDump, jstring text)
{
    Debug_Trace(1, "startDump Call");
    std::string copy = CopyString(env, text);
    return 0;
}

NATIVE(jint, stopDump)
{
    Debug_Trace(1, "stopDump Call");
    return 1;
}

NATIVE(jint, getFrameBuffer, jstring path)
{
    Debug_Trace(1, "getFrameBuffer Call");
    std::string p = CopyString(env, path);
    std::vector<char> buffer(51200, 0);  // zeroed: nothing of the heap reaches the file
    // The file is created or emptied before the service is asked, so when no frame comes back an
    // empty file remains and not an older picture.
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
        Debug_Trace(1, "vezaziru com getFrameBuffer file open error\n");
        return 1;
    }
    int n = GetFrameBuffer(buffer.data(), (int32_t)buffer.size());
    // An answer of 1 stands for the whole buffer, and a larger one is a byte count limited to the
    // buffer. So 1 writes 51200 bytes, 300 writes 300 and 60000 writes 51200, while 0 or less
    // writes nothing.
    size_t write_n = n == 1 ? buffer.size() : n > 1 ? (size_t)std::min(n, (int)buffer.size()) : 0;
    if (write_n > 0 && write(fd, buffer.data(), write_n) < 0) Debug_Trace(1, "getFrameBuffer write failed");
    close(fd);
    return 1;
}

NATIVE(jint, isStartedPlayback)
{
    Debug_Trace(1, "isStartedPlayback Call");
    return 0;
}
NATIVE(jint, DeleteFile, jstring)
{
    Debug_Trace(1, "DeleteFile Call");
    return 0;
}
NATIVE(jint, DeleteAllFiles)
{
    Debug_Trace(1, "DeleteAllFiles Call");
    return 0;
}
NATIVE(jint, setRecordedTitle, jstring)
{
    Debug_Trace(1, "setRecordedTitle Call");
    return 0;
}
NATIVE(jstring, getProgramID, jint)
{
    Debug_Trace(1, "getProgramID Call");
    return nullptr;
}
NATIVE(jobjectArray, getFileList) { return nullptr; }
NATIVE(jlong, epgGetEventStartTime, jstring)
{
    Debug_Trace(1, "epgGetEventStartTime Call");
    return 0;
}

NATIVE(jlong, epgGetEventDuration, jstring ref)
{
    Debug_Trace(1, "epgGetEventDuration Call");
    std::string copy = CopyString(env, ref);
    // Narrowing to a signed 32-bit value first keeps a negative answer negative: all bits set
    // becomes -1 and not 4294967295.
    return (jlong)(int32_t)Tansy_EpgGetEventDuration(copy.c_str());
}

NATIVE(jint, getProgramRelativeTime) { return Tansy_GetProgramRelativeTime(); }

NATIVE(jint, notifyPAVIXState, jint state)
{
    Debug_Trace(1, "notifyPAVIXState Call");
    // Only stores the state for code that reads the global, and answers 1 for any value.
    g_PavixState = state;
    return 1;
}
