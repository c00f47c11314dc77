/*
 * Drives a module through four states with a table of permitted steps, each tied to a virtual
 * hook. Every change made here goes through setState, which runs the hook first and moves on only
 * if it succeeds. start and stop chain two steps, reset walks back to DEAD from wherever the
 * module is, and PAVIX_StartCoreModule alternates init and reset until the module is INITED or its
 * passes run out.
 */
#include "PAVIXBaseState.h"

#include "../Trace/PAVIX_Trace.h"

#define BS_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_BASE_STATE, sev, fmt, ##__VA_ARGS__)

namespace {

// Indexed by the enum values, so the order must match State; the next array follows Operation in
// the same way.
const char kStateNames[4][10] = {"DEAD", "INITED", "OPENED", "RUNNING"};
// "OP_DEINIT" with its terminator fills all 10 characters, so a longer name needs a wider array.
const char kOperationNames[6][10] = {"OP_INIT", "OP_DEINIT", "OP_OPEN", "OP_CLOSE", "OP_START", "OP_STOP"};

struct Transition {
    int state;
    int op;
    int (PAVIXBaseState::*hook)();
    int next;
};

// Six of the 24 state and operation pairs are allowed. Each pair may appear once only, because
// setState stops at the first match.
const Transition kTransitions[] = {
    {PAVIXBaseState::DEAD, PAVIXBaseState::OP_INIT, &PAVIXBaseState::doInit, PAVIXBaseState::INITED},
    {PAVIXBaseState::INITED, PAVIXBaseState::OP_OPEN, &PAVIXBaseState::doOpen, PAVIXBaseState::OPENED},
    {PAVIXBaseState::INITED, PAVIXBaseState::OP_DEINIT, &PAVIXBaseState::doDeinit, PAVIXBaseState::DEAD},
    {PAVIXBaseState::OPENED, PAVIXBaseState::OP_START, &PAVIXBaseState::doStart, PAVIXBaseState::RUNNING},
    {PAVIXBaseState::OPENED, PAVIXBaseState::OP_CLOSE, &PAVIXBaseState::doClose, PAVIXBaseState::INITED},
    {PAVIXBaseState::RUNNING, PAVIXBaseState::OP_STOP, &PAVIXBaseState::doStop, PAVIXBaseState::OPENED},
};

}  // namespace

PAVIXBaseState::PAVIXBaseState() : state(DEAD) {
    BS_TRACE(PAVIX_SEV_INFO, "consturcting Base core player object");
}

PAVIXBaseState::~PAVIXBaseState() { BS_TRACE(PAVIX_SEV_INFO, "destructing Base core player object"); }

const char* PAVIXBaseState::getStateName(int s) { return s >= 0 && s <= 3 ? kStateNames[s] : "unknown"; }

const char* PAVIXBaseState::getOperationName(int op) {
    return op >= 0 && op <= 5 ? kOperationNames[op] : "unknown";
}

// While a hook runs, getState still reports the old state. A failed hook leaves the state as it
// was.
int PAVIXBaseState::setState(int op) {
    int current = state;
    BS_TRACE(PAVIX_SEV_INFO, "[%s] state: %s operation: %s", getModuleName(), getStateName(current),
             getOperationName(op));
    if (current >= DEAD && current <= RUNNING) {
        for (const Transition& t : kTransitions) {
            if (t.state != current || t.op != op) continue;
            // The pointer refers to a virtual function, so the derived module's override is
            // called.
            if ((this->*t.hook)()) {
                state = t.next;
                return RESULT_DONE;
            }
            break;
        }
        // Separates a pair that is not in the table from one whose hook failed. A state outside
        // the enum skips this and counts as failed.
        bool allowed = false;
        for (const Transition& t : kTransitions) allowed |= t.state == current && t.op == op;
        if (!allowed) return RESULT_NOT_ALLOWED;
    }
    BS_TRACE(PAVIX_SEV_WARN, "[%s] Failed to set state current state", getModuleName());
    return RESULT_FAILED;
}

int PAVIXBaseState::init() {
    BS_TRACE(PAVIX_SEV_INFO, "[%s] try init", getModuleName());
    return setState(OP_INIT);
}

int PAVIXBaseState::deinit() {
    BS_TRACE(PAVIX_SEV_INFO, "[%s] try deinit", getModuleName());
    return setState(OP_DEINIT);
}

// If opening works but starting fails, the module stays OPENED. Another start is then refused at
// OP_OPEN, so the caller has to reset or issue OP_START itself.
int PAVIXBaseState::start() {
    BS_TRACE(PAVIX_SEV_INFO, "[%s] try start ", getModuleName());
    int r = setState(OP_OPEN);
    return r != RESULT_DONE ? r : setState(OP_START);
}

// Ends in INITED, not DEAD; a failed close leaves the module OPENED.
int PAVIXBaseState::stop() {
    BS_TRACE(PAVIX_SEV_INFO, "[%s] try stop ", getModuleName());
    int r = setState(OP_STOP);
    return r != RESULT_DONE ? r : setState(OP_CLOSE);
}

// Ignores the results and looks at the state again on each round, so it ends only when the stop,
// close and deinit hooks eventually succeed.
void PAVIXBaseState::reset() {
    for (;;) {
        int s = state;
        BS_TRACE(PAVIX_SEV_INFO, "[%s] try reset ", getModuleName());
        // A state outside the table cannot be walked back; leave it rather than spin.
        if (s < DEAD || s > RUNNING) return;
        switch (s) {
            case OPENED:
                setState(OP_CLOSE);
                setState(OP_DEINIT);
                break;
            case RUNNING:
                setState(OP_STOP);
                setState(OP_CLOSE);
                setState(OP_DEINIT);
                break;
            case INITED:
                setState(OP_DEINIT);
                break;
            default:
                break;
        }
        // s is the state from the top of the round, so a successful walk takes one more round, and
        // one more trace line, before returning.
        if (s == DEAD) return;
    }
}

int PAVIX_StartCoreModule(PAVIXBaseState* module) {
    if (module == nullptr) {
        BS_TRACE(PAVIX_SEV_WARN, "core module is null.");
        return -2;
    }
    // A module whose init keeps failing would hold the caller for ever: give up after a few
    // resets.
    for (int pass = 0; pass < PAVIX_CORE_MODULE_START_PASSES; ++pass) {
        int r = module->init();
        if (r == PAVIXBaseState::RESULT_DONE) {
            BS_TRACE(PAVIX_SEV_INFO, "start succeed.");
            return 0;
        }
        if (r == PAVIXBaseState::RESULT_FAILED)
            BS_TRACE(PAVIX_SEV_WARN, "core module open failed and try reset.");
        else
            BS_TRACE(PAVIX_SEV_WARN, "core module open failed because of WRONG STATE and try reset.");
        // Also helps when the module was merely in the wrong state: from INITED the first init is
        // refused, the reset leads to DEAD and the second init succeeds.
        module->reset();
    }
    BS_TRACE(PAVIX_SEV_FATL, "core module could not be started.");
    return -1;
}
