// Engine core throughput: TS chunks through the event path (copy, queue, pass, free), the event
// queue itself, and key lookups in the programme guide's list map.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/TansyBase.h"
#include "base/TansyModules.h"
#include "containers/DefaultQueue.h"
#include "containers/LinearListMap.h"
#include "event/EventHandler.h"

namespace {

uint64_t g_bytes = 0;

void Setup() {
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    TansyModules m = {};
    m.Mpeg2System_GetTargetStream = [](Mpeg2System*) { return 473143u; };
    m.Mpeg2System_ProcessData = [](Mpeg2System*, uint8_t* d, uint32_t n, uint32_t, uint32_t) {
        g_bytes += d[n - 1];
        return 0;
    };
    TansyBase_SetModules(&m);
    TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr);
    TansyBase_GetTansyBase()->currentFrequency = 473143;
}

// One pass of 20 chunks, the most the event thread takes per 100 ms.
void BM_TsChunkEventPath(benchmark::State& state) {
    Setup();
    std::vector<uint8_t> chunk((size_t)state.range(0), 0x47);
    for (auto _ : state) {
        for (int i = 0; i < EVENT_HANDLER_EVENTS_PER_PASS; i++)
            EventHandler_DataReceived(chunk.data(), (uint32_t)chunk.size(), 0);
        Tansy_RunEvent();
    }
    state.SetBytesProcessed(state.iterations() * EVENT_HANDLER_EVENTS_PER_PASS * (int64_t)chunk.size());
    TansyBase_Terminate();
}
BENCHMARK(BM_TsChunkEventPath)->Arg(5640)->Arg(8192)->Arg(38400);

void BM_QueueEnDeQueue(benchmark::State& state) {
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    DefaultQueue* q = DefaultQueue_CreateQueue(DefaultQueue_NeverRemoveItem);
    int item = 0;
    for (auto _ : state) {
        q->EnQueue(q, 0, &item);
        benchmark::DoNotOptimize(q->DeQueue(q));
    }
    state.SetItemsProcessed(state.iterations());
    q->TerminateQueue(q);
}
BENCHMARK(BM_QueueEnDeQueue);

// Lookups walk from the head: cost grows with the number of entries.
void BM_MapFindLast(benchmark::State& state) {
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    LinearListMap* map = LinearListMap_Create(DefaultQueue_NeverRemoveItem);
    static int item;
    for (int64_t k = 0; k < state.range(0); k++) map->AddItem(map, (uint32_t)k, &item);
    for (auto _ : state) benchmark::DoNotOptimize(map->Find(map, (uint32_t)(state.range(0) - 1)));
    map->Destroy(map);
}
BENCHMARK(BM_MapFindLast)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
