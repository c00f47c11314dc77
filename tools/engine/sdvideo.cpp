// sdvideo: the SD-Video recorder's caller on this host. Nothing in the engine starts a
// recording, so this tool drives the module on the card named by TANSY_SDCARD_DIR.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdvideo/SdRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns 2 whatever the stream, so commands can end with "return usage()". The help option
// ignores that value and exits with 0.
int usage(FILE* to = stderr) {
    fprintf(to,
            "usage: sdvideo record IN.ts [--packets 31] [--program N] [--name TEXT] [--ext ID:TYPE:HEX]...\n"
            "       sdvideo list\n"
            "       sdvideo play P M OUT.ts [--seek I] [--count K]\n"
            "       sdvideo iframes P M\n"
            "       sdvideo erase P M\n"
            "       sdvideo erase-all\n"
            "The card is TANSY_SDCARD_DIR (default /mnt/sdcard/).\n");
    return 2;
}

// Accepts only text that is a number to its last character and fits 32 bits. Base 0 applies, so
// "0x1F" is 31 and "010" is 8. On failure out is left unchanged, so defaults survive.
bool number(const char* text, uint32_t* out) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The whole of a regular file; false (with the reason) for anything else or a failed read.
bool readFile(const char* path, Bytes* out, std::string* why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor, so it concerns the same file that is read below,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        close(fd);
        return false;
    }
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal has failed without losing data and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            // The close comes after strerror, since it could change errno.
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->insert(out->end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

// A transport stream of 188-byte packets, each opening with the sync byte, enough for one write.
bool transportStream(const Bytes& ts, uint32_t perWrite, std::string* why) {
    // The division drops a trailing partial packet, which is not an error here; cmdRecord reports
    // those bytes at the end.
    size_t packets = ts.size() / 188;
    for (size_t i = 0; i < packets; ++i) {
        if (ts[i * 188] != 0x47) {
            char text[96];
            snprintf(text, sizeof text, "no sync byte (0x47) at packet %zu, byte %zu", i, i * 188);
            *why = text;
            return false;
        }
    }
    // Also catches an empty file, which passes the loop above with no packets. With 31 packets per
    // write the smallest accepted file has 5828 bytes.
    if (packets < perWrite) {
        char text[96];
        snprintf(text, sizeof text, "%zu whole packets, fewer than one write of %u", packets, perWrite);
        *why = text;
        return false;
    }
    return true;
}

// What a refused start means on the card, for the one reading the tool's output.
const char* resultText(int code) {
    switch (code) {
    case SDVIDEO_ERR_WRONG: return "not started: the program or MO is not listed, or an operation runs";
    case SDVIDEO_ERR_MAX_MO: return "the program already has 99 MOs";
    case SDVIDEO_ERR_MAX_PROGRAM: return "no free program number on the card";
    case SDVIDEO_ERR_NO_PROGRAM: return "the program is not listed";
    case SDVIDEO_ERR_READ: return "a management file on the card is damaged";
    case SDVIDEO_ERR_OPEN: return "a card file is missing, a link or not a regular file";
    case SDVIDEO_ERR_WRITE: return "a card file could not be written";
    case SDVIDEO_ERR_EMPTY: return "a card file is empty";
    default: return nullptr;
    }
}

// Prints nothing for a code that resultText does not know, so callers may pass any result,
// including 0.
void explain(int code) {
    const char* text = resultText(code);
    if (text) fprintf(stderr, "sdvideo: %d: %s\n", code, text);
}

// Turns digit pairs into bytes: "0A1F" appends 0A and 1F. An odd number of digits is refused,
// while empty text succeeds and appends nothing.
bool parseHex(const char* hex, Bytes* out) {
    size_t n = strlen(hex);
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Span of the stream's PCRs in ms (0 without two of them on one PID).
uint32_t pcrDurationMs(const Bytes& ts) {
    uint64_t first = 0, last = 0;
    int pid = -1;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        // Skips packets without a PCR. The adaptation field flag must be set, its length must be
        // at least 7 (one flags byte and six PCR bytes), and the PCR flag must be on.
        if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
        int thisPid = ((p[1] & 0x1F) << 8) | p[2];
        // The first PID found with a PCR is kept to the end. PCRs of another PID may belong to
        // another clock, and mixing them would make the difference meaningless.
        if (pid >= 0 && thisPid != pid) continue;
        // Assembles the 33-bit base: four whole bytes and the top bit of the fifth. The finer
        // extension is ignored, as the result is in ms.
        uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
                        (p[10] >> 7);
        if (pid < 0) first = base;
        pid = thisPid;
        last = base;
    }
    // The base runs at 90 kHz, so 900000 ticks become 10000 ms. If last is not above first, as
    // with a single PCR, the result is 0 and the unsigned subtraction cannot wrap.
    return last > first ? static_cast<uint32_t>((last - first) / 90) : 0;
}

// Writes the current UTC time as a big-endian year, month, day, hour, minute and big-endian
// seconds. 2024 is stored as 07 E8. cmdList decodes the same layout, so both must change together.
void creationNow(uint8_t out[8]) {
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    int year = t.tm_year + 1900;
    out[0] = static_cast<uint8_t>(year >> 8);
    out[1] = static_cast<uint8_t>(year);
    // tm_mon counts from 0, while the stored month counts from 1.
    out[2] = static_cast<uint8_t>(t.tm_mon + 1);
    out[3] = static_cast<uint8_t>(t.tm_mday);
    out[4] = static_cast<uint8_t>(t.tm_hour);
    out[5] = static_cast<uint8_t>(t.tm_min);
    out[6] = 0;
    out[7] = static_cast<uint8_t>(t.tm_sec);
}

// Ends the operation that was started; the argument must be the same operation code. cmdRecord
// builds its own stop request because it also has a duration and creation time to pass.
int stop(uint8_t operation) {
    SdVideoRequest s{};
    s.u8Operation = operation;
    int code = SdRecorder_StopVideoOperation(&s);
    printf("stop: %d\n", code);
    return code;
}

// Works in a fixed order: options, input checks, name and extension data, start, writes, stop.
// Once the start has succeeded, the paths below all reach the stop.
int cmdRecord(int argc, char** argv) {
    if (argc < 1) return usage();
    const char* in = argv[0];
    uint32_t perWrite = 31, program = 0;
    const char* name = nullptr;
    std::vector<std::string> exts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Every option here takes a value, so one standing last is refused before argv[++i] could
        // pass the end.
        if (i + 1 >= argc) return usage();
        if (a == "--packets") {
            if (!number(argv[++i], &perWrite) || perWrite == 0) return usage();
        } else if (a == "--program") {
            if (!number(argv[++i], &program)) return usage();
        } else if (a == "--name") {
            name = argv[++i];
        } else if (a == "--ext") {
            exts.push_back(argv[++i]);
        } else {
            return usage();
        }
    }
    // Checked before the card is touched: what is refused here adds nothing to it.
    Bytes ts;
    std::string why;
    if (!readFile(in, &ts, &why)) {
        fprintf(stderr, "sdvideo: cannot read %s: %s\n", in, why.c_str());
        return 1;
    }
    if (!transportStream(ts, perWrite, &why)) {
        fprintf(stderr, "sdvideo: %s is not a transport stream to record: %s\n", in, why.c_str());
        return 1;
    }
    // Collects result codes with OR, so the name and each extension are tried and printed before
    // the decision to give up.
    int failed = 0;
    if (name) {
        int code = SdRecorder_setProgramName(reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(strlen(name)));
        printf("name: %d\n", code);
        failed |= code;
    }
    for (const std::string& e : exts) {
        uint32_t id = 0, type = 0;
        // For "5:1:0A1F" the colons are at 1 and 3, giving id 5, type 1 and the bytes 0A 1F.
        size_t c1 = e.find(':'), c2 = e.find(':', c1 == std::string::npos ? 0 : c1 + 1);
        Bytes data;
        // The colon tests come first because the substr calls rely on both positions. The limits
        // on id and type make the narrowing casts below lossless.
        if (c1 == std::string::npos || c2 == std::string::npos || !number(e.substr(0, c1).c_str(), &id) ||
            !number(e.substr(c1 + 1, c2 - c1 - 1).c_str(), &type) || id > 0xFFFF || type > 0xFF ||
            !parseHex(e.c_str() + c2 + 1, &data)) {
            fprintf(stderr, "sdvideo: --ext wants ID:TYPE:HEX, got %s\n", e.c_str());
            return 2;
        }
        int code = SdRecorder_setExtData(data.data(), static_cast<uint16_t>(id), static_cast<uint32_t>(data.size()),
                                         static_cast<uint8_t>(type));
        printf("ext %u: %d\n", id, code);
        failed |= code;
    }
    if (failed) return 1;  // no recording without the name and data asked for
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    r.u32RecordingProgramNo = program;
    int code = SdRecorder_StartVideoOperation(&r);
    printf("start: %d\n", code);
    if (code != 0) {
        explain(code);
        return 1;
    }
    // Asked after the start, because with no --program the number is passed as 0 and the one in
    // use is not known here.
    printf("program %u MO file %s\n", SdRecorder_GetProgramID(), SdRecorder_GetFileName());
    size_t packets = ts.size() / 188, chunk = perWrite * 188u, writes = 0;
    int writeCode = 0;
    uint32_t current = 0;
    // Only full writes are made. With 100 packets and 31 per write, three writes take 93 packets
    // and 7 are left out.
    for (size_t at = 0; at + chunk <= packets * 188; at += chunk) {
        SdVideoRequest w{};
        w.pBuffer = &ts[at];
        w.u32BuffLen = static_cast<uint32_t>(chunk);
        w.u32RecordingPacketNum = perWrite;
        w.pCurrentSeqIndex = &current;
        int c = SdRecorder_WriteRecord(&w);
        if (c != 0) {
            printf("write %zu: %d\n", writes, c);
            writeCode = c;
            // Leaves the loop rather than the function, so the recording that was started is still
            // stopped below.
            break;
        }
        ++writes;
    }
    printf("write: %zu sequences, %d\n", writes, writeCode);
    // Meaningful only when all writes succeeded: after a failure the difference would also contain
    // full writes that were never made, so it is not printed then.
    size_t left = packets - writes * perWrite;
    if (writeCode == 0 && left) printf("left out: %zu packets of a last partial write\n", left);
    if (ts.size() % 188) printf("left out: %zu bytes after the last whole packet\n", ts.size() % 188);
    SdVideoRequest s{};
    s.u8Operation = SDVIDEO_OP_RECORD;
    s.u32Duration = pcrDurationMs(ts);
    creationNow(s.au8CreationTime);
    code = SdRecorder_StopVideoOperation(&s);
    printf("stop: %d (duration %u ms)\n", code, s.u32Duration);
    explain(code);
    return (failed || writeCode || code) ? 1 : 0;
}

// A null list is reported as no recordings and counts as success. Otherwise the list belongs to
// this function until it is handed back at the end, after the last print.
int cmdList() {
    SdVideoProgramsInfo* list = SdRecorder_GetRecordedProgramsInfo();
    if (!list) {
        printf("no recordings\n");
        return 0;
    }
    for (uint32_t i = 0; i < list->u32NumPrg; ++i) {
        const SdVideoProgramInfo& p = list->pProgram[i];
        // strnlen stops at 200 bytes, so a name filling that length needs no terminating zero.
        std::string name(reinterpret_cast<const char*>(p.au8Name), strnlen(reinterpret_cast<const char*>(p.au8Name), 200));
        printf("program %u \"%s\"\n", p.u32ProgramNo, name.c_str());
        // A program may come without an MO list; its heading is then printed alone.
        for (uint32_t k = 0; p.pMOList && k < p.pMOList->u32NumMO; ++k) {
            const uint8_t* t = p.pMOList->pau8CreationTime[k];
            printf("  MO %u %04u-%02u-%02u %02u:%02u:%02u\n", p.pMOList->pu32MONo[k], (t[0] << 8) | t[1], t[2], t[3],
                   t[4], t[5], (t[6] << 8) | t[7]);
        }
    }
    SdRecorder_FreeRecordedProgramsInfo(list);
    return 0;
}

// Results of a playback start. startPlayback points the request at these fields, and cmdPlay needs
// perSequence to size its buffer.
struct PlaybackPlaces {
    uint32_t sequences = 0, perSequence = 0, duration = 0;
};

// Shared by cmdPlay, which passes null for table and count, and cmdIframes, for which count holds
// the table's capacity on the way in and the number of I-frames on the way out.
int startPlayback(uint32_t program, uint32_t mo, PlaybackPlaces* pl, SdVideoIframeInfo* table, uint32_t* count) {
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_PLAYBACK;
    r.u32PlaybackProgramNo = program;
    r.u32PlaybackMOFileNo = mo;
    r.pReadPacketSequenceNum = &pl->sequences;
    r.pPacketNumInOnePacketSequence = &pl->perSequence;
    r.pPlaybackDuration = &pl->duration;
    r.pIframeTable = table;
    r.pIframeNum = count;
    int code = SdRecorder_StartVideoOperation(&r);
    printf("start: %d", code);
    if (code == 0)
        printf(" (%u sequences of %u packets, %u ms)", pl->sequences, pl->perSequence, pl->duration);
    printf("\n");
    explain(code);
    return code;
}

int cmdPlay(int argc, char** argv) {
    uint32_t program, mo, seek = 0, count = 8;
    if (argc < 3 || !number(argv[0], &program) || !number(argv[1], &mo)) return usage();
    const char* outPath = argv[2];
    bool seeking = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--seek") {
            if (!number(argv[++i], &seek)) return usage();
            seeking = true;
        } else if (a == "--count") {
            // The limit of 4096 bounds the buffer allocated below, and 0 is refused because a read
            // must ask for something.
            if (!number(argv[++i], &count) || count == 0 || count > 4096) return usage();
        } else {
            return usage();
        }
    }
    PlaybackPlaces pl;
    // Started before the output is opened: "wb" empties an existing file, and a refused start
    // should leave it alone.
    if (startPlayback(program, mo, &pl, nullptr, nullptr) != 0) return 1;
    FILE* out = fopen(outPath, "wb");
    if (!out) {
        fprintf(stderr, "sdvideo: cannot write %s\n", outPath);
        // Playback is already running here, so this early return has to stop it too.
        stop(SDVIDEO_OP_PLAYBACK);
        return 1;
    }
    // The sequence size is known only after the start. With 8 sequences of 31 packets the buffer
    // has 46624 bytes.
    Bytes buffer(static_cast<size_t>(count) * pl.perSequence * 188);
    SdVideoRequest q{};
    q.u32SeqIndex = seek;
    if (seeking) printf("seek: %d\n", SdRecorder_SeekVideoOperation(&q));
    // Must follow the seek call, which receives q by a writable pointer; the origin is read back
    // from there. Without --seek reading begins at the start.
    uint8_t origin = seeking ? q.enuPlaybackSeekOrigin : static_cast<uint8_t>(SDVIDEO_SEEK_START);
    int code = 0;
    size_t written = 0, reads = 0;
    for (;;) {
        uint32_t got = 0, current = 0;
        // A zeroed request for each read, so nothing the previous call left in it is carried over.
        SdVideoRequest r{};
        r.pBuffer = buffer.data();
        r.u32BuffLen = static_cast<uint32_t>(buffer.size());
        r.u32RequestPacketSequenceNum = count;
        r.enuPlaybackSeekOrigin = origin;
        r.u32SeqIndex = seek;
        r.pReadPacketSequenceNum = &got;
        r.pCurrentSeqIndex = &current;
        code = SdRecorder_ReadPlayback(&r);
        // The end of the file also arrives as a nonzero code, so this is the normal way out; the
        // return value below tells it from an error.
        if (code != 0) break;
        // Only the first read uses the chosen origin; later ones continue from the current
        // position.
        origin = SDVIDEO_SEEK_CURRENT;
        ++reads;
        // A short last read is zero-filled after its packets.
        size_t at = 0;
        while (at + 188 <= buffer.size() && buffer[at] == 0x47) at += 188;
        // at is the length of the leading run of packets with a sync byte, and only that is
        // written. If 62 packets were read, at stops at 11656, on the first zero byte. With at = 0
        // nothing is written.
        if (at && fwrite(buffer.data(), 1, at, out) != at) {
            fprintf(stderr, "sdvideo: write failed\n");
            code = 1;
            break;
        }
        written += at / 188;
    }
    fclose(out);
    printf("read: %zu reads, %zu packets, then %d\n", reads, written, code);
    int stopped = stop(SDVIDEO_OP_PLAYBACK);
    // Success requires both that reading ended at the end of the file and that the stop returned
    // 0.
    return (code == SDVIDEO_END_OF_FILE && stopped == 0) ? 0 : 1;
}

int cmdIframes(int argc, char** argv) {
    uint32_t program, mo;
    if (argc != 2 || !number(argv[0], &program) || !number(argv[1], &mo)) return usage();
    std::vector<SdVideoIframeInfo> table(65536);
    // Tells the start call how many entries the table can take; the call replaces it with the
    // number found.
    uint32_t count = static_cast<uint32_t>(table.size());
    PlaybackPlaces pl;
    if (startPlayback(program, mo, &pl, table.data(), &count) != 0) return 1;
    printf("%u I-frames\n", count);
    int failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const SdVideoIframeInfo& e = table[i];
        // The start of the following I-frame, or 0 for the last one. The check of i + 1 below
        // keeps a last I-frame in sequence 0 from being skipped, since its index would equal that
        // 0.
        uint32_t next = i + 1 < count ? table[i + 1].u32SeqIndex : 0;
        SdVideoRequest r{};
        uint32_t current = 0;
        r.enuPlaybackSeekOrigin = SDVIDEO_SEEK_INDEX;
        r.u32SeqIndex = e.u32SeqIndex;
        r.u8Direction = 1;
        r.u32SeqIndexA = e.u32SeqIndex;
        r.u32SeqIndexB = next;
        r.pCurrentSeqIndex = &current;
        // Two I-frames in one sequence leave nothing between them to read.
        if (next == e.u32SeqIndex && i + 1 < count) continue;
        int code = SdRecorder_ReadPlaybackWithinIframe(&r);
        // Prints the length before the buffer is given back.
        printf("sequence %u time %u ms pts %u ms: read %d, %u bytes\n", e.u32SeqIndex, e.u32IframeTime, e.u32Pts, code,
               r.u32BuffLen);
        // No buffer is supplied in the request, so the one returned by the read is released on
        // each pass, after a failed read too.
        SdRecorder_FreeBuffer(&r.pBuffer);
        // A failed read is remembered but does not end the loop, so the remaining I-frames are
        // still tried.
        failed |= code;
    }
    // stop stands first in the condition because || would skip it if failed were tested first and
    // set.
    return (stop(SDVIDEO_OP_PLAYBACK) || failed) ? 1 : 0;
}

// Both erase commands share the start and stop. Erasing one MO passes its numbers in the playback
// fields of the request; erasing all takes no operands and leaves them 0.
int cmdErase(int argc, char** argv, bool all) {
    SdVideoRequest r{};
    if (all) {
        if (argc != 0) return usage();
        r.u8Operation = SDVIDEO_OP_ERASE_ALL;
    } else {
        if (argc != 2 || !number(argv[0], &r.u32PlaybackProgramNo) || !number(argv[1], &r.u32PlaybackMOFileNo))
            return usage();
        r.u8Operation = SDVIDEO_OP_ERASE;
    }
    int code = SdRecorder_StartVideoOperation(&r);
    printf("start: %d\n", code);
    if (code != 0) {
        explain(code);
        return 1;
    }
    // An accepted start is always followed by a stop with the same operation code, whose result
    // decides the exit status.
    return stop(r.u8Operation) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    // Help is answered before SdRecorder_Init, so it works without a usable card.
    if (cmd == "--help" || cmd == "-h") {
        usage(stdout);
        return 0;
    }
    if (!SdRecorder_Init()) {
        fprintf(stderr, "sdvideo: SdRecorder_Init failed\n");
        return 1;
    }
    int rc;
    // Commands receive the arguments after their own name, so argv[0] in them is the first
    // operand.
    if (cmd == "record") rc = cmdRecord(argc - 2, argv + 2);
    else if (cmd == "list") rc = argc == 2 ? cmdList() : usage();
    else if (cmd == "play") rc = cmdPlay(argc - 2, argv + 2);
    else if (cmd == "iframes") rc = cmdIframes(argc - 2, argv + 2);
    else if (cmd == "erase") rc = cmdErase(argc - 2, argv + 2, false);
    else if (cmd == "erase-all") rc = cmdErase(argc - 2, argv + 2, true);
    else rc = usage();
    // The branches above set rc instead of returning, so this matches the successful init even for
    // an unknown command.
    SdRecorder_DeInit();
    return rc;
}
