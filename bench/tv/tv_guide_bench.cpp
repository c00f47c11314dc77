// The TV application's guide read: native_getEventList called on a JVM's Tansy object over a
// programme guide of 256 services with 8 events each, beside the engine's C reader alone
// (Tansy_GetEventList_ChNum and Tansy_ClearEventList) over the same guide in the same process.
// Both read the whole guide in one call (channel 255) and service by service (256 calls).
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Tansy/Tansy.h"
#include "Tansy/TansyModuleWiring.h"
#include "base/TansyModules.h"
#include "bench_ratio.h"
#include "containers/LinearListMap.h"
#include "epg/EPGManager.h"
#include "os/OSDriver.h"

// JNI spells an underscore inside a Java name as _1, so this symbol stands for
// native_getEventList. It is declared here because StartJvm needs its address for RegisterNatives.
extern "C" JNIEXPORT jobjectArray JNICALL Java_com_kiv_mtv_isdbt_Tansy_native_1getEventList(JNIEnv*, jobject, jint,
                                                                                            jint);

namespace {

const int kServices = 256, kEvents = 8;
// These ids are the keys FillGuide uses to find its network and transport again after adding them.
const uint16_t kOnid = 0x7FE1, kTsid = 0x7FE1;
const uint8_t kChannel = 20;

JavaVM* gVm;
// A JNIEnv belongs to the thread that created the VM, so JavaRead has to run on the main thread.
JNIEnv* gEnv;
jobject gTansy;
jmethodID gGetEventList;

// The extra zeroed byte ends the string, while the length fields in the guide count the text
// without it. The memory comes from the engine's allocator, so the OS driver must be registered
// before this is called.
char* Copy(const std::string& s)
{
    auto* p = static_cast<char*>(OsDriver_AllocZero((uint32_t)s.size() + 1));
    memcpy(p, s.data(), s.size());
    return p;
}

// The guide as the EIT handling leaves it: per service the present and following events
// (sections 0 and 1) and six more of the schedule, ARIB-coded texts (LS1: alphanumeric set).
bool FillGuide()
{
    EPGManager* epg = TansyBase_GetEpgManager();
    if (epg == nullptr || EPGManager_AddNetworkAndTransport(epg, kOnid, kTsid, 0) != 1) return false;
    auto* net = static_cast<EpgNetworkInfo*>(LinearListMap_Find(epg->epgNetworkList, kOnid));
    auto* ts = static_cast<EpgTransportInfo*>(LinearListMap_Find(net->transportInfoList, kTsid));
    // The transport may come without a service list, and the services below need one to be added
    // to.
    if (ts->serviceInfoList == nullptr) ts->serviceInfoList = LinearListMap_Create(EPGManager_ClearServiceList);
    for (int sid = 1; sid <= kServices; sid++) {
        auto* s = static_cast<EpgServiceInfo*>(OsDriver_AllocZero(sizeof(EpgServiceInfo)));
        s->service_id = (uint32_t)sid;
        s->channel = kChannel;
        std::string name = "\x0eTV " + std::to_string(sid);
        s->serviceName = Copy(name);
        s->serviceNameLength = (uint32_t)name.size();
        s->eventInfoList = LinearListMap_Create(EPGManager_ClearEventList);
        for (int e = 0; e < kEvents; e++) {
            auto* ev = static_cast<EpgEventInfo*>(OsDriver_AllocZero(sizeof(EpgEventInfo)));
            ev->event_id = (uint16_t)(0x100 + e);
            // Events 0 and 1 get sections 0 and 1, and events 2 to 7 get 3, 3, 4, 4, 5, 5. No
            // later event can therefore be taken for the present or following one in
            // Tansy_GetEventList_ChNum.
            ev->section_number = (uint8_t)(e < 2 ? e : 2 + e / 2);
            struct tm t = {};
            t.tm_year = 2026 - 1900;
            t.tm_mon = 11;
            t.tm_mday = 21;
            // The Unix day number plus 40587 is the Modified Julian Date. 21 December 2026 is day
            // 20808, which gives 61395 or 0xEFD3, stored high byte first.
            long mjd = (long)(timegm(&t) / 86400) + 40587;
            int hour = (9 + e) % 24;
            ev->start_time[0] = (uint8_t)(mjd >> 8);
            ev->start_time[1] = (uint8_t)mjd;
            // Hours are packed as BCD: event 0 starts at 09:30 with byte 0x09, event 7 at 16:30
            // with byte 0x16. The seconds byte stays zero from the allocation.
            ev->start_time[2] = (uint8_t)((hour / 10) << 4 | hour % 10);
            ev->start_time[3] = 0x30;
            // One hour in BCD, with zero minutes and seconds, so the events of a service follow
            // each other without a gap.
            ev->duration[0] = 0x01;
            std::string title = "\x0eNEWS " + std::to_string(sid) + "-" + std::to_string(e);
            std::string text = "\x0eEVENING NEWS AND WEATHER FOR THE REGION";
            ev->event_name_char = Copy(title);
            ev->event_name_length = (uint8_t)title.size();
            ev->text_char = Copy(text);
            ev->text_length = (uint8_t)text.size();
            memcpy(ev->ISO_639_language_code, "jpn", 4);
            auto* rating = static_cast<EpgParentalRatingInfo*>(OsDriver_AllocZero(sizeof(EpgParentalRatingInfo)));
            memcpy(rating->country_code, "JPN", 3);
            rating->rating = 1;
            ev->parentalRatingInfo = rating;
            if (LinearListMap_AddItem(s->eventInfoList, ev->event_id, ev) != 1) return false;
        }
        // The service id goes in the upper half of the key and the channel in the lower, so
        // service 1 on channel 20 has key 0x00010014 and no two services share one.
        if (LinearListMap_AddItem(ts->serviceInfoList, ((uint32_t)sid << 16) | kChannel, s) != 1) return false;
    }
    return true;
}

bool StartEngine()
{
    // The order matters: the driver is registered first because it is copied into the init info
    // below, and the guide is filled only after initialisation has returned 1, since it needs the
    // engine's EPG manager.
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    TansyModules m;
    TansyModules_Regist(&m);
    TansyBase_SetModules(&m);
    TansyInitInfo info = {};
    info.osDriver = *TansyBase_GetOSDriver();
    return Tansy_InitializeTansy(&info, nullptr, nullptr, nullptr, nullptr) == 1 && FillGuide();
}

// A JVM in this process with the engine class, its getEventList bound to the engine's native.
bool StartJvm(const char* classpath)
{
    // Kept in a local string because the option holds just a pointer to its characters, which must
    // stay valid until JNI_CreateJavaVM returns.
    std::string cp = std::string("-Djava.class.path=") + classpath;
    JavaVMOption options[2];
    options[0].optionString = const_cast<char*>(cp.c_str());
    options[1].optionString = const_cast<char*>("-Xrs");  // the VM leaves the process's signals alone
    JavaVMInitArgs args = {};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    if (JNI_CreateJavaVM(&gVm, reinterpret_cast<void**>(&gEnv), &args) != JNI_OK) return false;
    // A failed lookup leaves a Java exception pending, which main prints before it gives up.
    jclass cls = gEnv->FindClass("com/kiv/mtv/isdbt/Tansy");
    if (cls == nullptr) return false;
    JNINativeMethod method = {const_cast<char*>("native_getEventList"),
                              const_cast<char*>("(II)[Lcom/kiv/mtv/isdbt/ProgramList;"),
                              reinterpret_cast<void*>(&Java_com_kiv_mtv_isdbt_Tansy_native_1getEventList)};
    // Explicit binding lets the VM call the function linked into this program without searching a
    // loaded library for it.
    if (gEnv->RegisterNatives(cls, &method, 1) != 0) return false;
    gGetEventList = gEnv->GetMethodID(cls, "native_getEventList", "(II)[Lcom/kiv/mtv/isdbt/ProgramList;");
    jmethodID init = gEnv->GetMethodID(cls, "<init>", "()V");
    if (gGetEventList == nullptr || init == nullptr) return false;
    jobject o = gEnv->NewObject(cls, init);
    // A local reference would hold only for the current native frame; the global one can be kept
    // in gTansy for the whole run.
    gTansy = o ? gEnv->NewGlobalRef(o) : nullptr;
    return gTansy != nullptr && !gEnv->ExceptionCheck();
}

// One read through the JVM; the number of events it gave.
long JavaRead(int channel, int serviceId)
{
    auto a = static_cast<jobjectArray>(gEnv->CallObjectMethod(gTansy, gGetEventList, channel, serviceId));
    // A null array counts as no events, so the total check in Whole or PerService reports it as an
    // error.
    if (a == nullptr) return 0;
    long n = gEnv->GetArrayLength(a);
    // This thread does not return to Java between reads, so local references would pile up with
    // each iteration if they were not dropped here.
    gEnv->DeleteLocalRef(a);
    return n;
}

long CRead(int channel, int serviceId)
{
    QZEventList* l = Tansy_GetEventList_ChNum((uint8_t)channel, (uint16_t)serviceId);
    long n = 0;
    for (QZEventList* e = l; e; e = e->next) n++;
    // Freeing the list is part of the measured cost. The test for null avoids the trace that
    // Tansy_ClearEventList writes for an empty list.
    if (l) Tansy_ClearEventList(l);
    return n;
}

template <long (*Read)(int, int)>
void Whole(benchmark::State& state)
{
    long events = 0;
    for (auto _ : state) events += Read(255, 0);
    // Each iteration must give 256 x 8 = 2048 events; a reader that loses some would otherwise
    // look faster than it is.
    if (events != (long)state.iterations() * kServices * kEvents) state.SkipWithError("not every event was read");
    state.SetItemsProcessed(events);
}

template <long (*Read)(int, int)>
void PerService(benchmark::State& state)
{
    long events = 0;
    // With CRead, each of the 256 calls walks all 256 services, because the walk goes on after a
    // match. One iteration thus visits 65536 services to return the same 2048 events.
    for (auto _ : state)
        for (int sid = 1; sid <= kServices; sid++) events += Read(kChannel, sid);
    if (events != (long)state.iterations() * kServices * kEvents) state.SkipWithError("not every event was read");
    state.SetItemsProcessed(events);
}

void BM_GetEventList_Jni_Whole(benchmark::State& s) { Whole<JavaRead>(s); }
void BM_GetEventList_C_Whole(benchmark::State& s) { Whole<CRead>(s); }
void BM_GetEventList_Jni_PerService(benchmark::State& s) { PerService<JavaRead>(s); }
void BM_GetEventList_C_PerService(benchmark::State& s) { PerService<CRead>(s); }
BENCHMARK(BM_GetEventList_Jni_Whole)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEventList_C_Whole)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEventList_Jni_PerService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEventList_C_PerService)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    setenv("TANSY_LOG_LEVEL", "W", 1);  // each native call traces at debug level
    // The environment variable takes precedence over the path compiled into the program.
    const char* classpath = getenv("TV_BENCH_CLASSPATH") ? getenv("TV_BENCH_CLASSPATH") : TV_BENCH_CLASSPATH;
    if (!StartEngine()) {
        fprintf(stderr, "tv_guide_bench: the engine or its guide did not start\n");
        return 1;
    }
    if (!StartJvm(classpath)) {
        // gEnv is still null when the VM itself could not be created, and then there is no
        // exception to ask for.
        if (gEnv && gEnv->ExceptionCheck()) gEnv->ExceptionDescribe();
        fprintf(stderr, "tv_guide_bench: no JVM with the engine class from %s\n", classpath);
        return 1;
    }
    // Each row names two benchmarks by their function names as BENCHMARK registers them, so
    // renaming a function above means changing its row too.
    benchratio::runWithRatios({
        {"native_getEventList / C reader, whole guide (256 x 8 events, time)", "BM_GetEventList_Jni_Whole",
         "BM_GetEventList_C_Whole", "time"},
        {"native_getEventList / C reader, 256 calls of one service (time)", "BM_GetEventList_Jni_PerService",
         "BM_GetEventList_C_PerService", "time"},
    });
    Tansy_TerminateTansy();
    return 0;
}
