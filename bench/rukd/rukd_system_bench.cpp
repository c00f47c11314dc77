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

#include "bench_daemon.h"
#include "rukd_station.h"

namespace {

const std::string kBin = TANSY_BINARY_DIR "/bin";

struct World : LocalWorld {
    // A second connection to the database file that the simulator also gets, used by
    // BM_SqliteQueryAlone. It stays null if the setup fails before sqlite3_open.
    sqlite3* db = nullptr;
    World() : LocalWorld("rukd-sysbench") {
        std::string dbPath = root + "/carriers.db";
        // Needs the sqlite3 command-line program to load the SQL script. On failure neither the
        // simulator nor the daemon is started.
        if (system(("mkdir -p " + root + "/dev/socket && sqlite3 " + dbPath + " < " TANSY_SOURCE_DIR
                    "/testdata/rukd/carriers.sql").c_str()) != 0) {
            return;
        }
        sqlite3_open(dbPath.c_str(), &db);
        startSim({"--root", root, "--help-socket", root + "/dev/socket/rukdhelp", "--help-db", dbPath, "--log",
                  "/dev/null"},
                 "");
        setenv("RUKD_TCP_PORT", "0", 1);
        // Sets the property that BM_PropertyGet asks for; the names have to match.
        startDaemon({"ro.hw.device=demo"});
    }
    // Runs before the LocalWorld destructor, so this process closes its database handle before the
    // base class is torn down.
    ~World() {
        if (db) sqlite3_close(db);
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
    // The first request is untimed and checks that the command works at all, so the loop measures
    // commands that have already succeeded once.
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
    // The request is a zero byte, the name and a terminating NUL: 1 + 12 + 1 = 14 bytes for
    // "ro.hw.device".
    std::vector<uint8_t> p = {0};
    p.reserve(1 + name.size() + 1);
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
        // Prepared anew in each iteration, so parsing and planning the SQL are part of the
        // measured cost, not just fetching the row.
        sqlite3_prepare_v2(w.db, "SELECT apn FROM carriers WHERE profile_id=2", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
        // Finalizing also frees the text returned by sqlite3_column_text, so it has to come after
        // the last use of that pointer.
        sqlite3_finalize(st);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Echo)->UseRealTime();
BENCHMARK(BM_PropertyGet)->UseRealTime();
BENCHMARK(BM_ApnRead)->UseRealTime();
// The query runs in the benchmark thread itself, so the default CPU time fits; the round trips
// above wait for other processes and use wall time.
BENCHMARK(BM_SqliteQueryAlone);

}  // namespace

BENCHMARK_MAIN();
