// The driver stack against the simulated chip: start and stop, the SPI protocol, tuning,
// chip ids, the signal record and the PID filter.
#include <math.h>
#include <time.h>

#include <chrono>

#include "tuner_fixture.h"

using namespace tunertest;
using std::chrono::steady_clock;

namespace {

// Runs the driver against a simulated chip, which records ioctls, SPI frames and register writes
// and can be told to misbehave. The tests start the driver, act through the KVT() interface and
// compare the returned codes with what the simulator saw. Results 2, 3 and 11 stand for already
// started, not ready and no lock. Where traffic is compared, recording is switched on or cleared
// ahead of the step of interest, since earlier traffic would otherwise be counted. A test that
// starts the driver more than once has to stop it in between.
long msSince(steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t0).count();
}

}  // namespace

TEST_F(TunerTest, NotReadyBeforeInitAndAfterDeinit) {
    android::LogCapture log;
    // The same ten calls run before the first start and after a stop, because both states must
    // refuse alike. The recorded file is "kvt/kivkvt", not the "kvt/kivkvtcommon" of the start and
    // stop code, so the refusal comes from the API layer itself.
    auto expectNotReady = [](const char* when) {
        KivTuneRecord r = {kFreq, 0};
        int32_t f = kFreq;
        IsdbtSignalInfo info;
        uint32_t id;
        int results[] = {KVT()->up(), KVT()->down(), KVT()->tune(&r), KVT()->scan_channel(&f),
                         KVT()->start_av(), KVT()->stop_av(), KVT()->get_sq(&info, nNORMAL),
                         KVT()->get_chipId(&id), KVT()->spi_dma_isr_handler(), KVT()->get_dsm_state()};
        for (int r : results) EXPECT_EQ(3, r) << when;
        KvtErrorInfo e;
        EXPECT_EQ(3, get_last_err_info(&e));
        EXPECT_STREQ("driver not ready", e.text);
        EXPECT_STREQ("kvt/kivkvt", e.file);
        EXPECT_EQ(0u, kvt_debug_mask());
    };
    expectNotReady("before init");
    ASSERT_EQ(0, init());
    EXPECT_EQ(94u, kvt_debug_mask());
    EXPECT_EQ(2, kvt_common_init(&cfg, &__oem, nullptr));
    ASSERT_EQ(0, kvt_common_deinit());
    log.clear();
    expectNotReady("after deinit");
    EXPECT_EQ(3, kvt_common_deinit());
    // With the debug mask at 0 nothing is printed, errors included.
    EXPECT_FALSE(log.contains("isdbt", ""));
}

TEST_F(TunerTest, InitAndStreamIoctlSequence) {
    sim->setRecording(true);
    ASSERT_EQ(0, init());
    // kvt_common_init pulls reset low, then cuts and restores the power; reset goes high only
    // after that. The whole list is compared, so an extra ioctl fails the test too.
    std::vector<unsigned long> want = {ISDBT_IOC_RESET_LOW, ISDBT_IOC_POWER_OFF, ISDBT_IOC_POWER_ON,
                                       ISDBT_IOC_RESET_HIGH};
    EXPECT_EQ(want, sim->ioctls());
    EXPECT_TRUE(sim->powered());
    EXPECT_FALSE(sim->inReset());
    EXPECT_EQ(0x010325E0u, __kiv_mtv_device_catalog_index);
    ASSERT_EQ(0, tune());
    sim->clearRecording();
    ASSERT_EQ(0, KVT()->start_av());
    want = {ISDBT_IOC_INTR_INIT, ISDBT_IOC_INTR_ENABLE};
    EXPECT_EQ(want, sim->ioctls());
    ASSERT_TRUE(pollChunks(2));
    sim->clearRecording();
    ASSERT_EQ(0, KVT()->stop_av());
    auto io = sim->ioctls();
    ASSERT_GE(io.size(), 2u);
    // Only the last two entries are checked, so ioctls recorded while the stream was still running
    // may come before them. The interrupt has to be disabled before it is deinitialised.
    EXPECT_EQ(ISDBT_IOC_INTR_DISABLE, io[io.size() - 2]);
    EXPECT_EQ(ISDBT_IOC_INTR_DEINIT, io.back());
    sim->clearRecording();
    ASSERT_EQ(0, KVT()->down());
    ASSERT_EQ(0, kvt_common_deinit());
    want = {ISDBT_IOC_POWER_OFF, ISDBT_IOC_RESET_LOW};
    EXPECT_EQ(want, sim->ioctls());
    EXPECT_FALSE(sim->powered());
    EXPECT_EQ(-1, oem_bus_handle());
}

TEST_F(TunerTest, SpiFramesOfEachAccessKind) {
    ASSERT_EQ(0, init());
    sim->setRecording(true);
    EXPECT_EQ(0x010325E0u, KVT()->read_reg(0x6400, 4));
    KVT()->write_reg(0x12345, 4, 0xA1B2C3D4);
    EXPECT_EQ(0xA1B2C3D4u, KVT()->read_reg(0x12345, 4));
    KVT()->write_reg(0x7002, 1, 0x40);
    EXPECT_EQ(0x40u, KVT()->read_reg(0x7002, 1));
    // A frame is a command byte, a two-byte length, a three-byte address with the high byte first
    // and, for writes, the data with the low byte first: 0x12345 travels as 01 23 45 and
    // 0xA1B2C3D4 as D4 C3 B2 A1. A read adds a separate 0xFF frame after its address; a write does
    // not.
    std::vector<std::vector<uint8_t>> want = {
        {0x70, 0x00, 0x04, 0x00, 0x64, 0x00},
        {0xFF},
        {0xB0, 0x00, 0x04, 0x01, 0x23, 0x45, 0xD4, 0xC3, 0xB2, 0xA1},
        {0x70, 0x00, 0x04, 0x01, 0x23, 0x45},
        {0xFF},
        {0x90, 0x00, 0x01, 0x00, 0x70, 0x02, 0x40},
        {0x50, 0x00, 0x01, 0x00, 0x70, 0x02},
        {0xFF},
    };
    EXPECT_EQ(want, sim->frames());
    EXPECT_EQ(0u, sim->stats().abandoned);
}

TEST_F(TunerTest, BusErrorLatches) {
    struct Case {
        const char* fault;
        const char* message;
        uint64_t reads;  // single-byte reads before giving up, 0 = not checked
    } cases[] = {{"neverff", "Error, SPI bus, not complete", 101}, {"badcount", "Error, SPI bus, bad count (5)", 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, init());
        android::LogCapture log;
        ASSERT_EQ(0, sim->command(std::string("fault ") + c.fault + " on"));
        EXPECT_EQ(0u, KVT()->read_reg(0x6400, 4)) << c.fault;
        if (c.reads) {
            EXPECT_EQ(c.reads, sim->stats().readsSinceFrame);
        }
        EXPECT_TRUE(log.contains("isdbt", c.message)) << c.fault;
        // The fault is lifted before the next read, so the 0 which that read returns comes from
        // the latch and not from the fault. The unchanged frame count shows that the read was
        // refused before it reached the bus.
        ASSERT_EQ(0, sim->command(std::string("fault ") + c.fault + " off"));
        // Latched: no traffic until the chip core is initialised again.
        uint64_t frames = sim->stats().frames;
        EXPECT_EQ(0u, KVT()->read_reg(0x6400, 4));
        EXPECT_EQ(frames, sim->stats().frames);
        EXPECT_TRUE(log.contains("isdbt", "Error, read register(32), can't access chipset"));
        ASSERT_EQ(0, kvt_common_deinit());
        ASSERT_EQ(0, init()) << "a new initialisation clears the latch";
        EXPECT_EQ(0x010325E0u, KVT()->read_reg(0x6400, 4));
        ASSERT_EQ(0, kvt_common_deinit());
    }
}

// Adds the channels on which the tests below expect a lock to the simulator's configuration, one
// line such as "channel 473143000" for each.
class TuneTable : public TunerTest {
    std::string extraConfig() override {
        std::string s;
        for (int f : {473143000, 539143000, 545143000, 575143000, 581143000, 803143000})
            s += "channel " + std::to_string(f) + "\n";
        return s;
    }
};

TEST_F(TuneTable, ChannelRecordsAndSynthesiser) {
    ASSERT_EQ(0, init());
    struct Row {
        int32_t f;
        uint32_t w0, w1, w2, w3, x, y;
    } rows[] = {{473143000, 0x61905F56, 0x3C, 0x7E, 0x58, 0x10425EF, 114},
                {803143000, 0x61906356, 0x1F, 0x7E, 0x58, 0x10C29DA, 111}};
    for (const Row& r : rows) {
        ASSERT_EQ(0, tune(r.f)) << r.f;
        EXPECT_EQ(r.w0, sim->reg(0x6468));
        EXPECT_EQ(r.w1, sim->reg(0xA06C));
        EXPECT_EQ(r.w2, sim->reg(0xA070));
        EXPECT_EQ(r.w3, sim->rf(0x2B));
        EXPECT_EQ(r.x, sim->reg(0xA92C));
        EXPECT_EQ(r.y, sim->reg(0xA930));
        EXPECT_NEAR(r.f, sim->synthesiserHz(), 1000);
        EXPECT_EQ(104, sim->rf(0x84));  // low side
    }
    // The loop ends on 803143000, where the same sum, 4 * 802763 / 27000, gives 118.93, so the
    // first channel is tuned again before its N is read.
    ASSERT_EQ(0, tune(473143000));
    EXPECT_EQ(70, sim->rf(1));  // N = 4 * 472763 / 27000 = 70.04
}

TEST_F(TuneTable, NeighboursWriteOnlyChangedRegisters) {
    ASSERT_EQ(0, init());
    // Returns, in the order of writing, which of the four channel-record registers a tune wrote.
    // Width 4 marks a 32-bit chip register and width 0 an RF register, so 0x2B is matched only as
    // an RF address.
    auto tableWrites = [&](int32_t f) {
        sim->clearRecording();
        sim->setRecording(true);
        EXPECT_EQ(0, tune(f));
        sim->setRecording(false);
        std::vector<uint32_t> w;
        for (const auto& x : sim->regWrites()) {
            if (x.width == 4 && (x.adr == 0x6468 || x.adr == 0xA06C || x.adr == 0xA070)) w.push_back(x.adr);
            if (x.width == 0 && x.adr == 0x2B) w.push_back(0x2B);
        }
        return w;
    };
    // The result is dropped: this call only puts a known record into the chip for the next tune to
    // be compared with. 575143000 and 581143000 share all four values, so the second writes none
    // of them. The pair after it works the same way.
    tableWrites(575143000);
    EXPECT_EQ(std::vector<uint32_t>{}, tableWrites(581143000)) << "identical records";
    tableWrites(539143000);
    EXPECT_EQ((std::vector<uint32_t>{0xA06C, 0xA070, 0x6468}), tableWrites(545143000)) << "same RF 0x2B";
}

TEST_F(TuneTable, OutOfRangeIsNoLockAtOnce) {
    ASSERT_EQ(0, init());
    // Starting from a locked channel gives the final get_sq its meaning: it returns 1 because the
    // refused requests ended the tuned state, not because nothing had ever been tuned.
    ASSERT_EQ(0, tune(803143000));
    android::LogCapture log;
    sim->clearRecording();
    sim->setRecording(true);
    auto t0 = steady_clock::now();
    EXPECT_EQ(11, tune(803143001));
    int32_t f = 472000000;
    EXPECT_EQ(11, KVT()->scan_channel(&f));
    // A tune that waits in vain for a lock takes at least 1000 ms, as TuneWithoutLockAndScan
    // checks, so a limit of 900 ms for both calls rules that wait out.
    EXPECT_LT(msSince(t0), 900) << "no wait on a synthesiser that was never set";
    EXPECT_TRUE(log.contains("isdbt", "Out Of Frequency Range...(803143001)"));
    for (const auto& x : sim->regWrites()) EXPECT_FALSE(x.width == 0 && x.adr >= 1 && x.adr <= 4) << "synthesiser written";
    IsdbtSignalInfo info;
    EXPECT_EQ(1, KVT()->get_sq(&info, nNORMAL));
}

// get_chipId is less strict than up(): 0x000325E0 and 0x01032500 pass the first and fail the
// second, while 0x01012345 fails both. The id that was read is handed back even when it is
// refused.
TEST_F(TunerTest, ChipIdTable) {
    struct Case {
        uint32_t id;
        int chipId;  // get_chipId result
        int up;      // up result
        const char* log;
    } cases[] = {
        {0x010325E0, 0, 0, "isdbt init done, chip id (0x10325e0)"},
        {0x010325F0, 0, 0, "isdbt init done, chip id (0x10325f0)"},
        {0x000325E0, 0, 1, "Mismatch, chip index (1), chip id (000325e0)"},
        {0x01032500, 0, 1, "Wrong Chip ID (01032500), Check the Bus"},
        {0x01012345, 1, 1, "[kvt] wrong chip id"},
    };
    for (const Case& c : cases) {
        android::LogCapture log;
        ASSERT_EQ(0, sim->command("fault chipid " + std::to_string(c.id)));
        // Goes step by step instead of calling init(), because up() is expected to fail for three
        // of the ids and its result has to be compared.
        fd = devio_open(kPath, O_RDWR | O_NONBLOCK);
        driverSettings(&cfg, fd);
        ASSERT_EQ(0, kvt_common_init(&cfg, &__oem, nullptr));
        ASSERT_EQ(0, KVT()->set_tv_mode(KVT_TV_ISDBT));
        uint32_t id = 0;
        EXPECT_EQ(c.chipId, KVT()->get_chipId(&id)) << std::hex << c.id;
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(c.up, KVT()->up()) << std::hex << c.id;
        EXPECT_TRUE(log.contains("isdbt", c.log)) << c.log;
        ASSERT_EQ(0, kvt_common_deinit());
    }
    // The 0x325F0 variant of the RF initialisation table (byte 19 is register 24).
    ASSERT_EQ(0, sim->command("fault chipid 0x010325F0"));
    ASSERT_EQ(0, init());
    EXPECT_EQ(0x00, sim->rf(24));
    EXPECT_EQ(0x78, sim->rf(31));
    ASSERT_EQ(0, kvt_common_deinit());
    ASSERT_EQ(0, sim->command("fault chipid off"));
    ASSERT_EQ(0, init());
    EXPECT_EQ(0x01, sim->rf(24));
    EXPECT_EQ(0xF8, sim->rf(31));
}

TEST_F(TunerTest, SignalRecordFromRegisters) {
    ASSERT_EQ(0, init());
    IsdbtSignalInfo info;
    EXPECT_EQ(1, KVT()->get_sq(&info, nNORMAL)) << "not tuned";
    ASSERT_EQ(0, tune());
    ASSERT_EQ(0, KVT()->get_sq(&info, nNORMAL));
    const IsdbtChipSignalInfo& m = info.master;
    EXPECT_EQ(1, m.lock);
    EXPECT_NEAR(20.17, m.dsnr, 0.005);  // code 124: 50 - 20 log10(31)
    EXPECT_EQ(-70.0, m.rssi);           // 0x710
    EXPECT_EQ(75, m.sqindicator);
    EXPECT_EQ(kFreq, m.frequency);
    EXPECT_EQ(1, m.tmcc_mode);
    EXPECT_EQ(1, m.tmcc_gi);
    EXPECT_EQ(3, m.tmcc_modulation);
    EXPECT_EQ(0, m.tmcc_coderate);
    EXPECT_EQ(2, m.tmcc_interleave);
    EXPECT_EQ(0, m.emerg_flag);
    EXPECT_EQ(2, m.lnamode);
    EXPECT_EQ(0x66, m.gaincode);
    EXPECT_EQ(7, m.gaindb);
    EXPECT_EQ(0x0012345, m.dagc);
    EXPECT_EQ(0.0, m.dberinst);
    EXPECT_EQ(1, m.brief);
    EXPECT_EQ(0.0, m.dperinst);
    EXPECT_EQ(0.0, m.acqtimes[5]);
    static const IsdbtChipSignalInfo zero = {};
    EXPECT_EQ(0, memcmp(&zero, &info.slave, sizeof zero)) << "single chip: the slave half stays zero";
    // Compares raw bytes, so the record handed to the caller and the driver's shared copy must
    // agree in full, padding included.
    EXPECT_EQ(0, memcmp(&info, &postIsdbtSignalInfo, sizeof info));

    // A level of -120 is reported as -100, and an error count of 1048576 in a window of 2^20 =
    // 1048576 gives a rate of exactly 1.0.
    ASSERT_EQ(0, sim->command("set 521143000 rssi=-120 ber=1048576"));
    ASSERT_EQ(0, KVT()->get_sq(&info, nNORMAL));
    EXPECT_EQ(-100.0, info.master.rssi);
    EXPECT_EQ(0, info.master.sqindicator);
    EXPECT_EQ(1.0, info.master.dberinst);  // window 2^20 for 64QAM

    ASSERT_EQ(0, sim->command("fault signalloss on"));
    // get_sq still returns 0 when the signal disappears, since the channel remains tuned. The loss
    // has to be read from the record: lock and sqindicator drop to 0 and the error rate is 1.0.
    ASSERT_EQ(0, KVT()->get_sq(&info, nNORMAL));
    EXPECT_EQ(0, info.master.lock);
    EXPECT_EQ(0, info.master.sqindicator);
    EXPECT_EQ(1.0, info.master.dberinst);
    EXPECT_EQ(0, info.master.tmcc_modulation);
}

TEST_F(TunerTest, TuneWithoutLockAndScan) {
    ASSERT_EQ(0, init());
    auto t0 = steady_clock::now();
    EXPECT_EQ(11, tune(527143000)) << "carrier without lock";
    EXPECT_GE(msSince(t0), 1000);
    IsdbtSignalInfo info;
    // A failed tune leaves nothing tuned, whereas the successful scan below counts as a tune:
    // get_sq then works without a call to tune(). The last scan fails and takes that state away
    // again.
    EXPECT_EQ(1, KVT()->get_sq(&info, nNORMAL));
    int32_t f = kFreq;
    EXPECT_EQ(0, KVT()->scan_channel(&f));
    EXPECT_EQ(1, postIsdbtSignalInfo.master.lock);
    EXPECT_EQ(0, KVT()->get_sq(&info, nNORMAL));
    f = 527143000;
    EXPECT_EQ(11, KVT()->scan_channel(&f));
    KvtErrorInfo e;
    EXPECT_EQ(11, get_last_err_info(&e));
    EXPECT_STREQ("lock fail", e.text);
    EXPECT_EQ(1, KVT()->get_sq(&info, nNORMAL));
}

// A scan reads the chip's verdict with a pause between reads, and still waits its whole 600 ms
// for it and sees one that comes just before the limit.
TEST_F(TunerTest, ScanPausesBetweenVerdictReadsAndKeepsItsTimeOut) {
    ASSERT_EQ(0, init());
    // The first case keeps the chip silent far beyond the limit, so the scan must use up its 600
    // ms and fail. The second brings the verdict 20 ms before the limit, which too long a pause
    // between reads could miss.
    struct Case {
        const char* setting;
        int32_t frequency;
        int result;
        long atLeastMs;
    } cases[] = {
        {"scan_nosignal_ms 100000", 527143000, 11, 600},  // no verdict in time
        {"scan_found_ms 580", kFreq, 0, 580},             // found just before the limit
    };
    // The frame that a 32-bit read of 0xA818 puts on the bus. Counting it tells how often the scan
    // asked for its verdict; the accepted maximum of 600 / 3 = 200 means an average pause of about
    // 3 ms over a full wait.
    const std::vector<uint8_t> readA818 = {0x70, 0x00, 0x04, 0x00, 0xA8, 0x18};
    for (const Case& c : cases) {
        ASSERT_EQ(0, sim->command(c.setting)) << c.setting;
        sim->clearRecording();
        sim->setRecording(true);
        int32_t f = c.frequency;
        auto t0 = steady_clock::now();
        EXPECT_EQ(c.result, KVT()->scan_channel(&f)) << c.setting;
        long ms = msSince(t0);
        sim->setRecording(false);
        size_t reads = 0;
        for (const auto& fr : sim->frames()) reads += fr == readA818;
        EXPECT_GE(ms, c.atLeastMs) << c.setting;
        // Back to back, a 600 ms wait reads the register thousands of times.
        EXPECT_LE(reads, 600u / 3) << c.setting << ": " << reads << " reads in " << ms << " ms";
    }
}

TEST_F(TunerTest, PidFilterSlots) {
    ASSERT_EQ(0, init());
    android::LogCapture log;
    // Slots are filled from the first free one, so PID 0x100 + i lands in register 0xA848 + 4 * i,
    // and the last one, 0x10F, in 0xA884.
    for (int i = 0; i < 16; i++) {
        KivPidEntry e = {0x100 + i, 0, 0};
        EXPECT_EQ(0, KVT()->add_pid(&e));
    }
    for (int i = 0; i < 16; i++) EXPECT_EQ(uint32_t(0x100 + i), sim->reg(0xA848 + 4 * i));
    EXPECT_FALSE(log.contains("isdbt", "Error, no more filter slot"));
    KivPidEntry extra = {0x200, 0, 0};
    KVT()->add_pid(&extra);
    EXPECT_TRUE(log.contains("isdbt", "Error, no more filter slot"));
    for (int i = 0; i < 16; i++) KVT()->remove_pid(0x100 + i);
    for (int i = 0; i < 16; i++) EXPECT_EQ(0u, sim->reg(0xA848 + 4 * i));

    // PID 0 looks like a free slot: the flag keeps it from being overwritten.
    KivPidEntry p0 = {0, 0, 0}, p100 = {0x100, 0, 0}, p200 = {0x200, 0, 0};
    KVT()->add_pid(&p0);
    KVT()->add_pid(&p100);
    EXPECT_EQ(0u, sim->reg(0xA848));
    EXPECT_EQ(0x100u, sim->reg(0xA84C));
    // Once PID 0 is removed, its slot is free again and takes the next PID, while 0x100 stays in
    // the second slot: a removal does not move the others.
    KVT()->remove_pid(0);
    KVT()->add_pid(&p200);
    EXPECT_EQ(0x200u, sim->reg(0xA848));
    EXPECT_EQ(0x100u, sim->reg(0xA84C));
    log.clear();
    KVT()->remove_pid(0x333);
    EXPECT_TRUE(log.contains("isdbt", "Error, can't find the matched PID"));

    KivPidFilterEnable en = {1, 0};
    KVT()->enable_pid_filter(&en);
    // The mask keeps bits 31 and 30. Bit 31 is set while the filter is on and bit 30 follows
    // remap; disabling clears both.
    EXPECT_EQ(0x80000000u, sim->reg(0xA804) & 0xC0000000u);
    en.remap = 1;
    KVT()->enable_pid_filter(&en);
    EXPECT_EQ(0xC0000000u, sim->reg(0xA804) & 0xC0000000u);
    KVT()->disable_pid_filter();
    EXPECT_EQ(0u, sim->reg(0xA804) & 0xC0000000u);
}

TEST_F(TunerTest, FailingIoctlIsLoggedAndInitGoesOn) {
    ASSERT_EQ(0, sim->command("fault ioctl 0x7400"));
    android::LogCapture log;
    fd = devio_open(kPath, O_RDWR | O_NONBLOCK);
    driverSettings(&cfg, fd);
    // The start still returns 0, because kvt_common_init takes no result from the power slots. The
    // failure shows up in the log and later, when the chip does not answer with an id.
    ASSERT_EQ(0, kvt_common_init(&cfg, &__oem, nullptr));
    EXPECT_TRUE(log.contains("isdbt", "[ydrl oem] oem_power_on ioctl fail Error: 5 (Input/output error)"));
    EXPECT_TRUE(log.contains("isdbt", "[ydrl oem] powered on"));
    // A chip that never got power does not answer.
    ASSERT_EQ(0, KVT()->set_tv_mode(KVT_TV_ISDBT));
    uint32_t id = 0;
    EXPECT_EQ(1, KVT()->get_chipId(&id));
    EXPECT_EQ(0u, id);
}
