#pragma once
// Simulators for the daemon's host runs and tests: the privileged helper service on its Unix
// socket and the modem's diagnostic port on a pty. Both answer from a script, one entry per
// message received, and record what they received.
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rukdsim {

// One scripted answer. Script lines (program form):
//   reply [status=N] [id=N] [size=N] [hex=HEX] [text=ASCII]   answer header and data
//   close                                                     close the connection
//   silent                                                    read, answer nothing
struct HelpAnswer {
    enum Kind { REPLY, CLOSE, SILENT } kind = REPLY;
    uint32_t status = 0;
    int64_t msgId = -1;  // -1: the request's
    int64_t size = -1;   // -1: data size
    std::vector<uint8_t> data;
};
bool parseHelpAnswer(const std::string& line, HelpAnswer* out);

struct HelpMessage {
    uint32_t msgId;
    uint32_t status;
    std::vector<uint8_t> data;
};

class RukdHelpSim {
public:
    ~RukdHelpSim();
    // Listens at path; 0 or -1.
    int start(const std::string& path);
    void stop();
    // Answers are used in order; when they run out, `fallback` answers (default: status 0 with
    // one byte 0).
    void push(const HelpAnswer& a);
    void setFallback(const HelpAnswer& a);
    std::vector<HelpMessage> received();
    int connections();
    // Waits until at least n messages arrived; false after timeout_ms.
    bool waitReceived(size_t n, int timeout_ms);
    // Appends "recv msg_id=%u status=%u size=%u data=HEX" per message to this file.
    void setLogFile(const std::string& path) { mLogFile = path; }
    // zgat store: once it holds anything (or is switched on), messages 14 (read: {u32 size,
    // 300 bytes}, size 0 when missing) and 15 (write) are answered from it instead of the script.
    // The stored bytes are the text and its zero; forcedSize, when not -1, is the size reported.
    void setZgat(const std::string& name, const std::string& text, int64_t forcedSize = -1);
    void enableZgat();
    std::string zgatText(const std::string& name);
    // A script line: an answer (see parseHelpAnswer) or "zgat NAME TEXT [size=N]".
    bool addScriptLine(const std::string& line);
    // Consulted when no script line is queued, before the fallback: true when it answered.
    void setBehaviour(std::function<bool(const HelpMessage&, HelpAnswer*)> b);

private:
    void run();
    void serve(int fd);
    std::function<bool(const HelpMessage&, HelpAnswer*)> mBehaviour;

    int mListen = -1;
    int mStopPipe[2] = {-1, -1};
    std::thread mThread;
    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<HelpAnswer> mScript;
    HelpAnswer mFallback{HelpAnswer::REPLY, 0, -1, -1, {0}};
    std::vector<HelpMessage> mReceived;
    int mConnections = 0;
    std::string mLogFile;
    std::string mPath;
    struct ZgatItem {
        std::vector<uint8_t> bytes;
        int64_t size;
    };
    bool mZgatOn = false;
    std::map<std::string, ZgatItem> mZgat;
    bool zgatAnswer(uint32_t msgId, const std::vector<uint8_t>& data, HelpAnswer* out);
};

// Modem diagnostic port: a pty whose slave is linked at devicePath. Script lines:
//   frame HEX    answer HEX framed (FCS, escapes, flag)
//   raw HEX      answer these bytes as they are
//   silent       answer nothing
//   nv ITEM HEX | nv ITEM status=N   NV reads (0x26) of ITEM answered every time, not in turn
//   yeb status=N  YEB commands answered with status N (NV writes 0x27 are always stored)
//   datablock error=N                 IMEI datablock chunks (4B 00 15 00) answered N (0 takes them)
// Datablock chunks {4B 00 15 00, more, u16 LE length, bytes} are assembled into records (logged
// "datablock record len=N data=HEX"); the empty chunk asks whether a record is held (0 yes, 1 no).
// Without a script entry an NV read (0x26) of an item never set answers status 5 and no data; any
// other command is echoed back framed.
struct ModemAnswer {
    enum Kind { FRAME, RAW, SILENT } kind = FRAME;
    std::vector<uint8_t> bytes;
};
bool parseModemAnswer(const std::string& line, ModemAnswer* out);

// An NV item's answer: the 133-byte NV read reply {0x26, item u16, 128 data bytes, status u16}.
struct NvItem {
    std::vector<uint8_t> data;  // at most 128 bytes, zero-padded
    uint16_t status = 0;
};
bool parseNvLine(const std::string& line, uint16_t* item, NvItem* out);

class ModemSim {
public:
    ~ModemSim();
    int start(const std::string& devicePath);
    void stop();
    void push(const ModemAnswer& a);
    // Decoded commands (without FCS) in arrival order, and whether their FCS was right.
    std::vector<std::vector<uint8_t>> commands();
    int badFcs();
    bool waitCommands(size_t n, int timeout_ms);
    void setLogFile(const std::string& path) { mLogFile = path; }
    void setNv(uint16_t item, const NvItem& answer);
    // NV writes (0x27 with the whole item) are always stored. YEB commands (0x4B 0x0B ...) are
    // answered with their own bytes and status byte 7 once a status is set (script
    // "yeb status=N"; -1, the default, leaves them to the script).
    void setYebStatus(int status) {
        std::lock_guard<std::mutex> g(mLock);
        mYebStatus = status;
    }
    // NV read requests of the item received so far.
    int nvReads(uint16_t item);
    // One script line of either kind; false when it does not parse.
    bool addScriptLine(const std::string& line);
    void setDatablockError(uint8_t err);
    std::vector<std::vector<uint8_t>> datablockRecords();

private:
    bool datablockAnswer(const std::vector<uint8_t>& cmd, ModemAnswer* a);  // locked
    std::vector<uint8_t> mDbCurrent;
    std::vector<std::vector<uint8_t>> mDbRecords;
    uint8_t mDbError = 0;
    void run();
    std::map<uint16_t, NvItem> mNv;
    std::map<uint16_t, int> mNvReads;
    int mYebStatus = -1;

    int mMaster = -1;
    int mSlave = -1;
    int mStopPipe[2] = {-1, -1};
    std::thread mThread;
    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<ModemAnswer> mScript;
    std::vector<std::vector<uint8_t>> mCommands;
    int mBadFcs = 0;
    std::string mLink;
    std::string mLogFile;
};

std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const uint8_t* p, size_t n);
// CRC-16/X-25 (modem frames, NFC controller frames), the chips' side of it.
uint16_t fcs16(const uint8_t* p, size_t n);

}  // namespace rukdsim
