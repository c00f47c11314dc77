// PROPERTY get and APN read round trips through the real daemon (the APN read through the helper
// simulator and its SQLite database), beside ECHO and the bare SQLite query in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_spawn.h"
#include "rukd_station.h"

namespace {

const std::string kBin = TANSY_BINARY_DIR "/bin";

struct World {
    std::string root;
    pid_t sim = 0, daemon = 0;
    int fd = -1;
    sqlite3* db = nullptr;
    World() {
        char tmpl[] = "/tmp/rukd-sysbench-XXXXXX";
        root = mkdtemp(tmpl);
        std::string dbPath = root + "/carriers.db";
        if (system(("mkdir -p " + root + "/dev/socket && sqlite3 " + dbPath + " < " TANSY_SOURCE_DIR
                    "/testdata/rukd/carriers.sql").c_str()) != 0) {
            return;
        }
        sqlite3_open(dbPath.c_str(), &db);
        sim = spawn({kBin + "/rukd-sim", "--root", root, "--help-socket", root + "/dev/socket/rukdhelp", "--help-db",
                     dbPath, "--log", "/dev/null"});
        setenv("RUKD_TCP_PORT", "0", 1);
        setenv("RUKD_UID", std::to_string(geteuid()).c_str(), 1);
        daemon = spawn({kBin + "/rukd-launch", "--root", root, "--prop", "rukd.zlan.interface=lo", "--prop",
                        "persist.rukd.log.limit=3", "--prop", "ro.hw.device=demo"});
        for (int i = 0; i < 1000 && fd < 0; ++i) {
            fd = rukdstation::connectUnix(root + "/dev/socket/local_rukd");
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~World() {
        if (fd >= 0) close(fd);
        for (pid_t p : {daemon, sim}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        if (db) sqlite3_close(db);
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    bool ask(uint16_t op, const std::vector<uint8_t>& payload) {
        rukdstation::Frame f;
        return rukdstation::sendRequest(fd, op, 1, payload) == 0 && rukdstation::readFrame(fd, &f, 10000) == 0 &&
               f.result == 6;
    }
};

World& world() {
    static World w;
    return w;
}

void roundTrips(benchmark::State& state, uint16_t op, const std::vector<uint8_t>& payload) {
    World& w = world();
    if (w.fd < 0 || !w.ask(op, payload)) {
        state.SkipWithError("the daemon did not answer");
        return;
    }
    for (auto _ : state) {
        if (!w.ask(op, payload)) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Echo(benchmark::State& state) { roundTrips(state, 0x0fff, {'a', 'b', 'c'}); }
void BM_PropertyGet(benchmark::State& state) {
    std::string name = "ro.hw.device";
    std::vector<uint8_t> p = {0};
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    roundTrips(state, 0x0102, p);
}
void BM_ApnRead(benchmark::State& state) { roundTrips(state, 0x0104, {0, 0, 1}); }

// The same query straight on the database: what the helper's part costs at least.
void BM_SqliteQueryAlone(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(w.db, "SELECT apn FROM carriers WHERE profile_id=2", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Echo)->UseRealTime();
BENCHMARK(BM_PropertyGet)->UseRealTime();
BENCHMARK(BM_ApnRead)->UseRealTime();
BENCHMARK(BM_SqliteQueryAlone);

}  // namespace

BENCHMARK_MAIN();
