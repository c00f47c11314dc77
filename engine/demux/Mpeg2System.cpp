/*
 * Demultiplexes an MPEG-2 transport stream: raw chunks go in, and whole sections, PES packets or
 * bare payloads come out through the callbacks of the filters registered for a PID. Demux_DoDemux
 * cuts a chunk into 188-byte packets, keeps a cut-off tail for the next call and regains sync
 * after damage; Demux_ProcessPacket parses one packet and passes it to the filters on its PID. A
 * filter is a list node, a packetInfo and an Mpeg2Processor whose function pointers select its
 * kind. Callbacks may remove filters, so the packet walk finds them by serial and puts off
 * releasing the running one. List and remainder are used without a lock, so calls for one system
 * must not overlap.
 */
#include "demux/Mpeg2System.h"

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define DMX_TRACE(...) DebugPolicy_Trace(QE_MPEG2SYSTEM, "", 0, __VA_ARGS__)

// Starting sizes, not limits: a growable buffer is replaced by a larger one when a section or PES
// packet needs it.
#define SECTION_DEFAULT_BUFFER 1024u
#define PES_DEFAULT_BUFFER 4096u
// A smaller request is not raised to this value but replaced by the default: asking for 100 bytes
// gives a section filter 1024.
#define MIN_OPTION_BUFFER 200u
// Lies outside the 4-bit counter range of 0 to 15, so it cannot be mistaken for a received value.
// It means that the next packet is accepted whatever its counter is.
#define NO_COUNTER 255u

namespace {

OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// Shared by all systems. A serial names one filter across a callback, where its address or key may
// by then belong to a newer one.
uint32_t g_nextFilterSerial = 1;

// ---- sections ---------------------------------------------------------------------------

void Mpeg2Section_InitBuffer(Mpeg2Processor* processor, bool keepCounter)
{
    SectionInternal* s = static_cast<SectionInternal*>(processor->internal);
    s->fillState = MPEG2_FILL_IDLE;
    s->filledLength = 0;
    // A placeholder: Mpeg2Section_FillBuffer sets the real length once the header is there.
    s->expectedLength = processor->bufferOption->bufferSize;
    s->headerRead = 0;
    if (!keepCounter) {
        s->lastContinuityCounter = NO_COUNTER;
    }
}

// Appends up to `available` bytes of the section being assembled. Returns the bytes that belong
// to the section (what follows is left for the caller's scan), or -1 when the section is refused
// (the processor has been reset).
int Mpeg2Section_FillBuffer(Mpeg2Processor* processor, const uint8_t* data, uint32_t available)
{
    SectionInternal* s = static_cast<SectionInternal*>(processor->internal);
    Mpeg2BufferOption* option = processor->bufferOption;
    uint32_t consumed = 0;
    s->fillState = MPEG2_FILL_COLLECTING;
    if (!s->headerRead) {
        // The buffer holds at least MIN_OPTION_BUFFER bytes and fewer than 4 are filled at this
        // point, so there is room.
        uint32_t n = Min(available, option->bufferSize - s->filledLength);
        if (!OsDriver_Copy(s->sectionBuffer + s->filledLength, data, n)) {
            Mpeg2Section_InitBuffer(processor, false);
            return -1;
        }
        s->filledLength += n;
        consumed = n;
        // A section can start in the last bytes of a packet; its header is then completed by the
        // next payload.
        if (s->filledLength < 4) {
            return (int)consumed;
        }
        // section_length has 12 bits and counts the bytes behind itself, hence the 3. Bytes B0 0D
        // give 13 + 3 = 16; the largest possible result is 4095 + 3 = 4098.
        uint32_t expected = (((uint32_t)s->sectionBuffer[1] & 0x0F) << 8 | s->sectionBuffer[2]) + 3;
        // With the 3 added, this refuses a section_length of 10 or less, so an accepted section
        // has at least 14 bytes.
        if (expected <= 13) {
            Mpeg2Section_InitBuffer(processor, false);
            return -1;
        }
        if (expected > option->bufferSize) {
            // Grows to exactly the section's length. The old buffer is freed only after the copy
            // has succeeded, so a refusal leaves the processor with a usable one. A filter that
            // may not grow drops the section.
            uint8_t* grown = option->growable ? static_cast<uint8_t*>(Os()->Malloc(expected)) : nullptr;
            if (grown == nullptr) {
                if (option->growable) {
                    DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Section_FillBuffer / newMemory malloc Fail / Error\n\r");
                }
                s->fillState = MPEG2_FILL_FAILED;
                Mpeg2Section_InitBuffer(processor, false);
                return -1;
            }
            if (!OsDriver_Copy(grown, s->sectionBuffer, s->filledLength)) {
                Os()->Free(grown);
                Mpeg2Section_InitBuffer(processor, false);
                return -1;
            }
            Os()->Free(s->sectionBuffer);
            s->sectionBuffer = grown;
            option->bufferSize = expected;
        }
        s->expectedLength = expected;
        s->headerRead = 1;
        if (s->filledLength > expected) {
            // Give back what belongs to the next section.
            consumed -= s->filledLength - expected;
            s->filledLength = expected;
        }
    }
    // Later packets of the section come straight here with consumed still 0. The cap by missing
    // leaves the bytes behind the section unclaimed.
    uint32_t missing = s->expectedLength - s->filledLength;
    uint32_t n = Min(available - consumed, missing);
    if (!OsDriver_Copy(s->sectionBuffer + s->filledLength, data + consumed, n)) {
        Mpeg2Section_InitBuffer(processor, false);
        return -1;
    }
    s->filledLength += n;
    consumed += n;
    if (s->filledLength == s->expectedLength) {
        s->fillState = MPEG2_FILL_COMPLETE;
    }
    return (int)consumed;
}

// Delivers the complete section. Returns true when the callback said its filter may be gone.
bool Mpeg2Section_Deliver(Mpeg2Processor* processor, uint16_t pid, uint32_t mode)
{
    SectionInternal* s = static_cast<SectionInternal*>(processor->internal);
    // The buffer is lent for the length of the call. It is reset right afterwards and refilled by
    // the next section, so a callback has to copy what it wants to keep.
    if (processor->dataCallback != nullptr &&
        processor->dataCallback(pid, s->sectionBuffer, s->filledLength, nullptr, processor->user, mode, 0, 0) == 1) {
        return true;
    }
    Mpeg2Section_InitBuffer(processor, true);
    return false;
}

// Checks the counter, finishes the section that is open, then takes the sections that start in
// this packet. Sections are delivered without checking their CRC_32.
int Mpeg2Section_Processing(Mpeg2Processor* processor, const TsPacketHeader* header, TsAdaptationField*,
                            const uint8_t* payload, uint32_t length, uint32_t mode)
{
    if (payload == nullptr || length == 0) {
        return MPEG2_NOT_ERROR;
    }
    SectionInternal* s = static_cast<SectionInternal*>(processor->internal);
    if (s->fillState == MPEG2_FILL_COMPLETE || s->fillState == MPEG2_FILL_FAILED) {
        // Left so by a callback that returned 1 and kept its filter.
        Mpeg2Section_InitBuffer(processor, true);
    }
    int result = MPEG2_NOT_ERROR;
    // The counter wraps at 4 bits: after 15 the expected value is (15 + 1) & 0x0F = 0.
    if (s->lastContinuityCounter != NO_COUNTER &&
        header->continuity_counter != ((s->lastContinuityCounter + 1) & 0x0F)) {
        bool repeated = header->continuity_counter == s->lastContinuityCounter;
        Mpeg2Section_InitBuffer(processor, false);
        // The reset has cleared the counter, so the packet after this one is not compared with
        // anything. With counters 5, 5, 6 the second 5 is refused and 6 is taken as a first
        // packet.
        if (repeated || !header->payload_unit_start_indicator) {
            return MPEG2_CONTINUOUS_ERROR;
        }
        // A jump is reported, but a section that starts in this packet is still collected (a
        // repeated packet is not: its data was taken already).
        result = MPEG2_CONTINUOUS_ERROR;
    }
    // The counter is followed from the first packet on, so a loss between two sections is seen too.
    s->lastContinuityCounter = header->continuity_counter;
    // Nothing tells where a section begins in such a packet, so it is passed over until one with a
    // pointer_field comes.
    if (s->fillState == MPEG2_FILL_IDLE && !header->payload_unit_start_indicator) {
        return MPEG2_NOT_ERROR;
    }

    if (!header->payload_unit_start_indicator) {
        // A packet without the start flag has no pointer_field, so its payload continues the open
        // section from byte 0.
        int used = Mpeg2Section_FillBuffer(processor, payload, length);
        if (used < 0) {
            return MPEG2_GENERIC_ERROR;
        }
        // Bytes behind the completed section are ignored, since a new section needs a packet with
        // the start flag.
        if (s->fillState == MPEG2_FILL_COMPLETE) {
            Mpeg2Section_Deliver(processor, header->PID, mode);
        }
        return MPEG2_NOT_ERROR;
    }

    // The number of bytes between this field and the first section that starts in the packet.
    uint32_t pointerField = payload[0];
    // The largest value, 183, points just past a full 184-byte payload; the loop below then finds
    // no section. The second test covers payloads shortened by an adaptation field.
    if (pointerField > 183 || 1 + pointerField > length) {
        Mpeg2Section_InitBuffer(processor, false);
        return MPEG2_SYNTAX_ERROR;
    }
    if (s->fillState == MPEG2_FILL_COLLECTING) {
        // The end of the section being collected lies before the pointed-to start.
        int used = Mpeg2Section_FillBuffer(processor, payload + 1, pointerField);
        if (used < 0) {
            return MPEG2_GENERIC_ERROR;
        }
        if (s->fillState == MPEG2_FILL_COMPLETE) {
            if (Mpeg2Section_Deliver(processor, header->PID, mode)) {
                return result;
            }
        } else {
            // pointer_field says the section ended before it was complete: it is lost.
            Mpeg2Section_InitBuffer(processor, true);
        }
    }
    uint32_t pos = 1 + pointerField;
    // Sections may follow each other directly, and 0xFF in place of a table_id marks stuffing up
    // to the end. With pointer_field 0 and sections of 16 and 20 bytes, pos goes 1, 17, 37 and
    // stops there at 0xFF.
    while (pos < length && payload[pos] != 0xFF) {
        int used = Mpeg2Section_FillBuffer(processor, payload + pos, length - pos);
        if (used < 0) {
            return MPEG2_GENERIC_ERROR;
        }
        pos += (uint32_t)used;
        // The payload ran out inside this section; the state stays COLLECTING and the next packet
        // goes on with it.
        if (s->fillState != MPEG2_FILL_COMPLETE) {
            break;
        }
        // The filter may have been removed, so further sections of this packet are not offered to
        // it.
        if (Mpeg2Section_Deliver(processor, header->PID, mode)) {
            return result;
        }
    }
    return result;
}

// Mpeg2Section_CreateProcessor also calls this to undo a half-built processor, so internal, the
// section buffer and the options may still be null.
void Mpeg2Section_Terminate(Mpeg2Processor* processor)
{
    if (processor == nullptr) {
        return;
    }
    SectionInternal* s = static_cast<SectionInternal*>(processor->internal);
    if (s != nullptr) {
        Os()->Free(s->sectionBuffer);
        Os()->Free(s);
    }
    Os()->Free(processor->bufferOption);
    Os()->Free(processor);
}

// A processor needs its own copy because growing writes the new size into bufferSize; the caller's
// options stay as they were.
Mpeg2BufferOption* CopyOption(const Mpeg2BufferOption* options, uint32_t defaultSize)
{
    Mpeg2BufferOption* option = static_cast<Mpeg2BufferOption*>(OsDriver_AllocZero(sizeof(Mpeg2BufferOption)));
    if (option == nullptr) {
        return nullptr;
    }
    if (options == nullptr) {
        option->bufferSize = defaultSize;
        option->growable = 1;
    } else {
        option->bufferSize = options->bufferSize < MIN_OPTION_BUFFER ? defaultSize : options->bufferSize;
        option->growable = options->growable;
    }
    return option;
}

Mpeg2Processor* Mpeg2Section_CreateProcessor(const Mpeg2BufferOption* options)
{
    // The zeroed memory matters: Mpeg2Section_Terminate tells by null pointers which parts have
    // not been built.
    Mpeg2Processor* processor = static_cast<Mpeg2Processor*>(OsDriver_AllocZero(sizeof(Mpeg2Processor)));
    if (processor == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Section_CreateProcessor / processor malloc Fail / Error\n\r");
        return nullptr;
    }
    processor->Terminate = Mpeg2Section_Terminate;
    processor->Processing = Mpeg2Section_Processing;
    processor->bufferOption = CopyOption(options, SECTION_DEFAULT_BUFFER);
    SectionInternal* s = static_cast<SectionInternal*>(OsDriver_AllocZero(sizeof(SectionInternal)));
    // Stored before the check, so that Terminate frees whichever of the two allocations succeeded.
    processor->internal = s;
    if (processor->bufferOption == nullptr || s == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Section_CreateProcessor / processor malloc Fail / Error\n\r");
        Mpeg2Section_Terminate(processor);
        return nullptr;
    }
    s->sectionBuffer = static_cast<uint8_t*>(Os()->Malloc(processor->bufferOption->bufferSize));
    if (s->sectionBuffer == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Section_CreateProcessor / processor->sectionInternal->sectionBuffer malloc Fail / Error\n\r");
        Mpeg2Section_Terminate(processor);
        return nullptr;
    }
    Mpeg2Section_InitBuffer(processor, false);
    return processor;
}

// ---- PES --------------------------------------------------------------------------------

void Mpeg2Pes_InitBuffer(Mpeg2Processor* processor, bool keepCounter)
{
    PesInternal* p = static_cast<PesInternal*>(processor->internal);
    p->fillState = MPEG2_FILL_IDLE;
    p->filledLength = 0;
    p->expectedLength = processor->bufferOption->bufferSize;
    p->headerRead = 0;
    p->openLength = 0;
    if (!keepCounter) {
        p->lastContinuityCounter = NO_COUNTER;
    }
}

// On failure the old buffer and its size stay in place, so the caller can reset the processor and
// go on. Only the filled part is copied.
bool Mpeg2Pes_Grow(Mpeg2Processor* processor, uint32_t newSize, bool traceFailure)
{
    PesInternal* p = static_cast<PesInternal*>(processor->internal);
    uint8_t* grown = static_cast<uint8_t*>(Os()->Malloc(newSize));
    if (grown == nullptr || !OsDriver_Copy(grown, p->pesBuffer, p->filledLength)) {
        if (traceFailure) {
            DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Pes_FillBuffer / newMemory malloc Fail / Error\n\r");
        }
        Os()->Free(grown);
        return false;
    }
    Os()->Free(p->pesBuffer);
    p->pesBuffer = grown;
    processor->bufferOption->bufferSize = newSize;
    return true;
}

// Appends a payload; false when the PES packet is refused (the processor has been reset).
bool Mpeg2Pes_FillBuffer(Mpeg2Processor* processor, const uint8_t* data, uint32_t available)
{
    PesInternal* p = static_cast<PesInternal*>(processor->internal);
    Mpeg2BufferOption* option = processor->bufferOption;
    uint32_t consumed = 0;
    p->fillState = MPEG2_FILL_COLLECTING;
    if (!p->headerRead) {
        uint32_t n = Min(available, option->bufferSize - p->filledLength);
        if (!OsDriver_Copy(p->pesBuffer + p->filledLength, data, n)) {
            Mpeg2Pes_InitBuffer(processor, true);
            return false;
        }
        p->filledLength += n;
        consumed = n;
        // The length sits in bytes 4 and 5, but nothing is decided with fewer than seven bytes;
        // the next payload then carries on here.
        if (p->filledLength < 7) {
            return true;
        }
        uint32_t packetLength = (uint32_t)p->pesBuffer[4] << 8 | p->pesBuffer[5];
        p->headerRead = 1;
        if (packetLength == 0) {
            p->openLength = 1;
            p->expectedLength = option->bufferSize;
        } else {
            // PES_packet_length counts the bytes behind itself, which ends at byte 5. Bytes 01 00
            // give 256 + 6 = 262; the largest result is 65535 + 6 = 65541.
            uint32_t expected = packetLength + 6;
            if (expected > option->bufferSize) {
                if (!option->growable || !Mpeg2Pes_Grow(processor, expected, true)) {
                    p->fillState = MPEG2_FILL_FAILED;
                    Mpeg2Pes_InitBuffer(processor, true);
                    return false;
                }
            }
            p->expectedLength = expected;
            // Unlike with sections, surplus bytes are dropped: a PES packet is taken to start only
            // at the beginning of a payload.
            if (p->filledLength >= expected) {
                p->filledLength = expected;
                p->fillState = MPEG2_FILL_COMPLETE;
                return true;
            }
        }
    }
    uint32_t rest = available - consumed;
    if (rest == 0) {
        return true;
    }
    if (p->openLength) {
        // An exact fit also counts as full. With 4000 of 4096 bytes held and 184 more to come
        // there is room for 96, so the buffer goes to 8192.
        if (rest >= option->bufferSize - p->filledLength) {
            uint32_t doubled = option->bufferSize * 2;
            // The second test catches the doubling wrapping past 32 bits, the third a payload that
            // would not fit even then.
            if (!option->growable || doubled < option->bufferSize || doubled - p->filledLength <= rest ||
                !Mpeg2Pes_Grow(processor, doubled, false)) {
                p->fillState = MPEG2_FILL_FAILED;
                Mpeg2Pes_InitBuffer(processor, true);
                return false;
            }
            p->expectedLength = option->bufferSize;
        }
        if (!OsDriver_Copy(p->pesBuffer + p->filledLength, data + consumed, rest)) {
            Mpeg2Pes_InitBuffer(processor, true);
            return false;
        }
        p->filledLength += rest;
        return true;
    }
    // The cap keeps stuffing or stray bytes behind the stated length out of the packet.
    uint32_t n = Min(rest, p->expectedLength - p->filledLength);
    if (!OsDriver_Copy(p->pesBuffer + p->filledLength, data + consumed, n)) {
        Mpeg2Pes_InitBuffer(processor, true);
        return false;
    }
    p->filledLength += n;
    if (p->filledLength == p->expectedLength) {
        p->fillState = MPEG2_FILL_COMPLETE;
    }
    return true;
}

// Analyses and delivers what has been collected. Returns -1 when the callback said its filter
// may be gone, else the analysis result (0 delivered).
int Mpeg2Pes_Deliver(Mpeg2Processor* processor, uint16_t pid, uint32_t mode)
{
    PesInternal* p = static_cast<PesInternal*>(processor->internal);
    int result = Mpeg2Pes_AnalyzePesHeader(p->pesBuffer, p->filledLength, &p->header);
    // A packet that fails the analysis is dropped without a callback, and the counter is kept
    // because the packet sequence itself was in order.
    if (result != MPEG2_NOT_ERROR) {
        Mpeg2Pes_InitBuffer(processor, true);
        return result;
    }
    // Placed after the analysis, so a broken packet does not use up the mark and the next good one
    // still reports the gap.
    if (p->discontinuityPending) {
        p->header.discontinuity = 1;
        p->discontinuityPending = 0;
    }
    if (processor->dataCallback != nullptr &&
        processor->dataCallback(pid, p->header.payload, p->header.payload_length, &p->header, processor->user, mode,
                                0, 0) == 1) {
        return -1;
    }
    Mpeg2Pes_InitBuffer(processor, true);
    return MPEG2_NOT_ERROR;
}

// A start flag closes whatever is being collected. That is how packets of open length get
// delivered, one start late, and how a packet shorter than its stated length goes out with the
// bytes it has.
int Mpeg2Pes_Processing(Mpeg2Processor* processor, const TsPacketHeader* header, TsAdaptationField*,
                        const uint8_t* payload, uint32_t length, uint32_t mode)
{
    if (payload == nullptr || length == 0) {
        return MPEG2_NOT_ERROR;
    }
    PesInternal* p = static_cast<PesInternal*>(processor->internal);
    if (p->fillState == MPEG2_FILL_COMPLETE || p->fillState == MPEG2_FILL_FAILED) {
        Mpeg2Pes_InitBuffer(processor, true);
    }
    int breakError = MPEG2_NOT_ERROR;
    if (p->lastContinuityCounter != NO_COUNTER &&
        header->continuity_counter != ((p->lastContinuityCounter + 1) & 0x0F)) {
        bool repeated = header->continuity_counter == p->lastContinuityCounter;
        // The partial packet is lost with the reset below, and this lets the next delivered header
        // tell the receiver so.
        p->discontinuityPending = 1;
        Mpeg2Pes_InitBuffer(processor, false);
        if (repeated || !header->payload_unit_start_indicator) {
            return MPEG2_CONTINUOUS_ERROR;
        }
        // A jump is reported, but the PES packet that starts here is still collected.
        breakError = MPEG2_CONTINUOUS_ERROR;
    }
    p->lastContinuityCounter = header->continuity_counter;
    if (p->fillState == MPEG2_FILL_IDLE && !header->payload_unit_start_indicator) {
        return MPEG2_NOT_ERROR;
    }
    // After a jump the state is IDLE, so the block below is skipped and breakError remains the
    // result.
    int previousError = breakError;
    if (header->payload_unit_start_indicator && p->fillState != MPEG2_FILL_IDLE) {
        int result = Mpeg2Pes_Deliver(processor, header->PID, mode);
        if (result < 0) {
            return MPEG2_NOT_ERROR;
        }
        // A broken previous packet is reported, but the one starting here is still collected.
        previousError = result;
    }
    if (!Mpeg2Pes_FillBuffer(processor, payload, length)) {
        return MPEG2_GENERIC_ERROR;
    }
    // With a stated length the packet goes out as soon as its last byte is in, without waiting for
    // the next start.
    if (p->fillState == MPEG2_FILL_COMPLETE) {
        int result = Mpeg2Pes_Deliver(processor, header->PID, mode);
        // A value of -1 is no error: the data was delivered, and an earlier error is still
        // reported below.
        if (result > 0) {
            return result;
        }
    }
    return previousError;
}

void Mpeg2Pes_Terminate(Mpeg2Processor* processor)
{
    if (processor == nullptr) {
        return;
    }
    PesInternal* p = static_cast<PesInternal*>(processor->internal);
    if (p != nullptr) {
        Os()->Free(p->pesBuffer);
        Os()->Free(p);
    }
    Os()->Free(processor->bufferOption);
    Os()->Free(processor);
}

Mpeg2Processor* Mpeg2Pes_CreateProcessor(const Mpeg2BufferOption* options)
{
    Mpeg2Processor* processor = static_cast<Mpeg2Processor*>(OsDriver_AllocZero(sizeof(Mpeg2Processor)));
    if (processor == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Pes_CreateProcessor / processore malloc Fail / Error\n\r");
        return nullptr;
    }
    processor->Terminate = Mpeg2Pes_Terminate;
    processor->Processing = Mpeg2Pes_Processing;
    processor->bufferOption = CopyOption(options, PES_DEFAULT_BUFFER);
    PesInternal* p = static_cast<PesInternal*>(OsDriver_AllocZero(sizeof(PesInternal)));
    // Set before the check, as in the section kind, so that Mpeg2Pes_Terminate can undo a partial
    // build.
    processor->internal = p;
    if (processor->bufferOption == nullptr || p == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Pes_CreateProcessor / processore malloc Fail / Error\n\r");
        Mpeg2Pes_Terminate(processor);
        return nullptr;
    }
    p->pesBuffer = static_cast<uint8_t*>(Os()->Malloc(processor->bufferOption->bufferSize));
    if (p->pesBuffer == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2Pes_CreateProcessor / processor->pesInternal->pesBuffer malloc Fail / Error\n\r");
        Mpeg2Pes_Terminate(processor);
        return nullptr;
    }
    Mpeg2Pes_InitBuffer(processor, false);
    return processor;
}

// ---- pass-through -----------------------------------------------------------------------

int Mpeg2RawPacket_Processing(Mpeg2Processor* processor, const TsPacketHeader* header, TsAdaptationField* field,
                              const uint8_t* payload, uint32_t length, uint32_t mode)
{
    if (field != nullptr && processor->adaptationFieldCallback != nullptr) {
        processor->adaptationFieldCallback(header->PID, field, processor->user);
    }
    if (payload != nullptr && length != 0 && processor->dataCallback != nullptr) {
        // The callback gets a header copy it may change without affecting other filters. The
        // payload is no copy: it points into the packet that the other filters on the PID also
        // read, so a callback must not write to it.
        TsPacketHeader copy = *header;
        processor->dataCallback(header->PID, const_cast<uint8_t*>(payload), length, &copy, processor->user, mode, 0,
                                0);
    }
    return MPEG2_NOT_ERROR;
}

// This kind has neither internal data nor buffer options, so the processor is the one block to
// free.
void Mpeg2RawPacket_Terminate(Mpeg2Processor* processor)
{
    Os()->Free(processor);
}

Mpeg2Processor* Mpeg2RawPacket_CreateProcessor()
{
    Mpeg2Processor* processor = static_cast<Mpeg2Processor*>(OsDriver_AllocZero(sizeof(Mpeg2Processor)));
    if (processor == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2RawPacket_CreateProcessor / processor malloc Fail / Error\n\r");
        return nullptr;
    }
    processor->Terminate = Mpeg2RawPacket_Terminate;
    processor->Processing = Mpeg2RawPacket_Processing;
    return processor;
}

// ---- filter list ------------------------------------------------------------------------

PidListNode* PidListNode_NewNode(packetInfo* info, uint16_t key)
{
    PidListNode* node = static_cast<PidListNode*>(OsDriver_AllocZero(sizeof(PidListNode)));
    if (node == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] PidListNode_NewNode / node malloc Fail / Error\n\r");
        return nullptr;
    }
    node->info = info;
    node->key = key;
    return node;
}

bool IsPmtPid(uint16_t pid)
{
    return pid >= MPEG2_PMT_PID_FIRST && pid <= MPEG2_PMT_PID_LAST;
}

// Releases the processor through its own Terminate, because each kind holds different buffers, and
// then the info.
void ReleaseFilter(Mpeg2System* system, packetInfo* info)
{
    if (info == nullptr) {
        return;
    }
    Mpeg2Processor* processor = info->processor;
    if (processor != nullptr && processor == system->busyProcessor) {
        // Its Processing is still on the stack: the walk releases it once that returns.
        system->busyRemovedInfo = info;
        return;
    }
    if (processor != nullptr) {
        if (processor->Terminate != nullptr) {
            processor->Terminate(processor);
        } else {
            Os()->Free(processor);
        }
    }
    Os()->Free(info);
}

// The node goes at once even when the release of its filter is put off, so searches no longer find
// the filter and its key is free again. The head node must not be passed in.
void UnlinkNode(Mpeg2System* system, PidListNode* node)
{
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    if (system->pidList.count > 0) {
        system->pidList.count--;
    }
    ReleaseFilter(system, node->info);
    Os()->Free(node);
}

// The search starts behind the head, which carries no filter. Null means that the filter was
// removed after its serial had been noted.
packetInfo* FindFilterBySerial(Mpeg2System* system, uint32_t serial)
{
    if (system->pidList.head == nullptr) {
        return nullptr;
    }
    for (PidListNode* n = system->pidList.head->next; n != nullptr; n = n->next) {
        if (n->info != nullptr && n->info->serial == serial) {
            return n->info;
        }
    }
    return nullptr;
}

// ---- packets ----------------------------------------------------------------------------

}  // namespace

// Needs 188 readable bytes. It first notes the serials of the filters on the PID, then runs them
// one by one, looking each up again because a callback may have changed the list. A filter added
// by a callback does not see this packet. The system structure must outlive the callbacks, even if
// one of them terminates it.
int Demux_ProcessPacket(Mpeg2System* system, const uint8_t* packet, uint32_t mode)
{
    // Kept apart from the other errors: this one makes Demux_DoDemux search for sync, while the
    // others cost a single packet.
    if (packet[0] != 0x47) {
        return MPEG2_SYNC_ERROR;
    }
    TsPacketHeader header;
    int result = TsPacket_ParsePacketHeader(packet, &header);
    if (result != MPEG2_NOT_ERROR) {
        return result;
    }
    uint32_t serials[MPEG2_MAX_FILTERS_PER_PID];
    uint32_t found = 0;
    if (system->pidList.head != nullptr) {
        for (PidListNode* n = system->pidList.head->next; n != nullptr && found < MPEG2_MAX_FILTERS_PER_PID;
             n = n->next) {
            // The upper three bits of a key hold the slot, so they are masked off: 0x3FC8 & 0x1FFF
            // = 0x1FC8.
            if ((n->key & 0x1FFF) == header.PID && n->info != nullptr) {
                serials[found++] = n->info->serial;
            }
        }
    }
    Demux* demux = &system->demux;
    if (found == 0) {
        if (demux->notRegisteredPidCallback != nullptr) {
            // The receiver gets the whole packet with its header. The adaptation field has not
            // been parsed yet, so errors in it go unreported here.
            demux->notRegisteredPidCallback(header.PID, packet, MPEG2_TS_PACKET_SIZE, demux->notRegisteredPidUser);
        }
        return MPEG2_NOT_ERROR;
    }

    TsAdaptationField field;
    TsAdaptationField* fieldPtr = nullptr;
    uint32_t payloadStart = 4;
    uint32_t payloadLength = 184;
    if (header.adaptation_field_control & 0x2) {
        result = TsPacket_ParseAdaptationField(packet, &header, &field, system->region);
        if (result != MPEG2_NOT_ERROR) {
            return result;
        }
        fieldPtr = &field;
        payloadStart = 5 + field.adaptation_field_length;
        // With a field length of 7 the payload starts at 12 and has 176 bytes, 188 together. The
        // parser lets no length above 183 through, so the subtraction cannot wrap.
        payloadLength = 183 - field.adaptation_field_length;
    }
    // The continuity counter does not advance on packets without payload, so section and PES
    // filters must not see them: they would take the unchanged counter for a repeat.
    if (!(header.adaptation_field_control & 0x1) || payloadLength == 0) {
        // Only the pass-through kind looks at a packet without payload.
        for (uint32_t i = 0; i < found; ++i) {
            packetInfo* info = FindFilterBySerial(system, serials[i]);
            if (info != nullptr && info->processor != nullptr && info->kind != MPEG2_KIND_SECTION &&
                info->kind != MPEG2_KIND_PES && fieldPtr != nullptr &&
                info->processor->adaptationFieldCallback != nullptr) {
                info->processor->adaptationFieldCallback(header.PID, fieldPtr, info->processor->user);
            }
        }
        return MPEG2_NOT_ERROR;
    }

    // Every filter gets the packet on its own: one filter's error must not cost the others
    // their data or their continuity. The first error is the packet's result.
    int firstError = MPEG2_NOT_ERROR;
    for (uint32_t i = 0; i < found; ++i) {
        packetInfo* info = FindFilterBySerial(system, serials[i]);
        if (info == nullptr || info->processor == nullptr || info->processor->Processing == nullptr) {
            continue;
        }
        Mpeg2Processor* processor = info->processor;
        // Saved and restored because a callback may feed in more data, which runs this walk again
        // inside itself.
        Mpeg2Processor* outerBusy = system->busyProcessor;
        packetInfo* outerRemoved = system->busyRemovedInfo;
        system->busyProcessor = processor;
        system->busyRemovedInfo = nullptr;
        TsAdaptationField fieldCopy;
        TsAdaptationField* fieldArg = nullptr;
        if (fieldPtr != nullptr) {
            // A fresh copy for each filter, so a callback that changes the field does not alter
            // what the next one sees.
            fieldCopy = *fieldPtr;
            fieldArg = &fieldCopy;
        }
        int r = processor->Processing(processor, &header, fieldArg, packet + payloadStart, payloadLength, mode);
        packetInfo* removed = system->busyRemovedInfo;
        system->busyProcessor = outerBusy;
        system->busyRemovedInfo = outerRemoved;
        // Has to come after busyProcessor is restored: while it still named this processor,
        // ReleaseFilter would put the release off again.
        if (removed != nullptr) {
            ReleaseFilter(system, removed);
        }
        if (r != MPEG2_NOT_ERROR && firstError == MPEG2_NOT_ERROR) {
            firstError = r;
        }
    }
    return firstError;
}

namespace {

void TracePacketError(int code)
{
    DMX_TRACE("[Demux] PacketError : Err Code - %d(%s)\n", code, Mpeg2System_GetPacketErrorMessage(code));
}

// First p at or after `from` with 0x47 at p and at p + 188, p + 188 strictly inside the chunk.
bool FindSync(const uint8_t* data, uint32_t length, uint32_t from, uint32_t* found)
{
    if (length <= MPEG2_TS_PACKET_SIZE) {
        return false;
    }
    // Keeps the second sync byte inside the chunk: for 376 bytes last is 187, and 187 + 188 = 375
    // is the final byte.
    uint32_t last = length - MPEG2_TS_PACKET_SIZE - 1;
    uint32_t p = from;
    while (p <= last) {
        const void* hit = __builtin_memchr(data + p, 0x47, last - p + 1);
        if (hit == nullptr) {
            return false;
        }
        p = (uint32_t)(static_cast<const uint8_t*>(hit) - data);
        if (data[p + MPEG2_TS_PACKET_SIZE] == 0x47) {
            *found = p;
            return true;
        }
        // A single 0x47 may be ordinary payload, so the search goes on one byte later.
        ++p;
    }
    return false;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------

int TsPacket_ParsePacketHeader(const uint8_t* packet, TsPacketHeader* header)
{
    header->transport_error_indicator = packet[1] >> 7;
    header->payload_unit_start_indicator = (packet[1] >> 6) & 1;
    header->transport_priority = (packet[1] >> 5) & 1;
    // The PID has 13 bits. Bytes 41 00 give (0x01 << 8) | 0x00 = 0x100, and the 0x40 in the first
    // of them is the start flag.
    header->PID = (uint16_t)(((packet[1] & 0x1F) << 8) | packet[2]);
    header->transport_scrambling_control = packet[3] >> 6;
    header->adaptation_field_control = (packet[3] >> 4) & 3;
    header->continuity_counter = packet[3] & 0x0F;
    if (header->transport_error_indicator) {
        DMX_TRACE("[QE_MPEG2SYSTEM] TsPacket_ParsePacketHeader : transport_error_indicator Error\n");
        return MPEG2_PAYLOAD_ERROR;
    }
    if (header->PID >= 0x0003 && header->PID <= 0x000F) {
        DMX_TRACE("[QE_MPEG2SYSTEM] TsPacket_ParsePacketHeader : PID Reserved Error\n");
        return MPEG2_SYNTAX_ERROR;
    }
    // There is no descrambling here, so scrambled packets are refused before a filter sees them.
    if (header->transport_scrambling_control != 0) {
        DMX_TRACE("[QE_MPEG2SYSTEM] TsPacket_ParsePacketHeader : Scrambling control values is not scrambled Error\n");
        return MPEG2_SYNTAX_ERROR;
    }
    return MPEG2_NOT_ERROR;
}

int TsPacket_ParseAdaptationField(const uint8_t* packet, const TsPacketHeader* header, TsAdaptationField* field,
                                  uint8_t region)
{
    *field = TsAdaptationField();
    uint8_t length = packet[4];
    field->adaptation_field_length = length;
    // Next to a payload the field may take up to 182 bytes, which leaves at least one for the
    // payload. Without a payload it must fill the packet exactly: 4 + 1 + 183 = 188.
    if ((header->adaptation_field_control == 3 && length >= 183) ||
        (header->adaptation_field_control == 2 && length != 183)) {
        return MPEG2_SYNTAX_ERROR;
    }
    // A length of 0 is the way to stuff a single byte; there is no flags byte to read then.
    if (length == 0) {
        return MPEG2_NOT_ERROR;
    }
    uint8_t flags = packet[5];
    field->discontinuity_indicator = flags >> 7;
    field->random_access_indicator = (flags >> 6) & 1;
    field->elementary_stream_priority_indicator = (flags >> 5) & 1;
    field->PCR_flag = (flags >> 4) & 1;
    field->OPCR_flag = (flags >> 3) & 1;
    field->splicing_point_flag = (flags >> 2) & 1;
    field->transport_private_data_flag = (flags >> 1) & 1;
    field->adaptation_field_extension_flag = flags & 1;
    if (field->PCR_flag) {
        // The six PCR bytes must lie inside the field.
        if (length < 7) {
            return MPEG2_SYNTAX_ERROR;
        }
        // The base has 33 bits and these are the upper 32, so the value counts 45 kHz ticks
        // instead of 90 kHz ones. The lowest bit, in the top of packet[10], is not kept.
        field->program_clock_reference_base =
            (uint32_t)packet[6] << 24 | (uint32_t)packet[7] << 16 | (uint32_t)packet[8] << 8 | packet[9];
        field->program_clock_reference_extension = (uint16_t)(((packet[10] & 1) << 8) | packet[11]);
        // The six bits between base and extension are reserved and have to be ones. Regions other
        // than 0 are let through without this check.
        if (region == 0 && (packet[10] & 0x7E) != 0x7E) {
            return MPEG2_SYNTAX_ERROR;
        }
    }
    return MPEG2_NOT_ERROR;
}

uint32_t Mpeg2Pes_GetStreamKind(uint8_t id)
{
    // Ids below 0xBC do not name a PES stream, and Mpeg2Pes_AnalyzePesHeader refuses them.
    if (id < 0xBC) {
        return PES_KIND_NONE;
    }
    if (id >= 0xC0 && id <= 0xDF) {
        return PES_KIND_AUDIO;
    }
    if (id >= 0xE0 && id <= 0xEF) {
        return PES_KIND_VIDEO;
    }
    if (id >= 0xF4 && id <= 0xF8) {
        // Relies on five consecutive enum values: 0xF6 becomes PES_KIND_H222_1_A + 2.
        return PES_KIND_H222_1_A + (id - 0xF4);
    }
    if (id >= 0xFC && id <= 0xFE) {
        return PES_KIND_0xFC_0xFE;
    }
    switch (id) {
    case 0xBC: return PES_KIND_PROGRAM_STREAM_MAP;
    case 0xBD: return PES_KIND_PRIVATE_STREAM_1;
    case 0xBE: return PES_KIND_PADDING_STREAM;
    case 0xBF: return PES_KIND_PRIVATE_STREAM_2;
    case 0xF0: return PES_KIND_ECM;
    case 0xF1: return PES_KIND_EMM;
    case 0xF2: return PES_KIND_DSMCC;
    case 0xF3: return PES_KIND_13522;
    case 0xF9: return PES_KIND_ANCILLARY;
    case 0xFA: return PES_KIND_0xFA;
    case 0xFB: return PES_KIND_0xFB;
    default: return PES_KIND_PROGRAM_STREAM_DIRECTORY;  // 0xFF
    }
}

// Works in place: the payload pointer in r leads into b and is valid as long as b is. The first
// rule that is broken ends the analysis, and r may then be partly filled.
int Mpeg2Pes_AnalyzePesHeader(uint8_t* b, uint32_t length, PesHeaderInfo* r)
{
    if (b == nullptr || r == nullptr || length < 6 || b[0] != 0x00 || b[1] != 0x00 || b[2] != 0x01) {
        return MPEG2_SYNTAX_ERROR;
    }
    *r = PesHeaderInfo();
    r->stream_id = b[3];
    r->stream_kind = Mpeg2Pes_GetStreamKind(b[3]);
    if (r->stream_kind == PES_KIND_NONE) {
        return MPEG2_SYNTAX_ERROR;
    }
    r->PES_packet_length = (uint32_t)b[4] << 8 | b[5];
    // These kinds have no optional header, so their payload begins right behind the length field
    // at byte 6.
    switch (r->stream_kind) {
    case PES_KIND_PROGRAM_STREAM_MAP:
    case PES_KIND_PADDING_STREAM:
    case PES_KIND_PRIVATE_STREAM_2:
    case PES_KIND_ECM:
    case PES_KIND_EMM:
    case PES_KIND_DSMCC:
    case PES_KIND_H222_1_E:
    case PES_KIND_PROGRAM_STREAM_DIRECTORY:
        if (length < 7) {
            return MPEG2_SYNTAX_ERROR;
        }
        if (r->stream_kind == PES_KIND_PADDING_STREAM) {
            for (uint32_t i = 6; i < length; ++i) {
                if (b[i] != 0xFF) {
                    return MPEG2_SYNTAX_ERROR;
                }
            }
        }
        r->payload = b + 6;
        r->payload_length = length - 6;
        // An open length is replaced by the real one, so a receiver need not handle 0: 200
        // collected bytes give 194.
        if (r->PES_packet_length == 0) {
            r->PES_packet_length = length - 6;
        }
        return MPEG2_NOT_ERROR;
    default:
        break;
    }
    // The fixed part of the header is 9 bytes long, and the top two bits of byte 6 must be 10.
    if (length < 9 || (b[6] & 0xC0) != 0x80) {
        return MPEG2_SYNTAX_ERROR;
    }
    r->PES_scrambling_control = (b[6] >> 4) & 3;
    r->PES_priority = (b[6] >> 3) & 1;
    r->data_alignment_indicator = (b[6] >> 2) & 1;
    r->copyright = (b[6] >> 1) & 1;
    r->original_or_copy = b[6] & 1;
    r->PTS_DTS_flags = b[7] >> 6;
    r->ESCR_flag = (b[7] >> 5) & 1;
    r->ES_rate_flag = (b[7] >> 4) & 1;
    r->DSM_trick_mode_flag = (b[7] >> 3) & 1;
    r->additional_copy_info_flag = (b[7] >> 2) & 1;
    r->PES_CRC_flag = (b[7] >> 1) & 1;
    r->PES_extension_flag = b[7] & 1;
    r->PES_header_data_length = b[8];
    if (r->PES_scrambling_control != 0 || r->PTS_DTS_flags == 1 || r->PES_header_data_length > 179) {
        return MPEG2_SYNTAX_ERROR;
    }
    // A packet with just a PTS has PES_header_data_length 5, so headerEnd is 14 and at least 15
    // bytes are needed: one payload byte must be there.
    uint32_t headerEnd = 9u + r->PES_header_data_length;
    if (length < headerEnd + 1) {
        return MPEG2_SYNTAX_ERROR;
    }
    // Every optional field must lie inside PES_header_data_length.
    uint32_t pos = 9;
    // Tested first in each condition below, so that optional bytes are read only when they lie
    // inside the header, and thus inside the buffer.
    auto fits = [&](uint32_t n) { return pos + n <= headerEnd; };
    auto timestamp = [&](const uint8_t* t, uint32_t* bits32to1, uint8_t* bit0) {
        // Joins 3 + 8 + 7 + 8 + 7 bits to 33 and drops the marker bits between them. Bytes 21 00
        // 05 BF 21 give 65536 + 24448 + 16 = 90000, one second, split into 45000 for bits 32 to 1
        // and 0 for bit 0.
        uint64_t v = ((uint64_t)(t[0] >> 1) & 7) << 30 | (uint64_t)t[1] << 22 | (uint64_t)(t[2] >> 1) << 15 |
                     (uint64_t)t[3] << 7 | (uint64_t)(t[4] >> 1);
        *bits32to1 = (uint32_t)(v >> 1);
        *bit0 = (uint8_t)(v & 1);
        return v;
    };
    if (r->PTS_DTS_flags == 2) {
        if (!fits(5)) {
            return MPEG2_SYNTAX_ERROR;
        }
        uint64_t pts = timestamp(b + 9, &r->PTS, &r->PTS_bit0);
        // The upper 24 of the 33 bits: 90000 >> 9 = 175.
        r->PTS_high = (uint32_t)(pts >> 9);
        pos += 5;
    } else if (r->PTS_DTS_flags == 3) {
        // The mask 0xF1 tests the 4-bit prefix and the marker bit together: prefix 3 for the PTS
        // and 1 for the DTS when both are present.
        if (!fits(10) || (b[9] & 0xF1) != 0x31 || !(b[11] & 1) || !(b[13] & 1) || (b[14] & 0xF1) != 0x11 ||
            !(b[16] & 1) || !(b[18] & 1)) {
            return MPEG2_SYNTAX_ERROR;
        }
        uint64_t pts = timestamp(b + 9, &r->PTS, &r->PTS_bit0);
        r->PTS_high = (uint32_t)(pts >> 9);
        timestamp(b + 14, &r->DTS, &r->DTS_bit0);
        pos += 10;
    }
    // From here on the optional fields are measured and their marker bits checked, but their
    // values are not kept. They come in the order of the flags, so each pos depends on the fields
    // before it.
    if (r->ESCR_flag) {
        if (!fits(6) || (b[pos] & 0xC4) != 0xC4 || !(b[pos + 2] & 0x04) || !(b[pos + 4] & 0x04) ||
            !(b[pos + 5] & 0x01)) {
            return MPEG2_SYNTAX_ERROR;
        }
        pos += 6;
    }
    if (r->ES_rate_flag) {
        if (!fits(3) || !(b[pos] & 0x80) || !(b[pos + 2] & 0x01)) {
            return MPEG2_SYNTAX_ERROR;
        }
        pos += 3;
    }
    if (r->DSM_trick_mode_flag) {
        if (!fits(1)) {
            return MPEG2_SYNTAX_ERROR;
        }
        pos += 1;
    }
    if (r->additional_copy_info_flag) {
        if (!fits(1) || !(b[pos] & 0x80)) {
            return MPEG2_SYNTAX_ERROR;
        }
        pos += 1;
    }
    if (r->PES_CRC_flag) {
        if (!fits(2)) {
            return MPEG2_SYNTAX_ERROR;
        }
        pos += 2;
    }
    // The start comes from the stated header length and not from pos, so an extension or stuffing
    // bytes are skipped without being walked.
    r->payload = b + headerEnd;
    r->payload_length = length - headerEnd;
    if (r->PES_packet_length == 0) {
        r->PES_packet_length = length - 6;
    }
    return MPEG2_NOT_ERROR;
}

const char* Mpeg2System_GetPacketErrorMessage(int code)
{
    // Indexed by the error code, so the order must follow the MPEG2 error values from 0 to 6.
    static const char* const kTexts[] = {"Not Error",     "Generic Error",    "Syntax Error",   "Sync Error",
                                         "Payload Error", "Continuous Error", "Not Enough Data"};
    if (code < 0 || code > 6) {
        return "Not Defined";
    }
    return kTexts[code];
}

int Demux_InitializeDemux(Demux* demux, PidList* pidList)
{
    // Allocated before anything is stored, so a failure leaves the structure unchanged.
    uint8_t* remainder = static_cast<uint8_t*>(OsDriver_AllocZero(MPEG2_TS_PACKET_SIZE));
    if (remainder == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Demux_InitializeDemux / _demuxMain->remainedDataBuffer malloc Fail / Error\n\r");
        return 0;
    }
    demux->notRegisteredPidCallback = nullptr;
    demux->notRegisteredPidUser = nullptr;
    demux->pidList = pidList;
    demux->remainedDataBuffer = remainder;
    demux->remainedLength = 0;
    demux->remainedStreamID = MPEG2_STREAM_NONE;
    demux->targetStreamID = MPEG2_STREAM_NONE;
    return 1;
}

// Leaves region, busyProcessor and busyRemovedInfo as they are in the caller's structure; the
// packet walk reads them later.
int Mpeg2System_Initialize(Mpeg2System* system)
{
    if (system == nullptr) {
        return 0;
    }
    // The head carries no filter. Thanks to it each real node has a predecessor, and inserting
    // into an empty list needs no special case.
    PidListNode* head = PidListNode_NewNode(nullptr, MPEG2_HEAD_KEY);
    if (head == nullptr) {
        return 0;
    }
    if (!Demux_InitializeDemux(&system->demux, &system->pidList)) {
        Os()->Free(head);
        return 0;
    }
    system->pidList.head = head;
    system->pidList.count = 0;
    return 1;
}

int Mpeg2System_RemoveAllPid(Mpeg2System* system)
{
    if (system == nullptr || system->pidList.head == nullptr) {
        return 0;
    }
    PidListNode* head = system->pidList.head;
    // The head itself stays, so new filters can be added right after this.
    while (head->next != nullptr) {
        UnlinkNode(system, head->next);
    }
    system->pidList.count = 0;
    return 1;
}

int Mpeg2System_Terminate(Mpeg2System* system)
{
    if (system == nullptr) {
        return 0;
    }
    Os()->Free(system->demux.remainedDataBuffer);
    // A callback may end up here during a packet walk. Demux_DoDemux and FindFilterBySerial test
    // for null and find nothing more to use.
    system->demux.remainedDataBuffer = nullptr;
    system->demux.remainedLength = 0;
    Mpeg2System_RemoveAllPid(system);
    Os()->Free(system->pidList.head);
    system->pidList.head = nullptr;
    system->demux.pidList = nullptr;
    return 1;
}

// Returns the key that Mpeg2System_RemovePid takes. Nothing is linked into the list until each
// allocation has succeeded, so a failure leaves the filters as they were.
uint16_t Mpeg2System_AddPid(Mpeg2System* system, uint16_t pid, uint32_t kind, const Mpeg2BufferOption* options,
                            Mpeg2DataCallback dataCallback, Mpeg2AdaptationFieldCallback adaptationFieldCallback,
                            void* user)
{
    if (system == nullptr || system->pidList.head == nullptr || pid > 0x1FFF) {
        return 0;
    }
    if (kind == MPEG2_KIND_NONE) {
        return 0;
    }
    uint32_t onPid = 0;
    uint32_t usedSlots = 0;  // bit n: key pid | n << 13 is taken
    for (PidListNode* n = system->pidList.head->next; n != nullptr; n = n->next) {
        if ((n->key & 0x1FFF) == pid) {
            ++onPid;
            usedSlots |= 1u << (n->key >> 13);
        }
    }
    // A PES filter has to be the first filter on its PID, whatever kind the others have.
    if (kind == MPEG2_KIND_PES && onPid != 0) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2System_AddPid / PID( 0x%x ) of ES type exist already / Error\n\r", pid);
        return 0;
    }
    // The same limit sizes the serial array in Demux_ProcessPacket, so no filter on a PID is left
    // out there.
    if (onPid >= MPEG2_MAX_FILTERS_PER_PID) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2System_AddPid / PID( 0x%x ) has %u filters already / Error\n\r", pid,
                  onPid);
        return 0;
    }
    uint16_t key = pid;
    if (kind == MPEG2_KIND_SECTION && IsPmtPid(pid)) {
        // The lowest free slot keeps keys unique after removals.
        uint32_t slot = 0;
        while (usedSlots & (1u << slot)) {
            ++slot;
        }
        // With slots 0 and 2 taken usedSlots is 5, so slot 1 is chosen and the key is pid |
        // 0x2000. Outside the PMT range the key is the plain PID, and several filters can share
        // it.
        key = (uint16_t)(pid | slot << 13);
    }

    packetInfo* info = static_cast<packetInfo*>(OsDriver_AllocZero(sizeof(packetInfo)));
    if (info == nullptr) {
        DMX_TRACE("[QE_MPEG2SYSTEM] Mpeg2System_AddPid / packetInfo malloc Fail / Error\n\r");
        return 0;
    }
    info->kind = kind;
    info->key = key;
    info->serial = g_nextFilterSerial++;
    if (g_nextFilterSerial == 0) {
        g_nextFilterSerial = 1;
    }
    if (kind == MPEG2_KIND_SECTION) {
        info->processor = Mpeg2Section_CreateProcessor(options);
    } else if (kind == MPEG2_KIND_PES) {
        info->processor = Mpeg2Pes_CreateProcessor(options);
    } else {
        // Any other kind value gets the pass-through processor.
        info->processor = Mpeg2RawPacket_CreateProcessor();
    }
    if (info->processor == nullptr) {
        Os()->Free(info);
        return 0;
    }
    PidListNode* node = PidListNode_NewNode(info, key);
    if (node == nullptr) {
        // The processor goes first, as it is reached through info.
        info->processor->Terminate(info->processor);
        Os()->Free(info);
        return 0;
    }
    PidListNode* head = system->pidList.head;
    // New filters go to the front, so the latest one on a PID gets a packet first.
    node->prev = head;
    node->next = head->next;
    if (head->next != nullptr) {
        head->next->prev = node;
    }
    head->next = node;
    system->pidList.count++;
    info->processor->dataCallback = dataCallback;
    info->processor->adaptationFieldCallback = adaptationFieldCallback;
    info->processor->user = user;
    return key;
}

int Mpeg2System_RemovePid(Mpeg2System* system, uint16_t key)
{
    if (system == nullptr || system->pidList.head == nullptr) {
        return 0;
    }
    // Runs from the newest filter to the oldest. Where several share a key, one call removes the
    // one added last.
    for (PidListNode* n = system->pidList.head->next; n != nullptr; n = n->next) {
        if (n->key == key) {
            UnlinkNode(system, n);
            return 1;
        }
    }
    return 0;
}

uint16_t Mpeg2System_GetFilterCount(const Mpeg2System* system)
{
    return system == nullptr ? 0 : system->pidList.count;
}

void Mpeg2System_SetTargetStream(Mpeg2System* system, uint32_t id)
{
    if (system == nullptr) {
        return;
    }
    if (id != system->demux.targetStreamID) {
        // A partial packet of the previous stream must not be glued to the next one's data.
        system->demux.remainedLength = 0;
    }
    system->demux.targetStreamID = id;
}

void Mpeg2System_SetRegion(Mpeg2System* system, uint8_t region)
{
    if (system != nullptr) {
        system->region = region;
    }
}

void Demux_SetNotRegisteredPidCallback(Demux* demux, Mpeg2NotRegisteredPidCallback callback, void* user)
{
    if (demux != nullptr) {
        demux->notRegisteredPidCallback = callback;
        demux->notRegisteredPidUser = user;
    }
}

// Returns 0 when the chunk was taken and 1 when it was refused, the reverse of the functions above
// that give 1 for success. Errors in single packets are traced and do not show in the result.
int Mpeg2System_ProcessData(Mpeg2System* system, const uint8_t* data, uint32_t length, uint32_t frequencyTag,
                            uint32_t mode)
{
    if (system == nullptr || data == nullptr || length < MPEG2_TS_PACKET_SIZE) {
        return 1;
    }
    Demux_DoDemux(system, data, length, frequencyTag, mode);
    return 0;
}

// First completes the packet left over from the last call, then walks the chunk in steps of 188
// bytes and finally keeps what is left. frequencyTag names the source of the data, so that pieces
// of two streams are not joined.
void Demux_DoDemux(Mpeg2System* system, const uint8_t* data, uint32_t length, uint32_t frequencyTag, uint32_t mode)
{
    Demux* demux = &system->demux;
    uint32_t pos = 0;
    if (demux->remainedLength != 0 && demux->remainedStreamID != frequencyTag) {
        demux->remainedLength = 0;
    }
    if (demux->remainedLength != 0 && demux->remainedDataBuffer != nullptr) {
        DMX_TRACE("[Demux] Remained Data : Remained Length - %d    New Data Length - %d    Data Buffer - 0x%08X\n",
                  demux->remainedLength, length, (unsigned)(uintptr_t)data);
        // With 60 bytes kept, 128 are needed, and the walk then starts at offset 128. If the chunk
        // has fewer, they are added and the packet goes on waiting.
        uint32_t need = MPEG2_TS_PACKET_SIZE - demux->remainedLength;
        uint32_t n = Min(length, need);
        if (!OsDriver_Copy(demux->remainedDataBuffer + demux->remainedLength, data, n)) {
            demux->remainedLength = 0;
        } else {
            demux->remainedLength = (uint16_t)(demux->remainedLength + n);
            pos = n;
        }
        if (demux->remainedLength == MPEG2_TS_PACKET_SIZE) {
            DMX_TRACE("[Demux] Remained Packet Process : Remained Length - %d    New Data Length - %d\n",
                      demux->remainedLength, length);
            // Processed from a copy: a callback may terminate the demultiplexer meanwhile.
            uint8_t packet[MPEG2_TS_PACKET_SIZE];
            OsDriver_Copy(packet, demux->remainedDataBuffer, MPEG2_TS_PACKET_SIZE);
            // Cleared before processing, so a callback that feeds in more data does not meet the
            // same packet again.
            demux->remainedLength = 0;
            int result = Demux_ProcessPacket(system, packet, mode);
            if (result != MPEG2_NOT_ERROR) {
                TracePacketError(result);
            }
        }
    }
    // Once one search for a sync pair has failed, every later one in this chunk fails too.
    bool syncSearchExhausted = false;
    while (length - pos >= MPEG2_TS_PACKET_SIZE) {
        // Asked before every packet because a callback may change the target midway. The rest of
        // the chunk is then dropped and no remainder is kept.
        if (demux->targetStreamID != MPEG2_STREAM_NONE && demux->targetStreamID != frequencyTag) {
            return;
        }
        int result = Demux_ProcessPacket(system, data + pos, mode);
        if (result == MPEG2_NOT_ERROR) {
            pos += MPEG2_TS_PACKET_SIZE;
            continue;
        }
        TracePacketError(result);
        // The sync byte was right, so the packet borders still hold and just this packet is
        // skipped.
        if (result != MPEG2_SYNC_ERROR) {
            pos += MPEG2_TS_PACKET_SIZE;
            continue;
        }
        uint32_t found = 0;
        // The byte at pos is not 0x47 here, so a hit lies further on and the walk advances.
        if (!syncSearchExhausted && FindSync(data, length, pos, &found)) {
            pos = found;
        } else {
            syncSearchExhausted = true;
            DMX_TRACE("[Demux] Fail to find sync byte\n");
            // A packet that ends exactly with the chunk has no following sync byte for FindSync to
            // check; these single steps still reach it.
            pos += 1;
        }
    }
    // At most 187 bytes, so they fit the buffer. A 1000-byte chunk read from offset 0 gives 5
    // packets and leaves 1000 - 940 = 60. The buffer is null if a callback has terminated the
    // system.
    uint32_t rest = length - pos;
    if (rest > 0 && demux->remainedDataBuffer != nullptr) {
        if (OsDriver_Copy(demux->remainedDataBuffer, data + pos, rest)) {
            demux->remainedLength = (uint16_t)rest;
            demux->remainedStreamID = frequencyTag;
        } else {
            demux->remainedLength = 0;
        }
    }
}
