#pragma once
// Common four-state life of the media framework's core modules.
#include <stdint.h>
#include <utils/RefBase.h>

#define PAVIX_MOD_BASE_STATE 0x800B

class PAVIXBaseState : public android::RefBase {
public:
    enum State { DEAD = 0, INITED = 1, OPENED = 2, RUNNING = 3 };
    enum Operation { OP_INIT = 0, OP_DEINIT = 1, OP_OPEN = 2, OP_CLOSE = 3, OP_START = 4, OP_STOP = 5 };
    // Results of setState and the operations built on it.
    enum { RESULT_DONE = 0, RESULT_NOT_ALLOWED = 1, RESULT_FAILED = 2 };

    PAVIXBaseState();
    ~PAVIXBaseState() override;

    // Hooks: nonzero means success.
    virtual int doInit() = 0;
    virtual int doDeinit() = 0;
    virtual int doStart() = 0;
    virtual int doStop() = 0;
    virtual int doOpen() = 0;
    virtual int doClose() = 0;
    virtual const char* getModuleName() = 0;

    int getState() const { return state; }
    bool isRunning() const { return state == RUNNING; }
    static const char* getStateName(int s);
    static const char* getOperationName(int op);

    int setState(int op);
    int init();
    int deinit();
    int start();
    int stop();
    void reset();

protected:
    int32_t state;
};

// Brings a module to INITED, resetting it after each failed pass; -1 when it never gets there,
// -2 for a null module.
// Passes of init (each failed one followed by a reset) before a start gives up with -1.
#define PAVIX_CORE_MODULE_START_PASSES 3
int PAVIX_StartCoreModule(PAVIXBaseState* module);
